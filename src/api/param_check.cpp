// Checks of the Init and Process records, with the log lines that name what was refused.
#include "api/param_check.h"

#include <cinttypes>

#include "records/frame_records.h"
#include "diag/log.h"

namespace quelon {

namespace {

// Each slot and allocator function has its own signature, so a template takes them all and turns
// each into the data pointer that %p expects. The result is only for printing, never for calling.
template <typename F>
const void *Ptr(F fn)
{
    return reinterpret_cast<const void *>(fn);
}

// Passing null to %s is undefined, and the first refusal in CheckInitParam prints configPath when
// either it or the allocator may be the null one.
const char *Text(const char *s) { return s != nullptr ? s : "(null)"; }

// True only when all eleven slots are set. LogSlotResults calls every one of them without a test
// of its own, so this has to pass before it runs.
bool AllSlotsPresent(const vxa_ibuf &b)
{
    return b.getAddr != nullptr && b.getIOVA != nullptr && b.getSize != nullptr && b.getShareFD != nullptr &&
           b.invalidateCache != nullptr && b.flushCache != nullptr && b.getGraphicBuf != nullptr &&
           b.getOffset != nullptr && b.getPoolSize != nullptr && b.getBufId != nullptr && b.getDevIOVA != nullptr;
}

// Reads the pointers but calls nothing, so it can be used on a table with holes. prio lets the
// same line serve as an error on refusal and as a debug trace on a good frame.
void LogSlotPointers(int prio, const vxa_ibuf &b)
{
    QLOG_AS(prio, "CheckProcessParam",
            "getAddr = %p, getIOVA = %p, getSize = %p, getShareFD = %p, invalidateCache = %p, getGraphicBuf = %p, "
            "getOffset = %p, getPoolSize = %p, getBufId = %p, getDevIOVA = %p",
            Ptr(b.getAddr), Ptr(b.getIOVA), Ptr(b.getSize), Ptr(b.getShareFD), Ptr(b.invalidateCache),
            Ptr(b.getGraphicBuf), Ptr(b.getOffset), Ptr(b.getPoolSize), Ptr(b.getBufId), Ptr(b.getDevIOVA));
}

// Calls every slot once (cache invalidate and flush included) and logs what they answer; returns getAddr's answer.
void *LogSlotResults(int prio, vxa_ibuf *b)
{
    // Kept and returned so that the debug path of CheckProcessParam needs no second getAddr call.
    void *addr = b->getAddr(b);
    uint32_t iova = b->getIOVA(b);
    uint32_t size = b->getSize(b);
    int32_t fd = b->getShareFD(b);
    bool invalidated = b->invalidateCache(b);
    bool flushed = b->flushCache(b);
    void *graphic = b->getGraphicBuf(b);
    uint32_t offset = b->getOffset(b);
    uint32_t poolSize = b->getPoolSize(b);
    uint32_t bufId = b->getBufId(b);
    uint64_t devIova = b->getDevIOVA(b, 0);
    QLOG_AS(prio, "CheckProcessParam",
            "getAddr() = %p, getIOVA() = %" PRIu32 ", getSize() = %" PRIu32 ", getShareFD() = %" PRId32
            ", invalidateCache() = %d, flushCache() = %d, getGraphicBuf() = %p, getOffset() = %" PRIu32
            ", getPoolSize() = %" PRIu32 ", getBufId() = %" PRIu32 ", getDevIOVA(0) = %" PRIu64,
            addr, iova, size, fd, invalidated ? 1 : 0, flushed ? 1 : 0, graphic, offset, poolSize, bufId, devIova);
    return addr;
}

// Called only while debug logging is on.
void LogFrameInDebug(const QuelonParam &p)
{
    QLOGD("width = %d, height = %d, stride = %d, sliceHeight = %d, tinyWidth = %d, tinyHeight = %d, faceNum = %d, "
          "faceRects.faceNum = %d, faceRects.phoneAngle = %d, iso = %d, luxindex = %d, zoomRatio = %f, cameraId = %d",
          p.width, p.height, p.stride, p.sliceHeight, p.tinyWidth, p.tinyHeight, p.faceNum, p.faceRects.faceNum,
          p.faceRects.phoneAngle, p.iso, p.luxindex, static_cast<double>(p.zoomRatio), p.cameraId);
    // Face selection reads at most kMaxFaceNum records; the log reads no further.
    const int32_t faceNum = p.faceRects.faceNum;
    // The smaller of the two counts: 2 faces log 2 records, while kMaxFaceNum + 1 faces log
    // kMaxFaceNum and get the extra line below. The caller has already refused a count below 1 and
    // a null faces pointer.
    const int32_t logged = faceNum < kMaxFaceNum ? faceNum : kMaxFaceNum;
    if (faceNum > kMaxFaceNum) {
        QLOGD("faceRects.faceNum = %d: only the first %d faces are read", faceNum, kMaxFaceNum);
    }
    for (int32_t i = 0; i < logged; ++i) {
        const QuelonFaceInfo &f = p.faceRects.faces[i];
        // Width and height are derived from the corners: (100, 50) and (300, 250) print w=200
        // h=200. Swapped corners would show up here as negative sizes.
        QLOGD("face[%d]: rect=(%f, %f, %f, %f) w=%f h=%f, leftEye=(%f, %f), rightEye=(%f, %f), noseTip=(%f, %f), "
              "leftMouth=(%f, %f), rightMouth=(%f, %f), pitch=%f yaw=%f roll=%f",
              i, double(f.ptLeftTop.x), double(f.ptLeftTop.y), double(f.ptRightBottom.x), double(f.ptRightBottom.y),
              double(f.ptRightBottom.x - f.ptLeftTop.x), double(f.ptRightBottom.y - f.ptLeftTop.y),
              double(f.faceLM.ptLeftEye.x), double(f.faceLM.ptLeftEye.y), double(f.faceLM.ptRightEye.x),
              double(f.faceLM.ptRightEye.y), double(f.faceLM.ptNoseTip.x), double(f.faceLM.ptNoseTip.y),
              double(f.faceLM.ptLeftMouth.x), double(f.faceLM.ptLeftMouth.y), double(f.faceLM.ptRightMouth.x),
              double(f.faceLM.ptRightMouth.y), double(f.faceAG.pitch), double(f.faceAG.yaw), double(f.faceAG.roll));
    }
}

}  // namespace

// Only pointers can fail this check, with RC_NullPointer. The sizes, counts and mode are logged as
// they come and not range-checked; CheckProcessParam tests sizes and counts for each frame.
int32_t CheckInitParam(const QuelonParam &param)
{
    const vxa_algo_mem_allocator_t *allocator = param.allocator;
    if (allocator == nullptr || param.configPath == nullptr) {
        QLOGE("allocator = %p, configPath = %s", static_cast<const void *>(allocator), Text(param.configPath));
        return RC_NullPointer;
    }
    // Reads through the allocator, so it must stay after the null test above.
    if (allocator->malloc == nullptr || allocator->free == nullptr || allocator->get_ibuf == nullptr) {
        QLOGE(" malloc = %p, free = %p, get_ibuf = %p", Ptr(allocator->malloc), Ptr(allocator->free),
              Ptr(allocator->get_ibuf));
        return RC_NullPointer;
    }
    // configPath goes straight to %s here because the first test has already ruled out null.
    QLOGI("QuelonInit_param->configPath=%s", param.configPath);
    QLOGI("QuelonInit_param->width=%d", param.width);
    QLOGI("QuelonInit_param->height=%d", param.height);
    QLOGI("QuelonInit_param->stride=%d", param.stride);
    QLOGI("QuelonInit_param->sliceHeight=%d", param.sliceHeight);
    QLOGI("QuelonInit_param->iso=%d", param.iso);
    QLOGI("QuelonInit_param->luxindex=%d", param.luxindex);
    QLOGI("QuelonInit_param->zoomRatio=%f", static_cast<double>(param.zoomRatio));
    QLOGI("QuelonInit_param->FrontFlag=%d", param.FrontFlag);
    QLOGI("QuelonInit_param->cameraId=%d", param.cameraId);
    QLOGI("QuelonInit_param->faceNum=%d", param.faceNum);
    QLOGI("QuelonInit_param->mode=%d", param.mode);
    QLOGI("QuelonInit_param->tinyWidth=%d", param.tinyWidth);
    QLOGI("QuelonInit_param->tinyHeight=%d", param.tinyHeight);
    QLOGI("QuelonInit_param->faceRects.faceNum=%d", param.faceRects.faceNum);
    QLOGI("QuelonInit_param->faceRects.phoneAngle=%d", param.faceRects.phoneAngle);
    QLOGD("allocator = %p, malloc = %p, free = %p, get_ibuf = %p, configPath = %s",
          static_cast<const void *>(allocator), Ptr(allocator->malloc), Ptr(allocator->free),
          Ptr(allocator->get_ibuf), param.configPath);
    return 0;
}

// Returns 0 or the code of the first group that fails, in this order: RC_Error for the image type,
// RC_InvalidArgument for the image buffer, RC_InitFailed for the counts, RC_NullPointer for the
// faces or the allocator. Later steps rely on earlier ones, so the order matters.
int32_t CheckProcessParam(const QuelonParam &param)
{
    if (param.imageType > 1) {
        QLOGE("unspported image type!");
        return RC_Error;
    }
    vxa_ibuf *yuv = param.yuvImg;
    if (yuv == nullptr) {
        QLOGE("param->yuvImg = %p", static_cast<const void *>(yuv));
        return RC_InvalidArgument;
    }
    // Must come before any call through the table, since a null slot would crash there.
    if (!AllSlotsPresent(*yuv)) {
        LogSlotPointers(kLogError, *yuv);
        return RC_InvalidArgument;
    }
    // Read once, so a flag switched during the call cannot change the path between the buffer
    // check and the final frame log. Relaxed order is enough because no other data is published
    // through the flag.
    const bool debug = GetDebugFlags().debugLogEnable.load(std::memory_order_relaxed);
    void *addr = nullptr;
    if (debug) {
        LogSlotPointers(kLogDebug, *yuv);
        // This calls all the slots, cache invalidate and flush included; without debug logging a
        // good frame has only getAddr called.
        addr = LogSlotResults(kLogDebug, yuv);
        if (addr == nullptr) {
            QLOGE("yuvImg->getAddr() = %p", addr);
        }
    } else {
        addr = yuv->getAddr(yuv);
        if (addr == nullptr) {
            // Calls getAddr again along with the other slots, but its answer is dropped: addr
            // stays null and the frame is refused even if the second call succeeds.
            LogSlotResults(kLogError, yuv);
        }
    }
    if (addr == nullptr) {
        return RC_InvalidArgument;
    }
    // One line for each field at fault, so the caller learns which.
    const struct {
        const char *name;
        int32_t value;
    } counts[] = {{"faceNum", param.faceNum},     {"faceRects.faceNum", param.faceRects.faceNum},
                  {"tinyHeight", param.tinyHeight}, {"tinyWidth", param.tinyWidth},
                  {"width", param.width},         {"height", param.height},
                  {"stride", param.stride},       {"sliceHeight", param.sliceHeight}};
    bool countsOk = true;
    // Runs through the whole table instead of stopping at the first fault: width = 0 with stride =
    // -1 logs two lines, then returns RC_InitFailed once. Only the lower bound is tested, so a
    // face count above kMaxFaceNum passes.
    for (const auto &c : counts) {
        if (c.value < 1) {
            QLOGE("init param input erro: %s = %d, must be at least 1", c.name, c.value);
            countsOk = false;
        }
    }
    if (!countsOk) return RC_InitFailed;
    // Face selection reads faceRects.faceNum entries from here.
    if (param.faceRects.faces == nullptr) {
        QLOGE("param->faceRects.faces = %p, faceRects.faceNum = %d", static_cast<const void *>(param.faceRects.faces),
              param.faceRects.faceNum);
        return RC_NullPointer;
    }
    // The face steps take and give back buffers through this table: a hole in it would leak or crash.
    const vxa_algo_mem_allocator_t *allocator = param.allocator;
    if (allocator == nullptr || allocator->malloc == nullptr || allocator->free == nullptr ||
        allocator->get_ibuf == nullptr) {
        // The table itself may be the null pointer, so each member is read only behind its own
        // test.
        QLOGE("allocator = %p, malloc = %p, free = %p, get_ibuf = %p", static_cast<const void *>(allocator),
              allocator != nullptr ? Ptr(allocator->malloc) : nullptr,
              allocator != nullptr ? Ptr(allocator->free) : nullptr,
              allocator != nullptr ? Ptr(allocator->get_ibuf) : nullptr);
        return RC_NullPointer;
    }
    // Comes last because LogFrameInDebug reads through faces, which is known to be non-null only
    // from here on.
    if (debug) {
        LogFrameInDebug(param);
    }
    return 0;
}

// A bypassed call counts as success in normal mode but as RC_Error in resize mode.
int32_t BypassedProcessResult(bool resizeMode) { return resizeMode ? RC_Error : 0; }

}  // namespace quelon
