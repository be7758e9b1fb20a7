// Process-wide camera pool: memfd chunks mapped once, page-aligned blocks carved best-fit, one camera buffer each.
#include "campool/campool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace campool {

namespace {

constexpr size_t kAlign = 4096;
constexpr size_t kChunkBytes = size_t{64} << 20;
// Requests above this get a memfd of their own, so a big frame does not strand a shared chunk.
constexpr size_t kOwnChunkAbove = kChunkBytes / 2;
// Pages that empty chunks may keep before they are given back.
constexpr size_t kRetainIdleBytes = size_t{256} << 20;
// getSize, getOffset and getPoolSize are 32-bit; nothing larger can be described.
constexpr size_t kMaxBlock = size_t{0xFFFFFFFFu} & ~(kAlign - 1);

size_t RoundUp(size_t v, size_t a)
{
    return (v + a - 1) / a * a;
}

// Fills a new or reused block with a pattern of its own (never zeros), as a camera pool holds whatever
// its last user left: a read of bytes nobody wrote then changes results instead of reading zeros.
void Scribble(uint8_t *p, size_t bytes, uint64_t seed)
{
    uint64_t z = seed * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    z |= 0x0101010101010101ull;  // no zero byte
    size_t i = 0;
    for (; i + sizeof(z) <= bytes; i += sizeof(z)) std::memcpy(p + i, &z, sizeof(z));
    for (size_t k = 0; i < bytes; ++i, ++k) p[i] = static_cast<uint8_t>(z >> (8 * k));
}

// One memfd and its single mapping; kept until the process ends so its fd and base stay valid for
// anyone caching them by share fd (the GPU buffer cache does).
struct Chunk {
    int fd = -1;
    uint8_t *base = nullptr;
    size_t size = 0;
    uint64_t devBase = 0;               // fake device address of byte 0
    bool own = false;                   // made for one large request
    size_t used = 0;                    // bytes of live blocks, rounded
    bool dirty = false;                 // in use since it last became empty
    bool resident = false;              // may hold pages (not trimmed since last use)
    std::map<size_t, size_t> freeList;  // offset -> length, coalesced
};

struct IBuf;

struct Block {
    Chunk *chunk = nullptr;
    size_t offset = 0;
    size_t size = 0;     // as requested
    size_t rounded = 0;  // as carved
    const char *tag = nullptr;
    malloc_param_v1 *param = nullptr;
    std::unique_ptr<IBuf> ibuf;
};

// The camera buffer of a block: the slot table first, so a vxa_ibuf pointer is also an IBuf pointer.
struct IBuf {
    vxa_ibuf table;
    uint8_t *addr;
    uint32_t size;
    int32_t fd;
    uint32_t offset;
    uint32_t poolSize;
    uint32_t bufId;
    uint64_t devAddr;
    mutable std::atomic<uint32_t> flushes{0};
    mutable std::atomic<uint32_t> invalidates{0};
};
static_assert(offsetof(IBuf, table) == 0, "the slot table must open the object");

std::atomic<size_t> gFlushCalls{0};
std::atomic<size_t> gInvalidateCalls{0};

const IBuf *AsIBuf(vxa_ibuf *self)
{
    return reinterpret_cast<const IBuf *>(self);
}

void *SlotGetAddr(vxa_ibuf *self) { return AsIBuf(self)->addr; }
uint32_t SlotGetIOVA(vxa_ibuf *self) { return static_cast<uint32_t>(AsIBuf(self)->devAddr); }
uint32_t SlotGetSize(vxa_ibuf *self) { return AsIBuf(self)->size; }
int32_t SlotGetShareFD(vxa_ibuf *self) { return AsIBuf(self)->fd; }
bool SlotInvalidate(vxa_ibuf *self)
{
    // Host memory is coherent; the call is only counted, in all and for this buffer.
    gInvalidateCalls.fetch_add(1, std::memory_order_relaxed);
    AsIBuf(self)->invalidates.fetch_add(1, std::memory_order_relaxed);
    return true;
}
bool SlotFlush(vxa_ibuf *self)
{
    gFlushCalls.fetch_add(1, std::memory_order_relaxed);
    AsIBuf(self)->flushes.fetch_add(1, std::memory_order_relaxed);
    return true;
}
void *SlotGetGraphicBuf(vxa_ibuf *) { return nullptr; }  // no graphic buffer behind host memory
uint32_t SlotUnused(vxa_ibuf *) { return 0; }
uint32_t SlotGetOffset(vxa_ibuf *self) { return AsIBuf(self)->offset; }
uint32_t SlotGetPoolSize(vxa_ibuf *self) { return AsIBuf(self)->poolSize; }
uint32_t SlotGetBufId(vxa_ibuf *self) { return AsIBuf(self)->bufId; }
uint64_t SlotGetDevIOVA(vxa_ibuf *self, uint32_t device)
{
    // Each device sees the pool at its own window.
    return (static_cast<uint64_t>(device) << 44) + AsIBuf(self)->devAddr;
}

class Pool {
public:
    static Pool &Get()
    {
        // Never destroyed: blocks may be freed by static destructors of other objects at exit.
        static Pool *pool = new Pool();
        return *pool;
    }

