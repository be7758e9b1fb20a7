// GPU face pipeline: RGBA homography warp and NV12 frame upscaling over camera pool memory.
#include "gpu/quelon_gpu_rgb.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

#include "diag/debug_flags.h"
#include "diag/log.h"
#include "diag/properties.h"
#include "diag/result_names.h"
#include "diag/time_scope.h"
#include "gpu/lanczos_table.h"
#include "memory/mem_pool.h"
#include "memory/safe_mem.h"

namespace quelon {

namespace {

// A missing buffer and a buffer without a getAddr callback both give nullptr, so callers need one
// test for either case.
void *IbufAddr(vxa_ibuf *ib)
{
    return (ib != nullptr && ib->getAddr != nullptr) ? ib->getAddr(ib) : nullptr;
}

// An unknown size comes back as 0, which fails the minimum-size checks of Process and LanzcosGPU
// instead of passing them by accident.
size_t IbufSize(vxa_ibuf *ib)
{
    return (ib != nullptr && ib->getSize != nullptr) ? ib->getSize(ib) : 0;
}

// Finds the camera buffer behind a pool block. A null allocator, lookup callback or address gives
// nullptr, so a failed allocation can be passed in and tested through the result.
vxa_ibuf *IbufOf(const vxa_algo_mem_allocator_t *allocator, void *addr)
{
    if (allocator == nullptr || allocator->get_ibuf == nullptr || addr == nullptr) return nullptr;
    return allocator->get_ibuf(addr);
}

// Gives the smallest multiple of a that is not below v, by integer division. For v = 100 and a =
// 64 it is 163 / 64 = 2, then 2 * 64 = 128. The value a need not be a power of two but must not be
// 0, which Init ensures for the pitch alignment.
size_t RoundUp(size_t v, size_t a)
{
    return (v + a - 1) / a * a;
}

// Outputs of one work item, as the kernel file has them: destination pixels of a warp item (WARP_ITEM_X), bytes
// of a row and rows of a resize item (RESIZE_ITEM_BYTES, RESIZE_ITEM_ROWS).
constexpr size_t kWarpItemPixels = 8;
constexpr size_t kResizeItemBytes = 32;
constexpr size_t kResizeItemRows = 4;
// Wanted work-group shape of every kernel, shrunk at Init to what the device and the kernel allow.
constexpr size_t kGroupWantX = 8;
constexpr size_t kGroupWantY = 8;

// These names serve both for the shape lookup and for the launches, so a shape chosen at Init
// belongs to the kernel it is used with later.
constexpr const char *kResizeYName = "clCropAndResizeY";
constexpr const char *kResizeUVName = "clCropAndResizeUV";

}  // namespace

// Stores the settings and fetches the import cache; the OpenCL handle is set up in Init. The
// allocator is kept as a pointer, so it must outlive this object.
QuelonGPURGB::QuelonGPURGB(const std::string &kernelDir, const vxa_algo_mem_allocator_t *allocator)
    : clMemCachePtr(GetClMemCache())
{
    mInitParam.kernelDir = kernelDir;
    mInitParam.allocator = allocator;
}

// Brings the pipeline up in a fixed order: OpenCL handle, program, pitch alignment, group shapes,
// a trial import, then the warm-up launches. Each step uses results of the earlier ones. An error
// return leaves mHasInit false, so Process keeps refusing work.
int32_t QuelonGPURGB::Init()
{
    // A repeated call counts as success and leaves the existing context and its cached imports
    // untouched.
    if (mHasInit) {
        QLOGW("mHasInit = %d", mHasInit);
        return 0;
    }
    if (mInitParam.allocator == nullptr || mInitParam.kernelDir.empty()) {
        QLOGE("mInitParam init fail!");
        return RC_NullPointer;
    }
    AlgoTimeScope scope("GpuInit");
    int32_t ret = mOpencl.Init(HasSetProperty(kPropGpuProfiling));
    if (ret != 0) {
        QLOGE("mOpencl init failed! ret = %s", ResultName(ret));
        return ret;
    }
    // A throw from here on (no memory) leaves no OpenCL state behind, cached imports included.
    struct UndoOnThrow {
        // The guard tells a throw from a normal return by counting: pending holds the number of
        // exceptions in flight when it was built, and a higher number in the destructor means this
        // scope is being unwound. Ordinary error returns do their own cleanup. ClearContext goes
        // before Release because it needs the context that Release gives up.
        QuelonGPURGB &gpu;
        const int pending = std::uncaught_exceptions();
        ~UndoOnThrow()
        {
            if (std::uncaught_exceptions() > pending) {
                ClearContext(gpu.clMemCachePtr, gpu.mOpencl.context());
                gpu.mOpencl.Release();
            }
        }
    } undo{*this};
    // The directory is joined with a slash here, so kernelDir is expected without one at its end.
    // The property picks between compiling the source file and loading the prebuilt binary.
    std::string clPath = mInitParam.kernelDir +
                         (HasSetProperty(kPropOpenclBuildFromSource) ? "/Quelon_kernel.cl" : "/Quelon_kernel.bin");
    QLOGI("clPath = %s", clPath.c_str());
    ret = mOpencl.BuildCLFile(clPath);
    if (ret != 0) {
        QLOGE("mOpencl init failed! ret = %s", ResultName(ret));
        mOpencl.Release();
        return ret;
    }
    // OpenCL reports this alignment in pixels, while the strides compared later are in bytes,
    // hence the multiplication by bytesPerPixel below. An alignment of 64 pixels becomes 256
    // bytes.
    cl_uint align = 0;
    cl_int status =
        clGetDeviceInfo(mOpencl.device(), CL_DEVICE_IMAGE_PITCH_ALIGNMENT, sizeof(align), &align, nullptr);
    if (status != CL_SUCCESS) {
        QLOGE("clGetDeviceInfo: %s", ClStatusName(status));
        mOpencl.Release();
        return RC_Error;
    }
    bytesPerPixel = 4;
    QLOGD("mImagePitchAlign = %u", align);
    if (align == 0) {
        // A device without a pitch rule accepts any pitch; 1 keeps the alignment tests free of a division by 0.
        QLOGW("image pitch alignment reported as 0, using 1");
        align = 1;
    }
    // Tested by division before the multiplication, since a uint32_t product would wrap silently.
    // With 4 bytes per pixel the largest accepted value is 1073741823.
    if (align > std::numeric_limits<uint32_t>::max() / static_cast<uint32_t>(bytesPerPixel)) {
        QLOGE("clGetDeviceInfo: image pitch alignment %u too large", align);
        mOpencl.Release();
        return RC_Error;
    }
    mImagePitchAlign = align * static_cast<uint32_t>(bytesPerPixel);
    QLOGD("mImagePitchAlign = %u", mImagePitchAlign);
    // The name must be set before ChooseGroupShapes and WarmUpKernels run, because both look the
    // warp kernel up by it.
    kernelName = "homography_warp_rgb";
    if (ChooseGroupShapes() != 0) {
        mOpencl.Release();
        return RC_Error;
    }

    {
        // Imports a small pool block as a trial, so that an allocator whose memory OpenCL cannot
        // take is found here and not at the first frame. The block and its import handle are local
        // to this scope.
        AlgoTimeScope testScope("GPUInitTestClMem");
        malloc_param_v1 param{0, 1};
        auto testUptr = MakeMemPoolUniquePtr<uint8_t>(100, mInitParam.allocator, "Init", &param);
        vxa_ibuf *testIbuf = testUptr ? IbufOf(mInitParam.allocator, testUptr.get()) : nullptr;
        if (!testUptr || testIbuf == nullptr) {
            QLOGE("testUptr Malloc failed!");
            mOpencl.Release();
            return RC_Error;
        }
        SharedClMem testClMem =
            GetSharedPtrClMem(clMemCachePtr, testIbuf, mOpencl.context(), mOpencl.createClMem);
        if (!testClMem) {
            QLOGE("testClMem get failed!");
            mOpencl.Release();
            return RC_Error;
        }
        QLOGI("GPU init test, testClMem.get=%p", static_cast<void *>(testClMem.get()));
        testScope.Done();
    }
    if (WarmUpKernels() != 0) {
        // The pools imported so far belong to the context that goes now.
        ClearContext(clMemCachePtr, mOpencl.context());
        mOpencl.Release();
        return RC_Error;
    }
    // Set last, after the warm-up has succeeded, so that the flag stands for a pipeline that has
    // launched its kernels once.
    mHasInit = true;
    scope.Done();
    return 0;
}

// Asks for one shape per kernel, as the limits can differ between kernels. The program must be
// built already. The chain stops at the first failure, and Init then drops the handle, so a partly
// filled set of shapes is not used.
int32_t QuelonGPURGB::ChooseGroupShapes()
{
    if (mOpencl.GroupShape(kernelName, kGroupWantX, kGroupWantY, &mWarpGroup) != 0 ||
        mOpencl.GroupShape(kResizeYName, kGroupWantX, kGroupWantY, &mResizeYGroup) != 0 ||
        mOpencl.GroupShape(kResizeUVName, kGroupWantX, kGroupWantY, &mResizeUVGroup) != 0) {
        QLOGE("no work-group shape for the kernels!");
        return RC_Error;
    }
    QLOGI("work-group shapes: %s %zux%zu, %s %zux%zu, %s %zux%zu", kernelName.c_str(), mWarpGroup.x, mWarpGroup.y,
          kResizeYName, mResizeYGroup.x, mResizeYGroup.y, kResizeUVName, mResizeUVGroup.x, mResizeUVGroup.y);
    return 0;
}

// Runs every kernel once in its work-group shape on a scratch buffer, touching nothing else, so that a device
// which compiles per launch geometry does so now and never during a frame.
int32_t QuelonGPURGB::WarmUpKernels()
{
    AlgoTimeScope scope("GPUInitWarmUp");
    // The size is a multiple of the pitch alignment and at least 64 bytes, so the block holds both
    // the 36-byte matrix and one image row. An alignment of 256 gives 256 bytes, one of 4 gives
    // 64.
    const size_t bytes = RoundUp(64, mImagePitchAlign);  // one image row at the device's pitch
    malloc_param_v1 param{0, 1};
    auto scratch = MakeMemPoolUniquePtr<uint8_t>(bytes, mInitParam.allocator, "Init", &param);
    vxa_ibuf *ibuf = scratch ? IbufOf(mInitParam.allocator, scratch.get()) : nullptr;
    if (!scratch || ibuf == nullptr) {
        QLOGE("warm-up buffer malloc failed!");
        return RC_Error;
    }
    // A matrix that maps every pixel outside the source: the one destination pixel gets zeros, which the
    // buffer holds already.
    std::memset(scratch.get(), 0, bytes);
    // Read row by row, this turns any (x, y, 1) into (-1, -1, 1), a point left of and above the
    // source whatever the destination pixel is.
    const float outside[9] = {0.0f, 0.0f, -1.0f, 0.0f, 0.0f, -1.0f, 0.0f, 0.0f, 1.0f};
    // The matrix shares the block with the 1x1 image. Its first float is 0.0f, whose four bytes
    // are zero, so a zero pixel written over them leaves the matrix as it was for the second warp
    // launch.
    std::memcpy(scratch.get(), outside, sizeof(outside));
    cl_context ctx = mOpencl.context();
    SharedClMem mem = GetSharedPtrClMem(clMemCachePtr, ibuf, ctx, mOpencl.createClMem);
    // The image stride is counted in 4-byte pixels: 256 bytes make 64.
    const uint32_t stride = static_cast<uint32_t>(bytes / 4);
    SharedClMem image = mem ? GetImage2DSharedPtrClMem(mem, 1, 1, stride, CL_RGBA, CL_UNORM_INT8, ctx) : SharedClMem();
    cl_int status = CL_SUCCESS;
    ClSampler sampler(clCreateSampler(ctx, CL_FALSE, CL_ADDRESS_CLAMP_TO_EDGE, CL_FILTER_LINEAR, &status));
    if (!mem || !image || !sampler) {
        QLOGE("warm-up memory failed!");
        return RC_Error;
    }
    ClWorkSize warp, warpPart, luma, chroma;
    if (warp.Set2D(mWarpGroup, 1, 1) != 0 || warpPart.Set2D(mWarpGroup, 1, 1) != 0 ||
        luma.Set2D(mResizeYGroup, 1, 1) != 0 || chroma.Set2D(mResizeUVGroup, 1, 1) != 0) {
        QLOGE("Set2D failed!");
        return RC_Error;
    }
    // A warp of a part of its destination starts at a global offset, a launch shape of its own; this one starts
    // past the one destination pixel and writes nothing.
    warpPart.globalOffset = {1, 1};
    // The argument order must stay the same as in Process: destination, source, matrix, sampler,
    // then the two float limits. One image stands in for both source and destination here.
    const ClKernelArg warpArgs[6] = {ClKernelArg::Mem(image.get()),     ClKernelArg::Mem(image.get()),
                                     ClKernelArg::Mem(mem.get()),       ClKernelArg::Sampler(sampler.get()),
                                     ClKernelArg::Float(0.0f),          ClKernelArg::Float(0.0f)};
    // An empty output area: every item returns at once.
    ClKernelArg resizeArgs[16];
    // The layout follows the argument lists in LanzcosGPU: three memory objects first, then
    // thirteen integers. A change to the kernels' parameters has to be made in both places.
    for (int i = 0; i < 3; ++i) resizeArgs[i] = ClKernelArg::Mem(mem.get());
    for (int i = 3; i < 16; ++i) resizeArgs[i] = ClKernelArg::Int(0);
    const bool ok = mOpencl.Call(kernelName, warp, warpArgs, 6) == 0 &&
                    mOpencl.Call(kernelName, warpPart, warpArgs, 6) == 0 &&
                    mOpencl.Call(kResizeYName, luma, resizeArgs, 16) == 0 &&
                    mOpencl.Call(kResizeUVName, chroma, resizeArgs, 16) == 0;
    // Waits even when a launch failed, because earlier ones may still be queued on the scratch
    // block, which goes back to the pool when this method returns.
    const bool finished = mOpencl.Finish() == 0;
    if (!ok || !finished) {
        QLOGE("kernel warm-up failed!");
        return RC_Error;
    }
    scope.Done();
    return 0;
}

// Fills the parameters for rows without padding, so both strides equal the widths. The destination
// rectangle keeps its zero defaults, which Process reads as the whole image. Without a get_ibuf
// callback the three buffers stay null and Process answers RC_NullPointer. The image pointers must
// be the starts of their buffers, as Process compares them.
GpuProcessParam CompactWarpParam(const vxa_algo_mem_allocator_t *allocator, uint8_t *src, int32_t srcW, int32_t srcH,
                                 uint8_t *dst, int32_t dstW, int32_t dstH, void *matrix)
{
    vxa_ibuf *(*getIbuf)(void *) = allocator != nullptr ? allocator->get_ibuf : nullptr;
    GpuProcessParam p;
    p.dstIbuf = getIbuf != nullptr ? getIbuf(dst) : nullptr;
    p.srcIbuf = getIbuf != nullptr ? getIbuf(src) : nullptr;
    p.srcData = src;
    p.dstData = dst;
    p.srcWidth = srcW;
    p.srcHeight = srcH;
    p.srcStride = srcW;
    p.dstWidth = dstW;
    p.dstHeight = dstH;
    p.dstStride = dstW;
    p.matrixIbuf = getIbuf != nullptr ? getIbuf(matrix) : nullptr;
    return p;
}

// Checks the parameters, copies badly pitched rows into aligned pool blocks, wraps the memory as
// OpenCL images, launches the warp and waits for it before copying the result back. The wait means
// that on success the destination is complete on return. Images and matrix must stay unchanged and
// allocated until then.
int32_t QuelonGPURGB::Process(const GpuProcessParam &param, bool isSigned)
{
    if (!mHasInit) {
        QLOGE("mHasInit = %d", mHasInit);
        return RC_Error;
    }
    AlgoTimeScope scope("GpuProcess");
    if (param.srcIbuf == nullptr || param.dstIbuf == nullptr || param.matrixIbuf == nullptr) {
        QLOGE("param has null vxa_ibuf ptr %p,%p,%p!", static_cast<void *>(param.srcIbuf),
              static_cast<void *>(param.dstIbuf), static_cast<void *>(param.matrixIbuf));
        return RC_NullPointer;
    }
    void *srcAddr = IbufAddr(param.srcIbuf);
    void *dstAddr = IbufAddr(param.dstIbuf);
    void *matAddr = IbufAddr(param.matrixIbuf);
    if (srcAddr == nullptr || dstAddr == nullptr || matAddr == nullptr) {
        QLOGE("param has nullptr %p,%p,%p!", srcAddr, dstAddr, matAddr);
        return RC_NullPointer;
    }
    const int32_t sw = param.srcWidth, sh = param.srcHeight, ss = param.srcStride;
    const int32_t dw = param.dstWidth, dh = param.dstHeight, ds = param.dstStride;
    // Every byte the copies and the kernel touch must lie in the buffers the caller handed over.
    constexpr int32_t kMaxSide = 1 << 14;
    // The sides are tested first, so the size formulas see values from 1 to 16384 and stay within
    // 1 GiB. The last row needs its visible pixels but not its padding: 100x50 at stride 128 needs
    // 128 * 49 * 4 + 400 = 25488 bytes. The data pointers must equal the buffer starts because the
    // images are created there, with no offset passed on.
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0 || sw > kMaxSide || sh > kMaxSide || dw > kMaxSide ||
        dh > kMaxSide || ss < sw || ds < dw || ss > kMaxSide || ds > kMaxSide || param.srcData != srcAddr ||
        param.dstData != dstAddr ||
        IbufSize(param.srcIbuf) < static_cast<size_t>(ss) * (sh - 1) * 4 + static_cast<size_t>(sw) * 4 ||
        IbufSize(param.srcIbuf) < static_cast<size_t>(sw) * sh * 4 ||
        IbufSize(param.dstIbuf) < static_cast<size_t>(ds) * (dh - 1) * 4 + static_cast<size_t>(dw) * 4 ||
        IbufSize(param.matrixIbuf) < 9 * sizeof(float)) {
        QLOGE("param has invalid size src %dx%d/%d dst %dx%d/%d", sw, sh, ss, dw, dh, ds);
        return RC_InvalidArgument;
    }
    // The part of the destination to compute, clipped to it; empty or unset means all of it.
    int32_t rx0 = std::max(0, param.dstX0), ry0 = std::max(0, param.dstY0);
    // An end of 0 or below means the full side, and a larger one is cut to it. With dw = 64, the
    // range 20 to 100 becomes 20 to 64, and the rounding further down moves its start to 16.
    int32_t rx1 = param.dstX1 > 0 ? std::min(dw, param.dstX1) : dw;
    int32_t ry1 = param.dstY1 > 0 ? std::min(dh, param.dstY1) : dh;
    // A start past the end falls back to the whole image: dstX0 = 70 with dw = 64 computes
    // everything, not nothing.
    if (rx0 >= rx1 || ry0 >= ry1) {
        rx0 = ry0 = 0;
        rx1 = dw;
        ry1 = dh;
    }
    // Whole items of the kernel from the left: the first column is a multiple of the item's width.
    rx0 -= rx0 % static_cast<int32_t>(kWarpItemPixels);
    const vxa_algo_mem_allocator_t *allocator = mInitParam.allocator;
    malloc_param_v1 poolParam{0, 1};

