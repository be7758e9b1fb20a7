// The caller's records byte by byte: every field reads the bytes at its offset, little-endian.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "records/frame_records.h"
#include "quelon/quelon.h"

namespace {

// A distinct value for every byte position.
template <typename T>
std::vector<uint8_t> FillPattern(T &record)
{
    std::vector<uint8_t> bytes(sizeof(T));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 37 + 11) & 0xff);
    std::memcpy(&record, bytes.data(), bytes.size());
    return bytes;
}

// Reads the field by value (packed members have no address) and compares it with the bytes at off.
#define EXPECT_FIELD(rec, bytes, field, off)                                          \
    do {                                                                              \
        auto value = (rec).field;                                                     \
        ASSERT_LE((off) + sizeof(value), (bytes).size()) << #field;                   \
        EXPECT_EQ(std::memcmp(&value, (bytes).data() + (off), sizeof(value)), 0) << #field; \
    } while (0)

TEST(Layout, QuelonParam)
{
    QuelonParam p;
    std::vector<uint8_t> b = FillPattern(p);
    ASSERT_EQ(b.size(), 329u);
    EXPECT_FIELD(p, b, allocator, 0);
    EXPECT_FIELD(p, b, configPath, 8);
    EXPECT_FIELD(p, b, width, 16);
    EXPECT_FIELD(p, b, height, 20);
    EXPECT_FIELD(p, b, stride, 24);
    EXPECT_FIELD(p, b, sliceHeight, 28);
    EXPECT_FIELD(p, b, iso, 32);
    EXPECT_FIELD(p, b, luxindex, 36);
    EXPECT_FIELD(p, b, zoomRatio, 40);
    EXPECT_FIELD(p, b, FrontFlag, 44);
    EXPECT_FIELD(p, b, yuvImg, 45);
    EXPECT_FIELD(p, b, imageType, 53);
    EXPECT_FIELD(p, b, faceRects.faceNum, 57);
    EXPECT_FIELD(p, b, faceRects.phoneAngle, 61);
    EXPECT_FIELD(p, b, faceRects.faces, 65);
    EXPECT_FIELD(p, b, cameraId, 73);
    EXPECT_FIELD(p, b, faceNum, 77);
    EXPECT_FIELD(p, b, mode, 81);
    EXPECT_FIELD(p, b, tinyWidth, 85);
    EXPECT_FIELD(p, b, tinyHeight, 89);
    EXPECT_FIELD(p, b, PhoneModeType, 93);
    EXPECT_FIELD(p, b, timeStamp, 97);
    EXPECT_FIELD(p, b, ResizeMode, 105);
    EXPECT_FIELD(p, b, outWidth, 106);
    EXPECT_FIELD(p, b, outHeight, 110);
    EXPECT_FIELD(p, b, outStride, 114);
    EXPECT_FIELD(p, b, outSliceHeight, 118);
    EXPECT_FIELD(p, b, outImg, 122);
    EXPECT_FIELD(p, b, skipLanczos, 130);
    EXPECT_EQ(std::memcmp(p.reserved, b.data() + 131, 198), 0);
    // Sizes of the fields as the caller writes them.
    EXPECT_EQ(sizeof(p.width), 4u);
    EXPECT_EQ(sizeof(p.imageType), 4u);
    EXPECT_EQ(sizeof(p.FrontFlag), 1u);
    EXPECT_EQ(sizeof(p.ResizeMode), 1u);
    EXPECT_EQ(sizeof(p.skipLanczos), 1u);
    EXPECT_EQ(sizeof(p.zoomRatio), 4u);
}

TEST(Layout, LittleEndianValues)
{
    QuelonParam p;
    std::memset(&p, 0, sizeof(p));
    uint8_t *raw = reinterpret_cast<uint8_t *>(&p);
    raw[53] = 0x02;  // imageType 2
    raw[57] = 0x34;
    raw[58] = 0x12;  // faceRects.faceNum 0x1234
    const float zoom = 2.5f;
    std::memcpy(raw + 40, &zoom, 4);
    // Copied out first: the checks bind references, which packed members cannot give.
    uint32_t imageType = p.imageType;
    int32_t faceNum = p.faceRects.faceNum;
    float zoomRatio = p.zoomRatio;
    EXPECT_EQ(imageType, 2u);
    EXPECT_EQ(faceNum, 0x1234);
    EXPECT_EQ(zoomRatio, 2.5f);
}

