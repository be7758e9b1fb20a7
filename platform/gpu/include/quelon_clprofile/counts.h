/* Counters of the host device profile, read by tests through the OpenCL extension-function lookup. */
#ifndef QUELON_CLPROFILE_COUNTS_H
#define QUELON_CLPROFILE_COUNTS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Objects the application created (or imported) and has not released yet, by kind. New counters go at
   the end; `size` is the byte size of the record the caller passes, so old callers keep working. */
typedef struct QuelonClCounts {
    unsigned long size;
    long contexts;
    long queues;
    long mems;
    long programs;
    long kernels;
    long events;
    long samplers;
} QuelonClCounts;

/* Name to pass to clGetExtensionFunctionAddressForPlatform (any platform) for a QuelonClCountsFn. */
#define QUELON_CL_COUNTS_FUNCTION "clGetHostCountsQUELON"
typedef void (*QuelonClCountsFn)(QuelonClCounts *counts);

#ifdef __cplusplus
}
#endif

#endif