    // The kernel reads the source and writes the destination in place when their rows lie at a pitch the device
    // takes; otherwise through one aligned pool buffer each, copied row by row.
    const bool isSrcAlign = (static_cast<size_t>(ss) * 4) % mImagePitchAlign == 0;
    QLOGD("isSrcAlign = %d", isSrcAlign);
    // The staging pitch comes from the visible width, not from the caller's stride, so padding is
    // not carried along. A width of 100 pixels at a 256-byte alignment gives 400 rounded up to 512
    // bytes, or 128 pixels.
    const size_t alignSrcStride = RoundUp(static_cast<size_t>(sw) * 4, mImagePitchAlign);
    QLOGD("alignSrcStride = %d", static_cast<int>(alignSrcStride));
    // Declared at method level because the kernel reads this block later; freeing it at the end of
    // the copy branch would hand memory in use back to the pool.
    MemPoolUniquePtr<uint8_t> srcAlignUniquePtr;
    vxa_ibuf *finalSrcIbuf = param.srcIbuf;
    size_t srcPitch = static_cast<size_t>(ss) * 4;
    int rc = 0;
    if (!isSrcAlign) {
        srcAlignUniquePtr = MakeMemPoolUniquePtr<uint8_t>(alignSrcStride * sh, allocator, "Process", &poolParam);
        if (!srcAlignUniquePtr) {
            QLOGE("srcAlignUniquePtr malloc failed!");
            return RC_NullPointer;
        }
        finalSrcIbuf = IbufOf(allocator, srcAlignUniquePtr.get());
        if (finalSrcIbuf == nullptr) {
            QLOGE("finalSrcIbuf is nullptr");
            return RC_NullPointer;
        }
        srcPitch = alignSrcStride;
        QLOGI("alignSrcStride=%d", static_cast<int>(alignSrcStride));
        // The two sides advance by different pitches, so the rows cannot be moved in one block.
        // The source offset is computed in size_t, with the stride in pixels times 4.
        for (int32_t row = 0; row < sh; ++row) {
            rc = memcpy_s(srcAlignUniquePtr.get() + row * alignSrcStride, alignSrcStride,
                          param.srcData + static_cast<size_t>(row) * ss * 4, static_cast<size_t>(sw) * 4);
            if (rc != 0) {
                QLOGE("memcpy_s error ret = %d", rc);
                return RC_Error;
            }
        }
    }

