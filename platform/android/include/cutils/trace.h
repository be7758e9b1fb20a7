/* Host stand-in of the phone's trace markers. */
#ifndef QUELON_HOST_CUTILS_TRACE_H
#define QUELON_HOST_CUTILS_TRACE_H

#include <stdint.h>

/* Code that reads the tag mask depends on atrace_setup having run, since that call fills the mask
   before it raises the ready flag. */
#define ATRACE_TAG_CAMERA (1 << 10)

#ifdef __cplusplus
#include <atomic>
extern "C" {
extern std::atomic<bool> atrace_is_ready;
#else
#include <stdatomic.h>
extern atomic_bool atrace_is_ready;
#endif

extern uint64_t atrace_enabled_tags;

void atrace_setup(void);
void atrace_begin_body(const char *name);
void atrace_end_body(void);

#ifdef __cplusplus
}
#endif

#endif
