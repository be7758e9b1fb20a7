// quelon-clc: compiles OpenCL C source into the program binary of the first GPU device, as the library loads it.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Builds one OpenCL source file for the first GPU found on any platform and saves the resulting
// device binary. main goes from arguments to source, device, context, program and output file; a
// failure prints a message and leads to a nonzero exit. Exit code 2 stands for the usage text,
// --help included, and 1 for failures after the arguments were accepted.
int Usage()
{
    std::fprintf(stderr,
                 "usage: quelon-clc [--options TEXT] INPUT.cl OUTPUT.bin\n"
                 "Builds INPUT.cl for the first GPU device (default options \"-cl-fast-relaxed-math\")\n"
                 "and writes the device binary to OUTPUT.bin.\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string options = "-cl-fast-relaxed-math";
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        // The bound keeps ++i inside argv; a trailing --options without text is taken as a file
        // name. The given text replaces the default options instead of adding to them, and the
        // last one wins.
        if (std::strcmp(argv[i], "--options") == 0 && i + 1 < argc) {
            options = argv[++i];
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            return Usage();
        } else {
            files.emplace_back(argv[i]);
        }
    }
    if (files.size() != 2) return Usage();

    std::ifstream in(files[0], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "quelon-clc: cannot open %s\n", files[0].c_str());
        return 1;
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    cl_uint numPlatforms = 0;
    if (clGetPlatformIDs(0, nullptr, &numPlatforms) != CL_SUCCESS || numPlatforms == 0) {
        std::fprintf(stderr, "quelon-clc: no OpenCL platform\n");
        return 1;
    }
    std::vector<cl_platform_id> platforms(numPlatforms);
    clGetPlatformIDs(numPlatforms, platforms.data(), nullptr);
    cl_device_id device = nullptr;
    for (cl_platform_id p : platforms) {
        if (clGetDeviceIDs(p, CL_DEVICE_TYPE_GPU, 1, &device, nullptr) == CL_SUCCESS && device != nullptr) break;
        // A failed query must not leave a handle behind, as the test after the loop relies on null
        // meaning no GPU.
        device = nullptr;
    }
    if (device == nullptr) {
        std::fprintf(stderr, "quelon-clc: no GPU device (on a host, run with the device profile in OPENCL_LAYERS)\n");
        return 1;
    }

    cl_int status = CL_SUCCESS;
    cl_context context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &status);
    if (context == nullptr) {
        std::fprintf(stderr, "quelon-clc: clCreateContext failed (%d)\n", status);
        return 1;
    }
    const char *text = source.c_str();
    // Null lengths mean the text is read up to its terminating zero, so a zero byte inside the
    // source would end it early.
    cl_program program = clCreateProgramWithSource(context, 1, &text, nullptr, &status);
    // Stays 1 through every failing branch, which lets them all fall through to the releases at
    // the end.
    int rc = 1;
    if (program == nullptr) {
        std::fprintf(stderr, "quelon-clc: clCreateProgramWithSource failed (%d)\n", status);
    } else if ((status = clBuildProgram(program, 1, &device, options.c_str(), nullptr, nullptr)) != CL_SUCCESS) {
        size_t logSize = 0;
        clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &logSize);
        // One byte more than the log keeps the text terminated, and gives an empty string when the
        // log size is 0.
        std::string log(logSize + 1, '\0');
        clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, logSize, &log[0], nullptr);
        std::fprintf(stderr, "quelon-clc: %s: build failed (%d)\n%s\n", files[0].c_str(), status, log.c_str());
    } else {
        size_t binSize = 0;
        // The program has a single device, so the array of sizes is one size_t and the array of
        // binaries below is one pointer.
        clGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, sizeof(binSize), &binSize, nullptr);
        std::vector<unsigned char> binary(binSize);
        unsigned char *ptr = binary.data();
        // The size passed is that of the pointer array, not of the binary; the bytes go to the
        // buffer that ptr addresses.
        status = clGetProgramInfo(program, CL_PROGRAM_BINARIES, sizeof(ptr), &ptr, nullptr);
        if (status != CL_SUCCESS || binSize == 0) {
            std::fprintf(stderr, "quelon-clc: no program binary (%d)\n", status);
        } else {
            std::ofstream out(files[1], std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char *>(binary.data()), static_cast<std::streamsize>(binary.size()));
            // Closing flushes the buffered bytes, so a write that fails only then still shows in
            // the check below.
            out.close();
            if (!out) {
                std::fprintf(stderr, "quelon-clc: cannot write %s\n", files[1].c_str());
            } else {
                rc = 0;
            }
        }
    }
    if (program != nullptr) clReleaseProgram(program);
    clReleaseContext(context);
    return rc;
}