    const size_t alignDstStride = RoundUp(static_cast<size_t>(dw) * 4, mImagePitchAlign);
    QLOGD("alignDstStride = %d", static_cast<int>(alignDstStride));
    // Decided apart from the source: one image can be used in place while the other goes through a
    // staging block.
    const bool isDstAlign = (static_cast<size_t>(ds) * 4) % mImagePitchAlign == 0;
    QLOGD("before isDstAlign = %d", isDstAlign);
    MemPoolUniquePtr<uint8_t> dstAlignUniquePtr;
    vxa_ibuf *finalDstIbuf = param.dstIbuf;
    size_t dstPitch = static_cast<size_t>(ds) * 4;
    // The staging block is not preloaded with the caller's pixels. Outside the computed rectangle
    // its contents are undefined, which is why the copy back must stay inside that rectangle.
    if (!isDstAlign) {
        dstAlignUniquePtr = MakeMemPoolUniquePtr<uint8_t>(alignDstStride * dh, allocator, "Process", &poolParam);
        if (!dstAlignUniquePtr) {
            QLOGE("dstAlignUniquePtr malloc failed!");
            return RC_NullPointer;
        }
        dstPitch = alignDstStride;
        finalDstIbuf = IbufOf(allocator, dstAlignUniquePtr.get());
        if (finalDstIbuf == nullptr) {
            QLOGE("finalDstIbuf is nullptr");
            return RC_NullPointer;
        }
    }
    if (IbufAddr(finalSrcIbuf) == nullptr || IbufAddr(finalDstIbuf) == nullptr ||
        IbufAddr(param.matrixIbuf) == nullptr) {
        QLOGE("param has nullptr %p,%p,%p!", IbufAddr(finalSrcIbuf), IbufAddr(finalDstIbuf),
              IbufAddr(param.matrixIbuf));
        return RC_NullPointer;
    }