    void *Malloc(size_t size, const char *tag, malloc_param_v1 *param)
    {
        // The block is filled once the pool's lock is free again: a large one takes milliseconds, and nobody
        // else knows its address before this call returns.
        uint8_t *addr = nullptr;
        size_t rounded = 0;
        uint64_t seed = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            addr = NewBlock(size, tag, param, &rounded, &seed);
        }
        if (addr != nullptr) Scribble(addr, rounded, seed);
        return addr;
    }

    // Carves and registers a block; its carved size and fill seed go to the outs. Under the lock.
    uint8_t *NewBlock(size_t size, const char *tag, malloc_param_v1 *param, size_t *roundedOut, uint64_t *seedOut)
    {
        ++stats_.mallocCalls;
        if (InjectFault()) {
            ++stats_.failedCalls;
            return nullptr;
        }
        if (size == 0 || size > kMaxBlock) {
            std::fprintf(stderr, "campool: malloc of %zu bytes refused (tag %s)\n", size, tag ? tag : "(null)");
            ++stats_.failedCalls;
            return nullptr;
        }
        size_t rounded = RoundUp(size, kAlign);
        Chunk *chunk = nullptr;
        size_t offset = 0;
        if (!Carve(rounded, &chunk, &offset)) {
            ++stats_.failedCalls;
            return nullptr;
        }
        auto block = std::make_unique<Block>();
        auto ibuf = std::unique_ptr<IBuf>(new (std::nothrow) IBuf{});
        if (!block || !ibuf) {
            Release(chunk, offset, rounded);
            ++stats_.failedCalls;
            return nullptr;
        }
        *roundedOut = rounded;
        *seedOut = ++fills_;
        block->chunk = chunk;
        block->offset = offset;
        block->size = size;
        block->rounded = rounded;
        block->tag = tag;
        block->param = param;
        FillIBuf(*ibuf, *chunk, offset, size);
        block->ibuf = std::move(ibuf);
        uint8_t *addr = chunk->base + offset;
        try {
            blocks_.emplace(reinterpret_cast<uintptr_t>(addr), std::move(block));
        } catch (...) {
            Release(chunk, offset, rounded);
            ++stats_.failedCalls;
            return nullptr;
        }
        ++stats_.liveBlocks;
        stats_.liveBytes += size;
        if (stats_.liveBytes > stats_.peakBytes) stats_.peakBytes = stats_.liveBytes;
        return addr;
    }

    void Free(void *addr, const char *tag, malloc_param_v1 *param)
    {
        if (addr == nullptr) return;
        std::lock_guard<std::mutex> lock(mu_);
        auto it = blocks_.find(reinterpret_cast<uintptr_t>(addr));
        if (it == blocks_.end()) {
            ++stats_.badFrees;
            std::fprintf(stderr, "campool: free of %p, which is not a live block (tag %s); ignored\n", addr,
                         tag ? tag : "(null)");
            return;
        }
        Block &b = *it->second;
        if (b.tag != tag || b.param != param) {
            ++stats_.mismatchedFrees;
            std::fprintf(stderr, "campool: free of %p with tag %s / param %p, allocated with tag %s / param %p\n",
                         addr, tag ? tag : "(null)", static_cast<void *>(param), b.tag ? b.tag : "(null)",
                         static_cast<void *>(b.param));
        }
        --stats_.liveBlocks;
        stats_.liveBytes -= b.size;
        Release(b.chunk, b.offset, b.rounded);
        blocks_.erase(it);
    }

    vxa_ibuf *Find(const void *addr)
    {
        std::lock_guard<std::mutex> lock(mu_);
        uintptr_t a = reinterpret_cast<uintptr_t>(addr);
        auto it = blocks_.upper_bound(a);
        if (it == blocks_.begin()) return nullptr;
        --it;
        if (a - it->first >= it->second->size) return nullptr;
        return &it->second->ibuf->table;
    }

