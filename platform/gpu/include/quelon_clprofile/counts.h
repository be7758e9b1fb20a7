/* Counters of the host device profile, read by tests through the OpenCL extension-function lookup. */
#ifndef QUELON_CLPROFILE_COUNTS_H
#define QUELON_CLPROFILE_COUNTS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Objects the application created (or imported) and has not released yet, by kind, then what the process
   had the host OpenCL compile: program builds (clBuildProgram, clCompileProgram, clLinkProgram) and work-group
   functions, one for each kernel launched in a work-group shape it had not been launched in (local size, or
   the global size where the runtime picks the local one, zero offset or not, every grid side below 65536 or
   not: the host OpenCL compiles a kernel per such shape, unless the program binary carries it). New counters
   go at the end; `size` is the byte size of the record the caller passes, so old callers keep working. */
typedef struct QuelonClCounts {
    unsigned long size;
    long contexts;
    long queues;
    long mems;
    long programs;
    long kernels;
    long events;
    long samplers;
    long programBuilds;
    long workGroupBuilds;
} QuelonClCounts;

/* Name to pass to clGetExtensionFunctionAddressForPlatform (any platform) for a QuelonClCountsFn. */
#define QUELON_CL_COUNTS_FUNCTION "clGetHostCountsQUELON"
typedef void (*QuelonClCountsFn)(QuelonClCounts *counts);

#ifdef __cplusplus
}
#endif

#endif
