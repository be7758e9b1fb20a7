/* A camera-style memory pool for libquelon on a Linux host: one memfd, mapped once, blocks carved from it.
 * It is the worked example of the buffer contract in quelon/quelon.h. */
#ifndef QUELON_EXAMPLE_MEMFD_POOL_H
#define QUELON_EXAMPLE_MEMFD_POOL_H

#include <stddef.h>

#include <quelon/quelon.h>

/* Makes the process's pool of `capacity` bytes (below 4 GiB: the camera buffer reports 32-bit sizes). Pages
 * cost memory only once written. 0 on success, -1 with errno set. */
int memfd_pool_open(size_t capacity);

/* The allocator table to hand to the library (QuelonParam.allocator): malloc, free, get_ibuf over the pool.
 * Thread-safe. */
vxa_algo_mem_allocator_t *memfd_pool_allocator(void);

/* Blocks handed out and not given back. */
size_t memfd_pool_live_blocks(void);

/* Unmaps and closes the pool: only after every handle that used it was destroyed and every block freed (the
 * library keeps its GPU import of the pool by descriptor while a handle lives). */
void memfd_pool_close(void);

#endif
