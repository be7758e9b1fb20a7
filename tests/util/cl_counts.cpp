// Reading the host device profile's counts of live OpenCL objects.
#include "util/cl_counts.h"

// Asks the first OpenCL platform for an extension function that fills a struct of object counts,
// and offers a text form and an all-zero test of the result. A struct that was only reset passes
// that test too, so the return value of ReadClCounts has to be checked before NoLiveClObjects
// means anything.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

namespace quelon_test {

bool ReadClCounts(QuelonClCounts *counts)
{
    *counts = QuelonClCounts{};
    counts->size = sizeof(*counts);
    cl_platform_id platform = nullptr;
    cl_uint n = 0;
    if (clGetPlatformIDs(1, &platform, &n) != CL_SUCCESS || n == 0) return false;
    auto fn = reinterpret_cast<QuelonClCountsFn>(
        clGetExtensionFunctionAddressForPlatform(platform, QUELON_CL_COUNTS_FUNCTION));
    if (fn == nullptr) return false;
    fn(counts);
    return true;
}

std::string ClCountsText(const QuelonClCounts &c)
{
    return "contexts=" + std::to_string(c.contexts) + " queues=" + std::to_string(c.queues) +
           " mems=" + std::to_string(c.mems) + " programs=" + std::to_string(c.programs) +
           " kernels=" + std::to_string(c.kernels) + " events=" + std::to_string(c.events) +
           " samplers=" + std::to_string(c.samplers) + " programBuilds=" + std::to_string(c.programBuilds) +
           " workGroupBuilds=" + std::to_string(c.workGroupBuilds);
}

bool NoLiveClObjects(const QuelonClCounts &c)
{
    // programBuilds and workGroupBuilds take no part: with programBuilds=3 and the seven object
    // counts at 0 the result is still true.
    return c.contexts == 0 && c.queues == 0 && c.mems == 0 && c.programs == 0 && c.kernels == 0 && c.events == 0 &&
           c.samplers == 0;
}

}  // namespace quelon_test
