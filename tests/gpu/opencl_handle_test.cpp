// OpenCLHandle: vendor choice, kernel file builds, typed kernel calls and work sizes on the host device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#include "campool/campool.h"
#include "gpu/cl_mem_cache.h"
#include "gpu/opencl_handle.h"
#include "gpu_test_util.h"
#include "util/cl_counts.h"
#include "util/log_capture.h"
#include "util/pool_check.h"
#include "util/no_gpu.h"

namespace quelon {
namespace {

using quelon_test::LogCapture;
using quelon_test::ScopedEnv;

// Runs the OpenCL wrapper through its whole life: initialise, build a kernel file, call a kernel,
// finish, release. Device behaviour is steered by environment variables held in scoped objects,
// which are set before the handle or the call they should affect. Results are judged from return
// codes, captured log lines, the count of pending events and the memory the kernels wrote. Buffers
// reach a kernel as pool blocks wrapped into memory objects through a cache, and that cache is
// cleared while the handle still has its context.
TEST(ClStatusName, StandardNamesAndGaps)
{
    const struct {
        cl_int status;
        const char *name;
    } cases[] = {
        {0, "CL_SUCCESS"},
        {-1, "CL_DEVICE_NOT_FOUND"},
        {-13, "CL_MISALIGNED_SUB_BUFFER_OFFSET"},
        {-14, "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST"},
        {-15, "unknow error code"},
        {-29, "unknow error code"},
        {-30, "CL_INVALID_VALUE"},
        {-54, "CL_INVALID_WORK_GROUP_SIZE"},
        {-64, "CL_INVALID_PROPERTY"},
        {-65, "unknow error code"},
        {1, "unknow error code"},
        {-1000, "unknow error code"},
    };
    for (const auto &c : cases) EXPECT_STREQ(ClStatusName(c.status), c.name) << c.status;
}

TEST(OpenCLHandleInit, VendorIsComparedWhole)
{
    QUELON_SKIP_WITHOUT_GPU();
    const struct {
        const char *vendor;
        int32_t rc;
        // The value -1 is a placeholder in the refused rows, where the vendor is not compared.
        int vendorId;
    } cases[] = {
        {"ARM", 0, OpenCLHandle::kVendorArm},
        {"QUALCOMM", 0, OpenCLHandle::kVendorQualcomm},
        {"ARMx", RC_NoImplementation, -1},
        {"qualcomm", RC_NoImplementation, -1},
        {"AR", RC_NoImplementation, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vendor);
        ScopedEnv vendor("QUELON_CL_VENDOR", c.vendor);
        // Set for both vendors on purpose. Qualcomm must take the 256 bytes over, while Arm must
        // report 0 and log one warning that the setting does not apply.
        ScopedEnv padding("QUELON_CL_QCOM_PADDING", "256");
        LogCapture log;
        OpenCLHandle cl;
        EXPECT_EQ(cl.Init(false), c.rc);
        if (c.rc == 0) {
            EXPECT_TRUE(cl.initialized());
            EXPECT_EQ(cl.vendor(), c.vendorId);
            EXPECT_NE(cl.context(), nullptr);
            EXPECT_TRUE(static_cast<bool>(cl.createClMem));
            if (c.vendorId == OpenCLHandle::kVendorQualcomm) {
                EXPECT_EQ(cl.padding(), 256u);
            } else {
                EXPECT_EQ(cl.padding(), 0u);
                // Priority 5 is Android's warning level; 6, used further down, is its error level.
                EXPECT_EQ(log.CountAt(5, "Currently, paddingBytes is just for Qualcomm Platform"), 1u);
            }
            // A second Init does nothing.
            cl_context ctx = cl.context();
            // The unchanged context pointer shows that the handle kept its objects and did not
            // create new ones over them.
            EXPECT_EQ(cl.Init(false), 0);
            EXPECT_EQ(cl.context(), ctx);
        } else {
            EXPECT_FALSE(cl.initialized());
            EXPECT_EQ(log.CountAt(6, std::string("not support vendorName = ") + c.vendor), 1u) << log.Dump();
        }
    }
}

TEST(OpenCLHandleInit, NoGpuDevice)
{
    ScopedEnv noGpu("QUELON_CL_NO_GPU", "1");
    LogCapture log;
    OpenCLHandle cl;
    EXPECT_EQ(cl.Init(false), RC_Error);
    EXPECT_TRUE(log.Contains("clGetDeviceIDs error = CL_DEVICE_NOT_FOUND")) << log.Dump();
    EXPECT_FALSE(cl.initialized());
    // The first error line tells a host what to set.
    const std::vector<quelon_test::LogLine> lines = log.lines();
    const auto first =
        std::find_if(lines.begin(), lines.end(), [](const quelon_test::LogLine &l) { return l.prio == 6; });
    // Stops the test before the iterator is dereferenced when no error line was logged.
    ASSERT_NE(first, lines.end()) << log.Dump();
    EXPECT_NE(first->msg.find("no ARM or QUALCOMM GPU"), std::string::npos) << log.Dump();
    EXPECT_NE(first->msg.find("OPENCL_LAYERS"), std::string::npos) << log.Dump();
}

// A run without a GPU by design must really have none, or the skips of the GPU tests would hide a device.
TEST(OpenCLHandleInit, NoGpuRunFindsNoGpu)
{
    // Runs only where the other GPU tests skip, the reverse of their condition.
    if (quelon_test::NoGpuReason() == nullptr) GTEST_SKIP() << "this run has a GPU";
    LogCapture log;
    OpenCLHandle cl;
    EXPECT_EQ(cl.Init(false), RC_Error);
    EXPECT_TRUE(log.Contains("clGetDeviceIDs error = CL_DEVICE_NOT_FOUND")) << log.Dump();
}

TEST(OpenCLHandleInit, ArmWithoutImportFunction)
{
    QUELON_SKIP_WITHOUT_GPU();
    // The vendor is fixed to Arm because the import function checked here belongs to that vendor's
    // path. The vendor itself is supported, so the failure must come from the missing function.
    ScopedEnv vendor("QUELON_CL_VENDOR", "ARM");
    ScopedEnv noImport("QUELON_CL_NO_IMPORT", "1");
    LogCapture log;
    OpenCLHandle cl;
    EXPECT_EQ(cl.Init(false), RC_Error);
    EXPECT_TRUE(log.Contains("clImportMemoryARM failed!")) << log.Dump();
}

TEST(OpenCLHandleInit, ReleaseThenInitAgain)
{
    QUELON_SKIP_WITHOUT_GPU();
    // Counts are compared with the state at the start, not with fixed numbers, so objects that
    // other tests left alive do not matter.
    QuelonClCounts before, built, released, rebuilt;
    ASSERT_TRUE(quelon_test::ReadClCounts(&before));
    OpenCLHandle cl;
    ASSERT_EQ(cl.Init(false), 0);
    ASSERT_EQ(cl.BuildCLFile(quelon_test::KernelDir() + "/Quelon_kernel.bin"), 0);
    ASSERT_TRUE(quelon_test::ReadClCounts(&built));
    EXPECT_EQ(built.programs, before.programs + 1);
    cl.Release();
    EXPECT_FALSE(cl.initialized());
    EXPECT_EQ(cl.context(), nullptr);
    ASSERT_TRUE(quelon_test::ReadClCounts(&released));
    // Release must give the program back, not merely forget it, or each cycle of Init and Release
    // would leak one.
    EXPECT_EQ(released.programs, before.programs);
    ASSERT_EQ(cl.Init(false), 0);
    // Built files were forgotten: the same path builds again, into a program of the new context.
    EXPECT_EQ(cl.BuildCLFile(quelon_test::KernelDir() + "/Quelon_kernel.bin"), 0);
    // Had the handle still remembered the path, BuildCLFile would have returned 0 without creating
    // a program, and this count would equal the one before the build.
    ASSERT_TRUE(quelon_test::ReadClCounts(&rebuilt));
    EXPECT_EQ(rebuilt.programs, before.programs + 1);
}

// Offers a handle that is initialised but has no kernel file built, plus a directory for the files
// a test writes.
class OpenCLHandleBuild : public ::testing::Test {
protected:
    void SetUp() override
    {
        QUELON_SKIP_WITHOUT_GPU();
        ASSERT_EQ(cl_.Init(false), 0);
        dir_ = quelon_test::MakeTempDir("gpu_build");
    }
    OpenCLHandle cl_;
    std::string dir_;
};

TEST_F(OpenCLHandleBuild, SourceAndBinaryBuild)
{
    // The same kernels are accepted in both forms; the file extension decides between building
    // from source and from binary.
    EXPECT_EQ(cl_.BuildCLFile(quelon_test::KernelDir() + "/Quelon_kernel.cl"), 0);
    EXPECT_EQ(cl_.BuildCLFile(quelon_test::KernelDir() + "/Quelon_kernel.bin"), 0);
}

TEST_F(OpenCLHandleBuild, SecondBuildOfSamePathOpensNothing)
{
    const std::string path = dir_ + "/once.cl";
    quelon_test::WriteFile(path, "__kernel void k(__global int *o) { o[0] = 1; }\n");
    ASSERT_EQ(cl_.BuildCLFile(path), 0);
    // With the file gone, a second attempt to read it would fail, so the success below can only
    // come from the remembered path. The log capture starts after the first build so that its
    // lines are not counted.
    std::filesystem::remove(path);
    LogCapture log;
    EXPECT_EQ(cl_.BuildCLFile(path), 0);
    EXPECT_TRUE(log.lines().empty()) << log.Dump();
}

TEST_F(OpenCLHandleBuild, Failures)
{
    // Three files that exist but cannot be used: one without any bytes, one that can be read but
    // is no program binary, and one with a syntax error in its source.
    quelon_test::WriteFile(dir_ + "/empty.bin", "");
    quelon_test::WriteFile(dir_ + "/junk.bin", std::string(64, 'x'));
    quelon_test::WriteFile(dir_ + "/broken.cl", "__kernel void k(__global int *o) { o[0] = ; }\n");
    // The rows follow the stages of a build: the path, the extension, opening, size, and finally
    // the driver. From the opening stage on, a second line tells whether the source or the binary
    // route failed.
    const struct {
        std::string path;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {"opencl file path is null"}},
        {dir_ + "/kernel.txt", {"invalid opencl file = " + dir_ + "/kernel.txt"}},
        {dir_ + "/missing.cl", {"failed to open file = " + dir_ + "/missing.cl", "failed to build opencl kernel from source"}},
        {dir_ + "/missing.bin", {"failed to open file = ", "failed to build opencl kernel from binary"}},
        {dir_ + "/empty.bin", {"failed to seek, pos = 0", "failed to build opencl kernel from binary"}},
        {dir_ + "/junk.bin", {"clCreateProgramWithBinary = CL_INVALID_BINARY", "failed to build opencl kernel from binary"}},
        {dir_ + "/broken.cl", {"clBuildProgram = CL_BUILD_PROGRAM_FAILURE", "error", "failed to build opencl kernel from source"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture log;
        EXPECT_EQ(cl_.BuildCLFile(c.path), RC_InvalidArgument);
        for (const auto &l : c.lines) EXPECT_TRUE(log.Contains(l)) << l << "\n" << log.Dump();
    }
    // The broken build logged its build log as its own line.
    {
        LogCapture log;
        cl_.BuildCLFile(dir_ + "/broken.cl");
        bool buildLog = false;
        // A bracketed prefix followed by a line break marks the entry that carries the compiler's
        // output.
        for (const auto &l : log.lines()) buildLog |= l.msg.find("] \n") != std::string::npos;
        EXPECT_TRUE(buildLog) << log.Dump();
    }
}

// A kernel that stores its scalar arguments, to see what Call hands over.
constexpr char kProbeSource[] =
    "__kernel void args_probe(__global int *out, int a, uint b, float c, short d, ushort e)\n"
    "{ if (get_global_id(0) == 0) { out[0] = a; out[1] = (int)b; out[2] = as_int(c); out[3] = d; out[4] = e; }\n"
    "  out[8 + get_global_id(0)] = 7; }\n"
    "__kernel void sampler_probe(__global int *out, sampler_t s) { out[0] = 1; }\n";

// Builds the probe kernels and wraps one zeroed pool block as their output buffer, so a test can
// read directly what a kernel stored.
class OpenCLHandleCall : public ::testing::Test {
protected:
    void SetUp() override
    {
        QUELON_SKIP_WITHOUT_GPU();
        ASSERT_EQ(cl_.Init(false), 0);
        const std::string dir = quelon_test::MakeTempDir("gpu_call");
        quelon_test::WriteFile(dir + "/probe.cl", kProbeSource);
        ASSERT_EQ(cl_.BuildCLFile(dir + "/probe.cl"), 0);
        out_ = campool::PoolBuffer(4096, "CallTest");
        ASSERT_TRUE(out_);
        // The kernels store nonzero values, so an entry that is still 0 proves that no work item
        // wrote it.
        std::memset(out_.data(), 0, out_.size());
        mem_ = GetSharedPtrClMem(&cache_, out_.ibuf(), cl_.context(), cl_.createClMem);
        ASSERT_TRUE(mem_);
        work_.workDim = 1;
        // Four work items: the first one stores the arguments in out[0] to out[4], and all four
        // mark out[8] to out[11] with 7. No local size is given.
        work_.globalSize = {4};
    }
    // The cache is cleared for this context before the members are destroyed, while cl_ still
    // holds it.
    void TearDown() override { ClearContext(&cache_, cl_.context()); }
    const int32_t *out() const { return reinterpret_cast<const int32_t *>(out_.data()); }

    // Members are destroyed from the last to the first, so mem_ goes before the pool block it
    // wraps, and both go before the handle. Keep this order when adding members.
    OpenCLHandle cl_;
    clMemCache cache_;
    campool::PoolBuffer out_;
    SharedClMem mem_;
    ClWorkSize work_;
};

TEST_F(OpenCLHandleCall, ScalarTypesPassTheirSizes)
{
    // The order follows the kernel's parameters: out, a, b, c, d, e. The entries for b and e start
    // as Int and Short, and their type codes are then replaced to exercise the other scalar codes.
    ClKernelArg args[6] = {ClKernelArg::Mem(mem_.get()), ClKernelArg::Int(-5), ClKernelArg::Int(77),
                           ClKernelArg::Float(1.5f), ClKernelArg::Short(-3), ClKernelArg::Short(65)};
    args[2].type = 4;  // 32-bit scalar
    args[5].type = 6;  // any other type: 16 bits
    ASSERT_EQ(cl_.Call("args_probe", work_, args, 6), 0);
    ASSERT_EQ(cl_.Finish(), 0);
    EXPECT_EQ(cl_.pendingEvents(), 0u);
    EXPECT_EQ(out()[0], -5);
    EXPECT_EQ(out()[1], 77);
    // The kernel stored the float's bits through as_int, so they are copied back into a float
    // rather than converted from the integer.
    float c = 0;
    std::memcpy(&c, &out()[2], 4);
    EXPECT_EQ(c, 1.5f);
    // The kernel widens the short to an int with its sign. An argument passed with the wrong width
    // or as unsigned would not come back as -3.
    EXPECT_EQ(out()[3], -3);
    EXPECT_EQ(out()[4], 65);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out()[8 + i], 7);
}

TEST_F(OpenCLHandleCall, WrongSizeIsRefusedByTheDevice)
{
    // A 4-byte integer for the short parameter.
    ClKernelArg args[6] = {ClKernelArg::Mem(mem_.get()), ClKernelArg::Int(1), ClKernelArg::Int(2),
                           ClKernelArg::Float(3.0f), ClKernelArg::Int(4), ClKernelArg::Short(5)};
    LogCapture log;
    EXPECT_EQ(cl_.Call("args_probe", work_, args, 6), RC_Error);
    EXPECT_TRUE(log.Contains("clSetKernelArg[4] error = CL_INVALID_ARG_SIZE")) << log.Dump();
    // The call failed while setting arguments, before the enqueue, so there is no event to wait
    // for.
    EXPECT_EQ(cl_.pendingEvents(), 0u);
}

TEST_F(OpenCLHandleCall, NullHandlesNeverEnqueue)
{
    // The scalars are all valid, which leaves the null memory object as the only reason for a
    // refusal.
    ClKernelArg args[6] = {ClKernelArg::Mem(nullptr), ClKernelArg::Int(1), ClKernelArg::Int(2),
                           ClKernelArg::Float(3.0f), ClKernelArg::Short(4), ClKernelArg::Short(5)};
    {
        LogCapture log;
        EXPECT_EQ(cl_.Call("args_probe", work_, args, 6), RC_InvalidArgument);
        EXPECT_TRUE(log.Contains("arg[0] memory object is nullptr")) << log.Dump();
    }
    // Here the memory object is valid and the null sampler comes second, so the check has to go
    // over every argument and not just the first.
    ClKernelArg sargs[2] = {ClKernelArg::Mem(mem_.get()), ClKernelArg::Sampler(nullptr)};
    {
        LogCapture log;
        EXPECT_EQ(cl_.Call("sampler_probe", work_, sargs, 2), RC_InvalidArgument);
        EXPECT_TRUE(log.Contains("]  arg[1] sampler is nullptr")) << log.Dump();
    }
    EXPECT_EQ(cl_.pendingEvents(), 0u);
    ASSERT_EQ(cl_.Finish(), 0);
    // Sixteen entries cover all places the two kernels could write: 0 to 4 and 8 to 11 for
    // args_probe, 0 for sampler_probe.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out()[i], 0) << i;
}

TEST_F(OpenCLHandleCall, BadCalls)
{
    ClKernelArg args[1] = {ClKernelArg::Mem(mem_.get())};
    {
        LogCapture log;
        // The array itself is valid; a count of 0 alone must be refused, and the log shows the
        // count.
        EXPECT_EQ(cl_.Call("args_probe", work_, args, 0), RC_Error);
        EXPECT_TRUE(log.Contains("name = args_probe, args = ")) << log.Dump();
        EXPECT_TRUE(log.Contains("argSize = 0")) << log.Dump();
    }
    {
        LogCapture log;
        EXPECT_EQ(cl_.Call("", work_, args, 1), RC_Error);
        EXPECT_EQ(cl_.Call("args_probe", work_, nullptr, 1), RC_Error);
        // An empty name and a null argument array are refused by the same early check, so its line
        // appears once for each call.
        EXPECT_EQ(log.Count("name = "), 2u);
    }
    {
        LogCapture log;
        EXPECT_EQ(cl_.Call("no_such_kernel", work_, args, 1), RC_Error);
        EXPECT_TRUE(log.Contains("clCreateKernel no_such_kernel, error = CL_INVALID_KERNEL_NAME")) << log.Dump();
    }
    {
        // The kernel name exists in cl_, but built programs belong to one handle. A new handle
        // without any build must fail at the program lookup, before it touches the memory object
        // of the other context.
        OpenCLHandle fresh;
        ASSERT_EQ(fresh.Init(false), 0);
        LogCapture log;
        EXPECT_EQ(fresh.Call("args_probe", work_, args, 1), RC_Error);
        EXPECT_TRUE(log.Contains("failed to find program for ")) << log.Dump();
    }
}

// Failures reported after the enqueue (the flush, or Finish's wait) come only once the kernel is done, so
// that the caller may free its buffers; the device profile holds every kernel back for 150 ms.
TEST_F(OpenCLHandleCall, FailuresAfterTheEnqueueWaitForTheKernel)
{
    // Outlives both inner blocks, so the kernel of either failure is held back. A return without
    // waiting would then find the old value in out[0].
    ScopedEnv delay("QUELON_CL_KERNEL_DELAY_MS", "150");
    ClKernelArg args[6] = {ClKernelArg::Mem(mem_.get()), ClKernelArg::Int(41), ClKernelArg::Int(2),
                           ClKernelArg::Float(3.0f), ClKernelArg::Short(4), ClKernelArg::Short(5)};
    {
        ScopedEnv fail("QUELON_CL_FAIL_FLUSH", "1");
        LogCapture log;
        EXPECT_EQ(cl_.Call("args_probe", work_, args, 6), RC_Error);
        // Read without a Finish in between: although Call reports an error, its kernel must
        // already have written 41.
        EXPECT_EQ(out()[0], 41) << "Call returned before its kernel ran";
        EXPECT_TRUE(log.Contains("clFlush erro = CL_OUT_OF_RESOURCES")) << log.Dump();
    }
    // The kernel was enqueued before the flush failed, so its event stays on record until a Finish
    // succeeds.
    EXPECT_EQ(cl_.pendingEvents(), 1u);
    // A new value keeps the second kernel's result apart from the 41 left by the first one.
    args[1] = ClKernelArg::Int(42);
    ASSERT_EQ(cl_.Call("args_probe", work_, args, 6), 0);
    {
        ScopedEnv fail("QUELON_CL_FAIL_FINISH", "1");
        LogCapture log;
        // Only the wait is made to fail here; the enqueue above ran without an injected fault and
        // returned 0.
        EXPECT_EQ(cl_.Finish(), RC_Error);
        EXPECT_EQ(out()[0], 42) << "Finish failed before the kernel ran";
        EXPECT_TRUE(log.Contains("clFinish = CL_OUT_OF_RESOURCES")) << log.Dump();
    }
    EXPECT_EQ(cl_.pendingEvents(), 2u) << "a failed Finish keeps the events";
    // The setting has ended, so a repeated Finish succeeds and drops both events. A failed Finish
    // can therefore be retried.
    EXPECT_EQ(cl_.Finish(), 0);
    EXPECT_EQ(cl_.pendingEvents(), 0u);
}

TEST(OpenCLHandleProfiling, CallWaitsAndLogsTimes)
{
    QUELON_SKIP_WITHOUT_GPU();
    OpenCLHandle cl;
    // The argument true turns profiling on, while the other tests pass false.
    ASSERT_EQ(cl.Init(true), 0);
    const std::string dir = quelon_test::MakeTempDir("gpu_prof");
    quelon_test::WriteFile(dir + "/probe.cl", kProbeSource);
    ASSERT_EQ(cl.BuildCLFile(dir + "/probe.cl"), 0);
    campool::PoolBuffer out(4096, "ProfTest");
    clMemCache cache;
    SharedClMem mem = GetSharedPtrClMem(&cache, out.ibuf(), cl.context(), cl.createClMem);
    ASSERT_TRUE(mem);
    ClWorkSize work;
    work.workDim = 1;
    work.globalSize = {1};
    ClKernelArg args[6] = {ClKernelArg::Mem(mem.get()), ClKernelArg::Int(9), ClKernelArg::Int(2),
                           ClKernelArg::Float(3.0f), ClKernelArg::Short(4), ClKernelArg::Short(5)};
    // Capturing starts after Init and the build, so the count below covers only lines of this one
    // Call.
    LogCapture log;
    ASSERT_EQ(cl.Call("args_probe", work, args, 6), 0);
    // Profiling mode waits inside Call: the result is there without Finish.
    EXPECT_EQ(reinterpret_cast<const int32_t *>(out.data())[0], 9);
    // One line for one call, at Android's info level 4.
    EXPECT_EQ(log.CountAt(4, "kernel args_probe, submit time = "), 1u) << log.Dump();
    EXPECT_TRUE(log.Contains(" ms,  wait time = ")) << log.Dump();
    EXPECT_EQ(cl.Finish(), 0);
    // Done by hand here, since this test has no fixture to clear the cache before the handle goes
    // out of scope.
    ClearContext(&cache, cl.context());
}

TEST(OpenCLHandlePrintf, CallbackLogsTheGivenLength)
{
    LogCapture log;
    // The length is shorter than the text, so the callback must go by the length and not by the
    // terminating zero: 5 characters of "hello device" are "hello".
    OpenCLHandle::PrintfCallback("hello device", 5, 0, nullptr);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].prio, 4);
    const std::string msg = log.lines()[0].msg;
    EXPECT_NE(msg.find("PrintfCallback"), std::string::npos) << msg;
    // The last 6 characters are the line break and the 5 given ones, which also shows that nothing
    // follows them.
    EXPECT_EQ(msg.substr(msg.size() - 6), "\nhello") << msg;
}