TEST(Layout, QuelonFaceInfo)
{
    QuelonFaceInfo f;
    std::vector<uint8_t> b = FillPattern(f);
    ASSERT_EQ(b.size(), 580u);
    EXPECT_FIELD(f, b, ptLeftTop.x, 0);
    EXPECT_FIELD(f, b, ptLeftTop.y, 4);
    EXPECT_FIELD(f, b, ptRightBottom.x, 8);
    EXPECT_FIELD(f, b, ptRightBottom.y, 12);
    EXPECT_FIELD(f, b, faceLM.ptLeftEye.x, 16);
    EXPECT_FIELD(f, b, faceLM.ptLeftEye.y, 20);
    EXPECT_FIELD(f, b, faceLM.ptRightEye.x, 24);
    EXPECT_FIELD(f, b, faceLM.ptRightEye.y, 28);
    EXPECT_FIELD(f, b, faceLM.ptNoseTip.x, 32);
    EXPECT_FIELD(f, b, faceLM.ptNoseTip.y, 36);
    EXPECT_FIELD(f, b, faceLM.ptLeftMouth.x, 40);
    EXPECT_FIELD(f, b, faceLM.ptLeftMouth.y, 44);
    EXPECT_FIELD(f, b, faceLM.ptRightMouth.x, 48);
    EXPECT_FIELD(f, b, faceLM.ptRightMouth.y, 52);
    EXPECT_EQ(std::memcmp(f.reserved0, b.data() + 56, 256), 0);
    EXPECT_FIELD(f, b, faceAG.pitch, 312);
    EXPECT_FIELD(f, b, faceAG.yaw, 316);
    EXPECT_FIELD(f, b, faceAG.roll, 320);
    EXPECT_EQ(std::memcmp(f.reserved1, b.data() + 324, 256), 0);
}

TEST(Layout, CameraBufferAllocatorAndParamRecords)
{
    vxa_ibuf ib;
    std::vector<uint8_t> b = FillPattern(ib);
    ASSERT_EQ(b.size(), 13u * 8u);
    EXPECT_FIELD(ib, b, getAddr, 0);
    EXPECT_FIELD(ib, b, getIOVA, 8);
    EXPECT_FIELD(ib, b, getSize, 16);
    EXPECT_FIELD(ib, b, getShareFD, 24);
    EXPECT_FIELD(ib, b, invalidateCache, 32);
    EXPECT_FIELD(ib, b, flushCache, 40);
    EXPECT_FIELD(ib, b, getGraphicBuf, 48);
    EXPECT_FIELD(ib, b, slot7, 56);
    EXPECT_FIELD(ib, b, slot8, 64);
    EXPECT_FIELD(ib, b, getOffset, 72);
    EXPECT_FIELD(ib, b, getPoolSize, 80);
    EXPECT_FIELD(ib, b, getBufId, 88);
    EXPECT_FIELD(ib, b, getDevIOVA, 96);

    vxa_algo_mem_allocator_t a;
    std::vector<uint8_t> ab = FillPattern(a);
    ASSERT_EQ(ab.size(), 24u);
    EXPECT_FIELD(a, ab, malloc, 0);
    EXPECT_FIELD(a, ab, free, 8);
    EXPECT_FIELD(a, ab, get_ibuf, 16);

    malloc_param_v1 m;
    std::vector<uint8_t> mb = FillPattern(m);
    ASSERT_EQ(mb.size(), 8u);
    EXPECT_FIELD(m, mb, word0, 0);
    EXPECT_FIELD(m, mb, word1, 4);
}

TEST(Layout, PerFrameRecords)
{
    quelon::FaceSrFaceBlurringInfos blur;
    std::vector<uint8_t> b = FillPattern(blur);
    ASSERT_EQ(b.size(), 28u);
    EXPECT_FIELD(blur, b, srFaceBlurringThresh, 8);
    EXPECT_FIELD(blur, b, isBlur, 12);
    EXPECT_FIELD(blur, b, blur_sigmin, 16);
    EXPECT_FIELD(blur, b, blur_sigmax, 20);
    EXPECT_FIELD(blur, b, resizedFaceSize, 24);

    quelon::FaceSrFaceFusionInfos fusion;
    std::vector<uint8_t> fb = FillPattern(fusion);
    ASSERT_EQ(fb.size(), 28u);
    EXPECT_FIELD(fusion, fb, srFaceFusionFactor, 12);
    EXPECT_FIELD(fusion, fb, srRectangularControl, 16);
    EXPECT_FIELD(fusion, fb, srRectangularWidth, 20);
    EXPECT_FIELD(fusion, fb, srRectangularHeight, 24);

    quelon::QuelonFaceAngle angle;
    std::vector<uint8_t> anb = FillPattern(angle);
    EXPECT_FIELD(angle, anb, pitch, 0);
    EXPECT_FIELD(angle, anb, yaw, 4);
    EXPECT_FIELD(angle, anb, roll, 8);

    EXPECT_EQ(sizeof(quelon::HpeFaceSelected), 50u * 4u + 50u * 580u);
}

}  // namespace
