/* The pool: a memfd mapped once; blocks are 4096-aligned ranges of it, each with its camera buffer. */
#define _GNU_SOURCE
#include "memfd_pool.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

enum { kAlign = 4096 };

/* One block. The camera buffer comes first, so that a slot function finds its block from `self`. */
typedef struct Block {
    vxa_ibuf ibuf;
    size_t offset;
    size_t size;
    uint32_t id;
    struct Block *next;
} Block;

static struct {
    pthread_mutex_t lock;
    int fd;
    unsigned char *base;
    size_t capacity;
    Block *blocks; /* live blocks, by offset */
    size_t live;
    uint32_t nextId;
} g_pool = {PTHREAD_MUTEX_INITIALIZER, -1, NULL, 0, NULL, 0, 0};

static Block *BlockOf(vxa_ibuf *self) { return (Block *)self; }

/* The contract: getAddr - getOffset is the start of the pool's mapping, getPoolSize its size, getShareFD its
 * descriptor, the same for every block. */
static void *SlotGetAddr(vxa_ibuf *self) { return g_pool.base + BlockOf(self)->offset; }
/* A host has no device addresses; the library only logs them. */
static uint32_t SlotGetIOVA(vxa_ibuf *self) { (void)self; return 0; }
static uint32_t SlotGetSize(vxa_ibuf *self) { return (uint32_t)BlockOf(self)->size; }
static int32_t SlotGetShareFD(vxa_ibuf *self) { (void)self; return g_pool.fd; }
/* A shared mapping of a memfd is coherent with the host's CPU device: nothing to flush. */
static bool SlotInvalidateCache(vxa_ibuf *self) { (void)self; return true; }
static bool SlotFlushCache(vxa_ibuf *self) { (void)self; return true; }
static void *SlotGetGraphicBuf(vxa_ibuf *self) { (void)self; return NULL; }
static uint32_t SlotGetOffset(vxa_ibuf *self) { return (uint32_t)BlockOf(self)->offset; }
static uint32_t SlotGetPoolSize(vxa_ibuf *self) { (void)self; return (uint32_t)g_pool.capacity; }
static uint32_t SlotGetBufId(vxa_ibuf *self) { return BlockOf(self)->id; }
static uint64_t SlotGetDevIOVA(vxa_ibuf *self, uint32_t device)
{
    (void)self;
    (void)device;
    return 0;
}

/* First fit: the lowest gap between live blocks that holds the rounded size. */
static void *PoolMalloc(size_t size, const char *tag, malloc_param_v1 *param)
{
    (void)tag;
    (void)param;
    if (size == 0 || size > UINT32_MAX - kAlign) return NULL;
    const size_t rounded = (size + kAlign - 1) / kAlign * kAlign;
    Block *b = calloc(1, sizeof(*b));
    if (b == NULL) return NULL;
    pthread_mutex_lock(&g_pool.lock);
    Block **link = &g_pool.blocks;
    size_t end = 0;
    while (*link != NULL && (*link)->offset - end < rounded) {
        end = (*link)->offset + (*link)->size;
        link = &(*link)->next;
    }
    if (g_pool.base == NULL || (*link == NULL && g_pool.capacity - end < rounded)) {
        pthread_mutex_unlock(&g_pool.lock);
        free(b);
        return NULL;
    }
    b->ibuf = (vxa_ibuf){SlotGetAddr, SlotGetIOVA,   SlotGetSize,     SlotGetShareFD, SlotInvalidateCache,
                         SlotFlushCache, SlotGetGraphicBuf, NULL, NULL, SlotGetOffset, SlotGetPoolSize,
                         SlotGetBufId, SlotGetDevIOVA};
    b->offset = end;
    b->size = rounded;
    b->id = ++g_pool.nextId;
    b->next = *link;
    *link = b;
    g_pool.live++;
    pthread_mutex_unlock(&g_pool.lock);
    return g_pool.base + b->offset;
}

static void PoolFree(void *addr, const char *tag, malloc_param_v1 *param)
{
    (void)param;
    if (addr == NULL) return;
    pthread_mutex_lock(&g_pool.lock);
    Block **link = &g_pool.blocks;
    while (*link != NULL && g_pool.base + (*link)->offset != (unsigned char *)addr) link = &(*link)->next;
    Block *b = *link;
    if (b != NULL) {
        *link = b->next;
        g_pool.live--;
    }
    pthread_mutex_unlock(&g_pool.lock);
    if (b == NULL) {
        fprintf(stderr, "memfd_pool: free of %p (%s), which is no block\n", addr, tag != NULL ? tag : "");
        return;
    }
    free(b);
}

/* Any address inside a live block answers that block's camera buffer. */
static vxa_ibuf *PoolGetIbuf(void *addr)
{
    const unsigned char *p = addr;
    vxa_ibuf *found = NULL;
    pthread_mutex_lock(&g_pool.lock);
    if (g_pool.base != NULL && p >= g_pool.base && p < g_pool.base + g_pool.capacity) {
        const size_t off = (size_t)(p - g_pool.base);
        for (Block *b = g_pool.blocks; b != NULL && b->offset <= off; b = b->next) {
            if (off < b->offset + b->size) {
                found = &b->ibuf;
                break;
            }
        }
    }
    pthread_mutex_unlock(&g_pool.lock);
    return found;
}

static vxa_algo_mem_allocator_t g_allocator = {PoolMalloc, PoolFree, PoolGetIbuf};

int memfd_pool_open(size_t capacity)
{
    if (capacity == 0 || capacity > UINT32_MAX / kAlign * kAlign) {
        errno = EINVAL;
        return -1;
    }
    capacity = capacity / kAlign * kAlign;
    const int fd = memfd_create("quelon-example-pool", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (ftruncate(fd, (off_t)capacity) != 0) {
        close(fd);
        return -1;
    }
    void *base = mmap(NULL, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        close(fd);
        return -1;
    }
    pthread_mutex_lock(&g_pool.lock);
    g_pool.fd = fd;
    g_pool.base = base;
    g_pool.capacity = capacity;
    pthread_mutex_unlock(&g_pool.lock);
    return 0;
}

vxa_algo_mem_allocator_t *memfd_pool_allocator(void) { return &g_allocator; }

size_t memfd_pool_live_blocks(void)
{
    pthread_mutex_lock(&g_pool.lock);
    const size_t live = g_pool.live;
    pthread_mutex_unlock(&g_pool.lock);
    return live;
}

void memfd_pool_close(void)
{
    pthread_mutex_lock(&g_pool.lock);
    while (g_pool.blocks != NULL) {
        Block *b = g_pool.blocks;
        g_pool.blocks = b->next;
        free(b);
    }
    g_pool.live = 0;
    if (g_pool.base != NULL) munmap(g_pool.base, g_pool.capacity);
    if (g_pool.fd >= 0) close(g_pool.fd);
    g_pool.base = NULL;
    g_pool.fd = -1;
    g_pool.capacity = 0;
    pthread_mutex_unlock(&g_pool.lock);
}