TEST(OpenCLHandleWorkSize, LocalSizesFromDivisors)
{
    QUELON_SKIP_WITHOUT_GPU();
    // Fixes the limit, so the expected values below do not depend on the device that runs the
    // test.
    ScopedEnv cap("QUELON_CL_MAX_ITEM_SIZE", "1024");
    OpenCLHandle cl;
    ASSERT_EQ(cl.Init(false), 0);
    const struct {
        size_t n;
        size_t local;
    } cases[] = {{1080, 540}, {0, 1}, {1, 1}, {7, 7}, {1024, 1024}, {2048, 1024}, {4000, 1000}, {1031, 1}};
    for (const auto &c : cases) {
        std::vector<size_t> l = cl.GetMaxLocalWorkSizes(c.n);
        // One entry for each of the three dimensions, all computed from the same n.
        ASSERT_EQ(l.size(), 3u) << c.n;
        for (size_t v : l) EXPECT_EQ(v, c.local) << c.n;
    }
}

// Whole groups over the items: the global size is rounded up, never the group shrunk to fit the size.
TEST(OpenCLHandleWorkSize, FixedGroupsRoundTheGlobalSizeUp)
{
    const struct {
        ClGroupShape group;
        size_t width, height;
        std::vector<size_t> global;
    } cases[] = {
        {{8, 8}, 1080, 4, {1080, 8}},
        {{8, 8}, 1202, 601, {1208, 608}},
        {{8, 8}, 1, 1, {8, 8}},
        {{16, 4}, 64, 4, {64, 4}},
        {{1, 1}, 7, 3, {7, 3}},
    };
    for (const auto &c : cases) {
        ClWorkSize w;
        // Each side is rounded up separately: 1202 becomes 151 * 8 = 1208 and 601 becomes 76 * 8 =
        // 608. A kernel run this way gets items beyond the real size and has to ignore them
        // itself.
        ASSERT_EQ(w.Set2D(c.group, c.width, c.height), 0) << c.width << "x" << c.height;
        EXPECT_EQ(w.workDim, 2u);
        EXPECT_EQ(w.globalSize, c.global) << c.width << "x" << c.height;
        EXPECT_EQ(w.localSize, (std::vector<size_t>{c.group.x, c.group.y}));
        EXPECT_TRUE(w.globalOffset.empty());
    }
    ClWorkSize w;
    EXPECT_EQ(w.Set2D({0, 8}, 10, 10), RC_InvalidArgument);
    EXPECT_EQ(w.Set2D({8, 8}, 0, 10), RC_InvalidArgument);
    // Rounding SIZE_MAX - 3 up to a multiple of 8 would wrap around to a tiny size, so it has to
    // be refused. The two calls before it cover a zero group side, which would mean a division by
    // zero, and a zero width.
    EXPECT_EQ(w.Set2D({8, 8}, SIZE_MAX - 3, 10), RC_InvalidArgument);
}