    // The channel type decides how bytes become floats for filtering: 0 to 255 maps to 0 to 1,
    // while signed bytes map to -1 to 1. Source and destination share it, so the result keeps the
    // encoding of the input.
    const cl_channel_type channelType = isSigned ? CL_SNORM_INT8 : CL_UNORM_INT8;
    cl_context ctx = mOpencl.context();
    // These handles live outside the block because the kernel uses them as arguments; they must
    // last until the wait below has ended.
    SharedClMem srcImage, dstImage, matrixClMem;
    {
        AlgoTimeScope memScope("GetSharedPtrClMem");
        SharedClMem srcClMem = GetSharedPtrClMem(clMemCachePtr, finalSrcIbuf, ctx, mOpencl.createClMem);
        if (!srcClMem) {
            QLOGE("srcClMem get failed!");
            return RC_Error;
        }
        // The pitch goes back to pixels for the image. The division is exact, as both possible
        // pitches are multiples of 4 bytes.
        srcImage = GetImage2DSharedPtrClMem(srcClMem, static_cast<uint32_t>(sw), static_cast<uint32_t>(sh),
                                            static_cast<uint32_t>(srcPitch / 4), CL_RGBA, channelType, ctx);
        if (!srcImage) {
            QLOGE("srcImage2dClMem create failed");
            return RC_Error;
        }
        SharedClMem dstClMem = GetSharedPtrClMem(clMemCachePtr, finalDstIbuf, ctx, mOpencl.createClMem);
        if (!dstClMem) {
            QLOGE("dstClMem get failed!");
            return RC_Error;
        }
        dstImage = GetImage2DSharedPtrClMem(dstClMem, static_cast<uint32_t>(dw), static_cast<uint32_t>(dh),
                                            static_cast<uint32_t>(dstPitch / 4), CL_RGBA, channelType, ctx);
        if (!dstImage) {
            QLOGE("dstImage2dClMem create failed");
            return RC_Error;
        }
        matrixClMem = GetSharedPtrClMem(clMemCachePtr, param.matrixIbuf, ctx, mOpencl.createClMem);
        if (!matrixClMem) {
            QLOGE("homographyMatrixClMem create failed!");
            return RC_Error;
        }
        memScope.Done();
    }