    CacheCalls BufferCacheCalls(const void *addr)
    {
        std::lock_guard<std::mutex> lock(mu_);
        CacheCalls c;
        auto it = blocks_.upper_bound(reinterpret_cast<uintptr_t>(addr));
        if (it == blocks_.begin()) return c;
        --it;
        if (reinterpret_cast<uintptr_t>(addr) - it->first >= it->second->size) return c;
        c.flushes = it->second->ibuf->flushes.load(std::memory_order_relaxed);
        c.invalidates = it->second->ibuf->invalidates.load(std::memory_order_relaxed);
        return c;
    }

    Stats GetStats()
    {
        std::lock_guard<std::mutex> lock(mu_);
        Stats s = stats_;
        s.flushCalls = gFlushCalls.load(std::memory_order_relaxed);
        s.invalidateCalls = gInvalidateCalls.load(std::memory_order_relaxed);
        return s;
    }

    void ResetPeak()
    {
        std::lock_guard<std::mutex> lock(mu_);
        stats_.peakBytes = stats_.liveBytes;
    }

    void TrimLocked()
    {
        std::lock_guard<std::mutex> lock(mu_);
        Trim();
    }

    void SetFaults(size_t failNth, size_t failAfter, bool failAfterOn)
    {
        std::lock_guard<std::mutex> lock(mu_);
        failNth_ = failNth;
        failAfter_ = failAfter;
        failAfterOn_ = failAfterOn;
    }

private:
    // Counts the call against the armed faults; true when this call must fail.
    bool InjectFault()
    {
        bool fail = false;
        if (failNth_ > 0) {
            if (--failNth_ == 0) fail = true;
        }
        if (failAfterOn_) {
            if (failAfter_ > 0) {
                --failAfter_;
            } else {
                fail = true;
            }
        }
        return fail;
    }

    void FillIBuf(IBuf &ib, const Chunk &chunk, size_t offset, size_t size)
    {
        ib.table.getAddr = SlotGetAddr;
        ib.table.getIOVA = SlotGetIOVA;
        ib.table.getSize = SlotGetSize;
        ib.table.getShareFD = SlotGetShareFD;
        ib.table.invalidateCache = SlotInvalidate;
        ib.table.flushCache = SlotFlush;
        ib.table.getGraphicBuf = SlotGetGraphicBuf;
        ib.table.slot7 = reinterpret_cast<void *>(SlotUnused);
        ib.table.slot8 = reinterpret_cast<void *>(SlotUnused);
        ib.table.getOffset = SlotGetOffset;
        ib.table.getPoolSize = SlotGetPoolSize;
        ib.table.getBufId = SlotGetBufId;
        ib.table.getDevIOVA = SlotGetDevIOVA;
        ib.addr = chunk.base + offset;
        ib.size = static_cast<uint32_t>(size);
        ib.fd = chunk.fd;
        ib.offset = static_cast<uint32_t>(offset);
        ib.poolSize = static_cast<uint32_t>(chunk.size);
        ib.bufId = nextBufId_++;
        if (nextBufId_ == 0) nextBufId_ = 1;
        ib.devAddr = chunk.devBase + offset;
    }

    // Best fit over every chunk of the right kind; a new chunk when none has room.
    bool Carve(size_t rounded, Chunk **chunkOut, size_t *offsetOut)
    {
        bool own = rounded > kOwnChunkAbove;
        Chunk *best = nullptr;
        std::map<size_t, size_t>::iterator bestIt;
        for (auto &c : chunks_) {
            if (c->own != own) continue;
            if (own && c->used != 0) continue;
            for (auto it = c->freeList.begin(); it != c->freeList.end(); ++it) {
                if (it->second >= rounded && (best == nullptr || it->second < bestIt->second)) {
                    best = c.get();
                    bestIt = it;
                }
            }
        }
        if (best == nullptr) {
            best = NewChunk(own ? RoundUp(rounded, size_t{2} << 20) : kChunkBytes, own);
            if (best == nullptr) return false;
            bestIt = best->freeList.begin();
        }
        size_t off = bestIt->first;
        size_t len = bestIt->second;
        best->freeList.erase(bestIt);
        if (len > rounded) best->freeList.emplace(off + rounded, len - rounded);
        if (best->used == 0 && !best->dirty) {
            if (best->resident) idleDirtyBytes_ -= best->size;
        }
        best->used += rounded;
        best->dirty = true;
        best->resident = true;
        *chunkOut = best;
        *offsetOut = off;
        return true;
    }