// The wanted shape shrinks to the device's limits, as a phone GPU with 256 items a group needs.
TEST(OpenCLHandleWorkSize, GroupShapeFitsTheLimits)
{
    QUELON_SKIP_WITHOUT_GPU();
    const std::string dir = quelon_test::MakeTempDir("gpu_shape");
    quelon_test::WriteFile(dir + "/shape.cl", "__kernel void k(__global int *o) { o[get_global_id(0)] = 1; }\n");
    const struct {
        // A null cap unsets the variable for that row, so a value from the surrounding environment
        // cannot leak in.
        const char *itemCap, *groupCap;
        size_t wantX, wantY, x, y;
    } cases[] = {
        {nullptr, nullptr, 8, 8, 8, 8},
        {nullptr, "256", 32, 32, 16, 16},
        {nullptr, "32", 8, 8, 8, 4},
        {nullptr, "384", 64, 8, 32, 8},
        {"4", nullptr, 8, 8, 4, 4},
        {"1", nullptr, 8, 8, 1, 1},
        {nullptr, "1", 8, 8, 1, 1},
        {nullptr, nullptr, 0, 0, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.itemCap ? c.itemCap : "-") << " " << (c.groupCap ? c.groupCap : "-")
                                          << " " << c.wantX << "x" << c.wantY);
        ScopedEnv items("QUELON_CL_MAX_ITEM_SIZE", c.itemCap);
        ScopedEnv groups("QUELON_CL_MAX_GROUP_SIZE", c.groupCap);
        // A new handle for every row, created after the caps are set, so no limits or kernels
        // carry over from the row before.
        OpenCLHandle cl;
        ASSERT_EQ(cl.Init(false), 0);
        ASSERT_EQ(cl.BuildCLFile(dir + "/shape.cl"), 0);
        ClGroupShape shape;
        ASSERT_EQ(cl.GroupShape("k", c.wantX, c.wantY, &shape), 0);
        EXPECT_EQ(shape.x, c.x);
        EXPECT_EQ(shape.y, c.y);
    }
    OpenCLHandle cl;
    ASSERT_EQ(cl.Init(false), 0);
    ClGroupShape shape;
    LogCapture log;
    // No file has been built on this handle yet, so the lookup has no program to search. After the
    // build the same code comes back for a name that the program does not contain.
    EXPECT_EQ(cl.GroupShape("k", 8, 8, &shape), RC_Error);
    ASSERT_EQ(cl.BuildCLFile(dir + "/shape.cl"), 0);
    EXPECT_EQ(cl.GroupShape("missing", 8, 8, &shape), RC_Error);
    EXPECT_TRUE(log.Contains("clCreateKernel missing, error = CL_INVALID_KERNEL_NAME")) << log.Dump();
}