    cl_int status = CL_SUCCESS;
    // CL_FALSE selects coordinates in pixels instead of 0 to 1, so the kernel's positions need no
    // scaling by the image size. Positions beyond the border take the nearest edge pixel.
    ClSampler sampler(clCreateSampler(ctx, CL_FALSE, CL_ADDRESS_CLAMP_TO_EDGE, CL_FILTER_LINEAR, &status));
    if (!sampler || status != CL_SUCCESS) {
        QLOGE("clCreateSampler failed!");
        return RC_Error;
    }
    ClWorkSize work;
    // One item covers 8 pixels of one row, rounded up so that a partial group at the right is
    // still computed. For columns 16 to 61 this is (45 + 7) / 8 = 6 items, the last one starting
    // at column 56.
    const size_t itemsX = (static_cast<size_t>(rx1 - rx0) + kWarpItemPixels - 1) / kWarpItemPixels;
    if (work.Set2D(mWarpGroup, itemsX, static_cast<size_t>(ry1 - ry0)) != 0) {
        QLOGE("Set2D failed!");
        return RC_Error;
    }
    // The offset counts items, not pixels, horizontally: column 16 becomes 2, while row 10 stays
    // 10. The division is exact because rx0 was rounded down to a multiple of 8.
    if (rx0 != 0 || ry0 != 0) {
        work.globalOffset = {static_cast<size_t>(rx0) / kWarpItemPixels, static_cast<size_t>(ry0)};
    }
    {
        AlgoTimeScope kernelScope("GpuProcessKernel");
        // The last two values are the highest valid source coordinates, not the sizes: a source
        // 640 pixels wide passes 639.
        const ClKernelArg args[6] = {
            ClKernelArg::Mem(dstImage.get()),
            ClKernelArg::Mem(srcImage.get()),
            ClKernelArg::Mem(matrixClMem.get()),
            ClKernelArg::Sampler(sampler.get()),
            ClKernelArg::Float(static_cast<float>(sw - 1)),
            ClKernelArg::Float(static_cast<float>(sh - 1)),
        };
        // Only this call's kernel is waited for, not the work other faces and the frame upscaling queued
        // meanwhile. A failed Call has waited for its kernel already.
        ClEvent done;
        if (mOpencl.Call(kernelName, work, args, 6, &done) != 0) {
            QLOGE("open call failed!");
            return RC_Error;
        }
        if (mOpencl.Wait(done) != 0) {
            QLOGE("open finish failed!");
            // The buffers go back to the pool on return: nothing may still use them.
            mOpencl.Finish();
            return RC_Error;
        }
        kernelScope.Done();
    }
    if (!isDstAlign) {
        QLOGD("after isDstAlign alignDstStride = %d", static_cast<int>(alignDstStride));
        // Both offsets are in bytes. Columns 16 to 64 start at byte 64 and copy 192 bytes per row.
        // Since rx0 was rounded down, up to 7 pixels left of the requested start are copied too;
        // the kernel computed them as well.
        const size_t x0 = static_cast<size_t>(rx0) * 4, rowBytes = static_cast<size_t>(rx1 - rx0) * 4;
        for (int32_t row = ry0; row < ry1; ++row) {
            rc = memcpy_s(param.dstData + static_cast<size_t>(row) * ds * 4 + x0, alignDstStride - x0,
                          dstAlignUniquePtr.get() + row * alignDstStride + x0, rowBytes);
            if (rc != 0) {
                QLOGE("memcpy_s error ret = %d i = %d", rc, row);
                return RC_Error;
            }
        }
    }
    scope.Done();
    return 0;
}

