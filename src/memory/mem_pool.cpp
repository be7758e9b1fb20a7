// The log line of a pool request that was refused before it reached the pool.
#include "memory/mem_pool.h"

#include "diag/log.h"

namespace quelon {

void LogMemPoolRejected(size_t size, const malloc_param_v1 *param, const vxa_algo_mem_allocator_t *allocator,
                        const char *tag)
{
    QLOG_AS(kLogError, "MakeMemPoolUniquePtr", "size = %zu, param = %p, allocator = %p, tag = %s", size,
            static_cast<const void *>(param), static_cast<const void *>(allocator), tag != nullptr ? tag : "(null)");
}

}  // namespace quelon