// A launch larger than the capped limits fails as on the device itself.
TEST(OpenCLHandleWorkSize, ProfileRefusesGroupsOverItsCaps)
{
    QUELON_SKIP_WITHOUT_GPU();
    ScopedEnv groups("QUELON_CL_MAX_GROUP_SIZE", "256");
    const std::string dir = quelon_test::MakeTempDir("gpu_cap");
    quelon_test::WriteFile(dir + "/cap.cl", "__kernel void k(__global int *o) { o[get_global_id(0)] = 1; }\n");
    OpenCLHandle cl;
    ASSERT_EQ(cl.Init(false), 0);
    ASSERT_EQ(cl.BuildCLFile(dir + "/cap.cl"), 0);
    // One int for each of the 1208 items of the later, larger launch, which writes at its global
    // id.
    campool::PoolBuffer out(4 * 1208, "CapTest");
    clMemCache cache;
    SharedClMem mem = GetSharedPtrClMem(&cache, out.ibuf(), cl.context(), cl.createClMem);
    ASSERT_TRUE(mem);
    ClKernelArg arg = ClKernelArg::Mem(mem.get());
    ClWorkSize work;
    work.workDim = 1;
    work.globalSize = {1202};
    // 1202 is exactly 2 * 601, so the sizes divide evenly. Only the cap of 256 items in a group
    // can be the reason for the refusal.
    work.localSize = {601};  // the largest divisor of a 1202 wide face
    LogCapture log;
    EXPECT_EQ(cl.Call("k", work, &arg, 1), RC_Error);
    EXPECT_TRUE(log.Contains("clEnqueueNDRangeKernel error = CL_INVALID_WORK_GROUP_SIZE")) << log.Dump();
    // The same width rounded up to whole groups of 8, 151 of them, is accepted on the same handle,
    // so the failed launch left it usable.
    work.globalSize = {1208};
    work.localSize = {8};
    EXPECT_EQ(cl.Call("k", work, &arg, 1), 0);
    // The launch must be over before the cache is cleared and the buffer goes out of scope.
    EXPECT_EQ(cl.Finish(), 0);
    ClearContext(&cache, cl.context());
}

}  // namespace
}  // namespace quelon