// Resamples the luma plane and then the chroma plane, and waits for both before returning. Unlike
// in Process, the frame pointers may lie past the start of their camera buffers; the distance is
// passed to the kernels as an offset.
int32_t QuelonGPURGB::LanzcosGPU(uint8_t *srcData, uint8_t *dstData, int32_t srcWidth, int32_t srcHeight,
                                 int32_t srcStride, int64_t srcUVOffset, int32_t dstWidth, int32_t dstHeight,
                                 int32_t dstStride, int64_t dstUVOffset, const vxa_algo_mem_allocator_t *allocator)
{
    AlgoTimeScope scope("LanzcosGPU");
    static malloc_param_v1 zeroParam{0, 0};
    // The weights are copied into pool memory because the kernels reach them through an imported
    // camera buffer. The block goes back to the pool when this call returns, so no exit after a
    // launch may leave a kernel running.
    auto tableUptr = MakeMemPoolUniquePtr<uint8_t>(kLanczosTableBytes, allocator, "LanzcosGPU", &zeroParam);
    if (!tableUptr) {
        QLOGE("MakeMemPoolUniquePtr g_dLanczosNoSharpenUptr failed!");
        return RC_NullPointer;
    }
    if (memcpy_s(tableUptr.get(), kLanczosTableBytes, g_dLanczosNoSharpen.data(), kLanczosTableBytes) != 0) {
        QLOGE("memcpy_s g_dLanczosNoSharpen failed!");
        return RC_Error;
    }
    vxa_ibuf *outIbuf = IbufOf(allocator, dstData);
    vxa_ibuf *imageIbuf = IbufOf(allocator, srcData);
    vxa_ibuf *tableIbuf = IbufOf(allocator, tableUptr.get());
    if (outIbuf == nullptr || imageIbuf == nullptr || tableIbuf == nullptr) {
        QLOGE("get ibuf Fail! outIbuf: %p, imageIbuf: %p, lanczosNoSharpenIbuf: %p.", static_cast<void *>(outIbuf),
              static_cast<void *>(imageIbuf), static_cast<void *>(tableIbuf));
        return RC_NullPointer;
    }
    // The kernels address both frames from the start of their camera buffers: every byte they read or
    // write must lie inside them, and each frame's chroma plane must start after its luma plane. An odd
    // output side would leave its last chroma column or row unwritten, so the output's sides are even.
    auto *srcBase = static_cast<uint8_t *>(IbufAddr(imageIbuf));
    auto *dstBase = static_cast<uint8_t *>(IbufAddr(outIbuf));
    constexpr int64_t kMaxOffset = std::numeric_limits<int32_t>::max();
    // A buffer without an address gives -1, which the geometry test rejects together with a frame
    // pointer that lies before its buffer.
    const int64_t srcLead = srcBase != nullptr ? srcData - srcBase : -1;
    const int64_t dstLead = dstBase != nullptr ? dstData - dstBase : -1;
    // Last byte + 1 of an NV12 frame: rows of `width` bytes, luma `height` rows, chroma `height / 2` rows.
    auto frameEnd = [](int64_t stride, int64_t width, int64_t height, int64_t uvOffset) {
        // The chroma plane comes last, so its final row sets the end. For 1920x1080 at stride 2048
        // with chroma at 2211840, it is 2211840 + 2048 * 539 + 1920 = 3317632. An odd width is
        // rounded down to whole chroma pairs.
        return uvOffset + stride * (height / 2 - 1) + width / 2 * 2;
    };
    // Source sides may be odd; the halvings below then drop the last column or row of chroma. The
    // minimum of 2 leaves at least one chroma pair in each direction.
    const bool geometryOk = srcWidth >= 2 && srcHeight >= 2 && dstWidth >= 2 && dstHeight >= 2 &&
                            dstWidth % 2 == 0 && dstHeight % 2 == 0 &&
                            srcStride >= srcWidth && dstStride >= dstWidth &&
                            srcUVOffset >= static_cast<int64_t>(srcStride) * srcHeight &&
                            dstUVOffset >= static_cast<int64_t>(dstStride) * dstHeight && srcLead >= 0 &&
                            dstLead >= 0;
    const int64_t srcEnd = geometryOk ? srcLead + frameEnd(srcStride, srcWidth, srcHeight, srcUVOffset) : 0;
    const int64_t dstEnd = geometryOk ? dstLead + frameEnd(dstStride, dstWidth, dstHeight, dstUVOffset) : 0;
    if (!geometryOk || srcEnd > static_cast<int64_t>(IbufSize(imageIbuf)) ||
        dstEnd > static_cast<int64_t>(IbufSize(outIbuf)) || srcEnd > kMaxOffset || dstEnd > kMaxOffset) {
        QLOGE("invalid frame src %dx%d/%d chroma at %lld dst %dx%d/%d chroma at %lld", srcWidth, srcHeight, srcStride,
              static_cast<long long>(srcUVOffset), dstWidth, dstHeight, dstStride,
              static_cast<long long>(dstUVOffset));
        return RC_InvalidArgument;
    }

    cl_context ctx = mOpencl.context();
    SharedClMem outClMem = GetSharedPtrClMem(clMemCachePtr, outIbuf, ctx, mOpencl.createClMem);
    SharedClMem imageClMem = GetSharedPtrClMem(clMemCachePtr, imageIbuf, ctx, mOpencl.createClMem);
    SharedClMem tableClMem = GetSharedPtrClMem(clMemCachePtr, tableIbuf, ctx, mOpencl.createClMem);
    if (!outClMem || !imageClMem || !tableClMem) {
        QLOGE("get clmem Fail! outClMem: %p, imageClMem: %p, lanczosNoSharpenClMem: %p.",
              static_cast<void *>(outClMem.get()), static_cast<void *>(imageClMem.get()),
              static_cast<void *>(tableClMem.get()));
        return RC_NullPointer;
    }
    // Each item writes kResizeItemBytes bytes of kResizeItemRows rows of its plane.
    const size_t lumaW = static_cast<size_t>(dstWidth), lumaH = static_cast<size_t>(dstHeight);
    // Chroma sides count pairs of interleaved values, two bytes each, which is why the item count
    // below uses 2 * chromaW.
    const size_t chromaW = static_cast<size_t>(dstWidth / 2), chromaH = static_cast<size_t>(dstHeight / 2);
    ClWorkSize lumaWork, chromaWork;
    // Both directions round up so that edge bytes are covered. An output of 1920x1080 takes 60 x
    // 270 items for luma; its chroma plane, 1920 bytes by 540 rows, takes 60 x 135.
    if (lumaWork.Set2D(mResizeYGroup, (lumaW + kResizeItemBytes - 1) / kResizeItemBytes,
                       (lumaH + kResizeItemRows - 1) / kResizeItemRows) != 0 ||
        chromaWork.Set2D(mResizeUVGroup, (2 * chromaW + kResizeItemBytes - 1) / kResizeItemBytes,
                         (chromaH + kResizeItemRows - 1) / kResizeItemRows) != 0) {
        QLOGE("Set2D failed!");
        return RC_Error;
    }

    bool imageFlushed = imageIbuf->flushCache != nullptr && imageIbuf->flushCache(imageIbuf);
    bool tableFlushed = tableIbuf->flushCache != nullptr && tableIbuf->flushCache(tableIbuf);
    if (!imageFlushed && !tableFlushed) {
        QLOGE("flushCache failed! bImageIbufFRet: %d.", imageFlushed);
        return RC_Error;
    }

    // Source pixels per output pixel as fixed point with 20 fractional bits, since 1048576 is 2 to
    // the power 20. Doubling 960 to 1920 gives 0.5 * 1048576 = 524288. The cast drops any
    // remaining fraction.
    const auto stepX = static_cast<int32_t>(static_cast<float>(srcWidth) * 1048576.0f / static_cast<float>(dstWidth));
    const auto stepY =
        static_cast<int32_t>(static_cast<float>(srcHeight) * 1048576.0f / static_cast<float>(dstHeight));
    // The narrowing loses nothing: the frame ends were checked against the int32_t maximum, and
    // the starts lie before them. The same bound covers the chroma offsets further down.
    const auto srcLead32 = static_cast<int32_t>(srcLead);
    const auto dstLead32 = static_cast<int32_t>(dstLead);
    {
        AlgoTimeScope kernelScope("NetPostProcessKernel");
        // A throw once the luma pass is queued (no memory) must not leave it running on the caller's frame
        // and on the table this call frees.
        struct FinishOnThrow {
            // This guard is declared after the table and the imported memory objects, so it is
            // destroyed before them: the queue is drained before the table returns to the pool.
            OpenCLHandle &cl;
            const int pending = std::uncaught_exceptions();
            ~FinishOnThrow()
            {
                if (std::uncaught_exceptions() > pending) cl.Finish();
            }
        } finishOnThrow{mOpencl};
        // The order must match the kernel's parameters: source, output and table, the two plane
        // offsets, then source and output geometry. Strides are in bytes.
        const ClKernelArg lumaArgs[16] = {
            ClKernelArg::Mem(imageClMem.get()),
            ClKernelArg::Mem(outClMem.get()),
            ClKernelArg::Mem(tableClMem.get()),
            ClKernelArg::Int(srcLead32),
            ClKernelArg::Int(dstLead32),
            ClKernelArg::Int(srcWidth),
            ClKernelArg::Int(srcHeight),
            ClKernelArg::Int(srcStride),
            ClKernelArg::Int(dstWidth),
            ClKernelArg::Int(dstHeight),
            ClKernelArg::Int(dstStride),
            ClKernelArg::Int(stepX),
            ClKernelArg::Int(stepY),
            ClKernelArg::Int(255),
            ClKernelArg::Int(dstWidth),
            ClKernelArg::Int(dstHeight),
        };
        if (mOpencl.Call(kResizeYName, lumaWork, lumaArgs, 16) != 0) {
            QLOGE("opencl call failed!");
            // Nothing of this call may still run once the error is out.
            mOpencl.Finish();
            return RC_Error;
        }
        // Chroma offsets are the plane starts counted from the buffer start. The sides are halved
        // but the strides are not, because a row of interleaved pairs is as long in bytes as a
        // luma row. The steps are reused, as halving both source and output keeps their ratio.
        const ClKernelArg chromaArgs[16] = {
            ClKernelArg::Mem(imageClMem.get()),
            ClKernelArg::Mem(outClMem.get()),
            ClKernelArg::Mem(tableClMem.get()),
            ClKernelArg::Int(static_cast<int32_t>(srcLead + srcUVOffset)),
            ClKernelArg::Int(static_cast<int32_t>(dstLead + dstUVOffset)),
            ClKernelArg::Int(srcWidth / 2),
            ClKernelArg::Int(srcHeight / 2),
            ClKernelArg::Int(srcStride),
            ClKernelArg::Int(dstWidth / 2),
            ClKernelArg::Int(dstHeight / 2),
            ClKernelArg::Int(dstStride),
            ClKernelArg::Int(stepX),
            ClKernelArg::Int(stepY),
            ClKernelArg::Int(255),
            ClKernelArg::Int(dstWidth / 2),
            ClKernelArg::Int(dstHeight / 2),
        };
        // Queued without waiting for luma: the two passes write separate parts of the output,
        // since the chroma offset was checked to lie behind the last luma row.
        if (mOpencl.Call(kResizeUVName, chromaWork, chromaArgs, 16) != 0) {
            QLOGE("opencl call failed!");
            // The luma pass may still be running on the caller's frame.
            mOpencl.Finish();
            return RC_Error;
        }
        // One wait covers both passes and must come before the cache invalidation and the release
        // of the table.
        if (mOpencl.Finish() != 0) {
            QLOGE("opencl finish failed!");
            return RC_Error;
        }
        kernelScope.Done();
    }
    // Has to follow the wait: lines the CPU loaded while the kernels were still writing would hold
    // old pixels. A failure here is returned as an error although the kernels have finished,
    // because the CPU might not see their output.
    if (outIbuf->invalidateCache == nullptr || !outIbuf->invalidateCache(outIbuf)) {
        QLOGE("finalDstIbuf invalidateCache failed!");
        return RC_Error;
    }
    scope.Done();
    return 0;
}

// Can be called repeatedly or without Init, where it just reports success. Process and LanzcosGPU
// use this context, so their calls must have returned first. The cached imports are dropped while
// the context still exists, then the handle is released.
int32_t QuelonGPURGB::Deinit()
{
    if (mHasInit) {
        QLOGI("QuelonGPURGB::Deinit");
        ClearContext(clMemCachePtr, mOpencl.context());
        mOpencl.Release();
    }
    mHasInit = false;
    return 0;
}

}  // namespace quelon