    void Release(Chunk *c, size_t offset, size_t len)
    {
        c->used -= len;
        auto next = c->freeList.lower_bound(offset);
        if (next != c->freeList.end() && offset + len == next->first) {
            len += next->second;
            next = c->freeList.erase(next);
        }
        if (next != c->freeList.begin()) {
            auto prev = std::prev(next);
            if (prev->first + prev->second == offset) {
                prev->second += len;
                len = 0;
            }
        }
        if (len > 0) c->freeList.emplace(offset, len);
        if (c->used == 0 && c->dirty) {
            c->dirty = false;
            idleDirtyBytes_ += c->size;
            // Empty chunks keep their pages for the next frame, up to a bound; past it they give them back
            // (fd and mapping stay, so cached views of the pool remain valid and read zeros).
            if (idleDirtyBytes_ > kRetainIdleBytes) Trim();
        }
    }

    void Trim()
    {
        for (auto &chunk : chunks_) {
            if (chunk->used != 0 || !chunk->resident) continue;
            if (fallocate(chunk->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                          static_cast<off_t>(chunk->size)) != 0) {
                std::fprintf(stderr, "campool: releasing pages of fd %d failed: %s\n", chunk->fd,
                             std::strerror(errno));
            }
            chunk->resident = false;  // counted as given back either way, so the books stay even
        }
        idleDirtyBytes_ = 0;
    }

    Chunk *NewChunk(size_t size, bool own)
    {
        if (size > kMaxBlock) size = kMaxBlock;
        int fd = memfd_create("campool", MFD_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "campool: memfd_create failed: %s\n", std::strerror(errno));
            return nullptr;
        }
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            std::fprintf(stderr, "campool: ftruncate(%zu) failed: %s\n", size, std::strerror(errno));
            close(fd);
            return nullptr;
        }
        void *base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (base == MAP_FAILED) {
            std::fprintf(stderr, "campool: mmap of %zu bytes failed: %s\n", size, std::strerror(errno));
            close(fd);
            return nullptr;
        }
        auto c = std::make_unique<Chunk>();
        c->fd = fd;
        c->base = static_cast<uint8_t *>(base);
        c->size = size;
        c->own = own;
        c->devBase = nextDevBase_;
        nextDevBase_ += RoundUp(size, size_t{1} << 20);
        c->freeList.emplace(0, size);
        chunks_.push_back(std::move(c));
        return chunks_.back().get();
    }

    std::mutex mu_;
    std::vector<std::unique_ptr<Chunk>> chunks_;
    std::map<uintptr_t, std::unique_ptr<Block>> blocks_;  // by start address
    Stats stats_;
    uint32_t nextBufId_ = 1;
    uint64_t fills_ = 0;  // blocks handed out so far, the seed of each one's pattern
    uint64_t nextDevBase_ = uint64_t{1} << 32;
    size_t idleDirtyBytes_ = 0;  // sizes of empty chunks that still hold pages
    size_t failNth_ = 0;
    size_t failAfter_ = 0;
    bool failAfterOn_ = false;
};

void *PoolMalloc(size_t size, const char *tag, malloc_param_v1 *param)
{
    // A C table, as the camera's: out of host memory for the books is a null block, never an exception.
    try {
        return Pool::Get().Malloc(size, tag, param);
    } catch (...) {
        return nullptr;
    }
}

void PoolFree(void *addr, const char *tag, malloc_param_v1 *param)
{
    Pool::Get().Free(addr, tag, param);
}

vxa_ibuf *PoolGetIbuf(void *addr)
{
    return Pool::Get().Find(addr);
}

vxa_algo_mem_allocator_t gAllocator = {PoolMalloc, PoolFree, PoolGetIbuf};

}  // namespace

vxa_algo_mem_allocator_t *Allocator()
{
    return &gAllocator;
}

Stats GetStats()
{
    return Pool::Get().GetStats();
}

CacheCalls BufferCacheCalls(const void *addr)
{
    return Pool::Get().BufferCacheCalls(addr);
}

void ResetPeak()
{
    Pool::Get().ResetPeak();
}

void Trim()
{
    Pool::Get().TrimLocked();
}

void FailNth(size_t n)
{
    Pool::Get().SetFaults(n, 0, false);
}

void FailAfter(size_t n)
{
    Pool::Get().SetFaults(0, n, true);
}

void ClearFaults()
{
    Pool::Get().SetFaults(0, 0, false);
}

}  // namespace campool
