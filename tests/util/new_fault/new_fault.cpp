// Replacement global operator new and delete for the executables that link this, with the faults of
// new_fault.h. A call is considered when its stack holds a frame of the executable and no frame of a
// shared library outside the C++ and C runtimes and the task framework (the host stand-ins, OpenCV, the
// OpenCL driver): their own allocations are theirs to handle.
#include "util/new_fault/new_fault.h"

#include <link.h>
#include <unwind.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace quelon_test {

namespace {

std::atomic<bool> gActive{false};
std::atomic<size_t> gRemaining{0};  // the call that takes this from 1 to 0 fails
std::atomic<size_t> gFailSize{0};
std::atomic<size_t> gCounted{0};
std::atomic<size_t> gFailed{0};
thread_local int tPaused = 0;

// Code ranges of the loaded objects, taken when faults are armed; an address outside all is foreign.
struct CodeRange {
    uintptr_t begin, end;
    bool executable;  // the test executable (the library is linked into it)
    bool foreign;     // a shared library whose allocations are not ours to fail
};

std::mutex gRangesMu;
std::vector<CodeRange> *gRanges = nullptr;  // replaced whole under gRangesMu
// Tables replaced since: a call in flight may still read one, so they stay until the process ends.
std::vector<std::unique_ptr<std::vector<CodeRange>>> gTables;

bool AllowedLibrary(const char *path)
{
    const char *base = std::strrchr(path, '/');
    base = base != nullptr ? base + 1 : path;
    static const char *const kAllowed[] = {"libstdc++", "libc.", "libc-", "libgcc_s", "libm.", "ld-linux",
                                           "libpthread", "libWQT", "libgtest", "libasan", "libubsan",
                                           "linux-vdso"};
    for (const char *a : kAllowed) {
        if (std::strncmp(base, a, std::strlen(a)) == 0) return true;
    }
    return false;
}

int AddObject(dl_phdr_info *info, size_t, void *data)
{
    auto *ranges = static_cast<std::vector<CodeRange> *>(data);
    const bool exe = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
    const bool foreign = !exe && !AllowedLibrary(info->dlpi_name);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
        const uintptr_t b = info->dlpi_addr + ph.p_vaddr;
        ranges->push_back(CodeRange{b, b + ph.p_memsz, exe, foreign});
    }
    return 0;
}

bool operator==(const CodeRange &a, const CodeRange &b)
{
    return a.begin == b.begin && a.end == b.end && a.executable == b.executable && a.foreign == b.foreign;
}

// Called while faults are off; a new table only when the loaded objects changed.
void TakeRanges()
{
    auto ranges = std::make_unique<std::vector<CodeRange>>();
    dl_iterate_phdr(AddObject, ranges.get());
    std::lock_guard<std::mutex> lock(gRangesMu);
    if (gRanges != nullptr && *gRanges == *ranges) return;
    gRanges = ranges.get();
    gTables.push_back(std::move(ranges));
}

struct Walk {
    const std::vector<CodeRange> *ranges;
    bool sawExecutable = false;
    bool sawForeign = false;
    int frames = 0;
};

_Unwind_Reason_Code VisitFrame(_Unwind_Context *ctx, void *arg)
{
    auto *w = static_cast<Walk *>(arg);
    if (++w->frames > 64) return _URC_END_OF_STACK;
    const uintptr_t ip = _Unwind_GetIP(ctx);
    if (ip == 0) return _URC_NO_REASON;
    bool found = false;
    for (const CodeRange &r : *w->ranges) {
        if (ip - 1 >= r.begin && ip - 1 < r.end) {
            found = true;
            w->sawExecutable = w->sawExecutable || r.executable;
            w->sawForeign = w->sawForeign || r.foreign;
            break;
        }
    }
    if (!found) w->sawForeign = true;  // loaded after the faults were armed
    return w->sawForeign ? _URC_END_OF_STACK : _URC_NO_REASON;
}

bool OurCall()
{
    Walk w;
    {
        std::lock_guard<std::mutex> lock(gRangesMu);
        w.ranges = gRanges;
    }
    if (w.ranges == nullptr) return false;
    _Unwind_Backtrace(VisitFrame, &w);
    return w.sawExecutable && !w.sawForeign;
}

// True when this call must fail.
bool Inject(size_t size)
{
    if (!gActive.load(std::memory_order_acquire) || tPaused > 0) return false;
    // The walk itself must not come back here.
    ++tPaused;
    const bool ours = OurCall();
    --tPaused;
    if (!ours) return false;
    gCounted.fetch_add(1, std::memory_order_relaxed);
    bool fail = false;
    size_t cur = gRemaining.load(std::memory_order_relaxed);
    while (cur > 0 && !gRemaining.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
    }
    if (cur == 1) fail = true;
    const size_t failSize = gFailSize.load(std::memory_order_relaxed);
    if (failSize != 0 && size == failSize) fail = true;
    if (fail) gFailed.fetch_add(1, std::memory_order_relaxed);
    return fail;
}

void *Allocate(size_t size) { return std::malloc(size != 0 ? size : 1); }

void Arm(size_t nth, size_t size)
{
    gActive.store(false, std::memory_order_release);
    TakeRanges();
    gCounted.store(0, std::memory_order_relaxed);
    gFailed.store(0, std::memory_order_relaxed);
    gRemaining.store(nth, std::memory_order_relaxed);
    gFailSize.store(size, std::memory_order_relaxed);
    gActive.store(true, std::memory_order_release);
}

}  // namespace

void FailNthNew(size_t n) { Arm(n, 0); }
void FailNewOfSize(size_t bytes) { Arm(0, bytes); }

void ClearNewFaults()
{
    gActive.store(false, std::memory_order_release);
    gRemaining.store(0, std::memory_order_relaxed);
    gFailSize.store(0, std::memory_order_relaxed);
}

size_t CountedNews() { return gCounted.load(std::memory_order_relaxed); }
size_t FailedNews() { return gFailed.load(std::memory_order_relaxed); }

PauseNewFaults::PauseNewFaults() { ++tPaused; }
PauseNewFaults::~PauseNewFaults() { --tPaused; }

}  // namespace quelon_test

using quelon_test::Allocate;
using quelon_test::Inject;

void *operator new(size_t size)
{
    if (Inject(size)) throw std::bad_alloc();
    void *p = Allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void *operator new[](size_t size)
{
    if (Inject(size)) throw std::bad_alloc();
    void *p = Allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    if (Inject(size)) return nullptr;
    return Allocate(size);
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    if (Inject(size)) return nullptr;
    return Allocate(size);
}

void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
