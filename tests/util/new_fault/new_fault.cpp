// Replacement global operator new and delete for the executables that link this, with the faults of
// new_fault.h. Only calls whose return address lies in the executable's own text are considered.
#include "util/new_fault/new_fault.h"

#include <atomic>
#include <cstdlib>
#include <new>

// Bounds of the executable's text, from the linker.
extern "C" const char __executable_start;
extern "C" const char etext;

namespace quelon_test {

namespace {

std::atomic<bool> gActive{false};
std::atomic<size_t> gRemaining{0};  // the call that takes this from 1 to 0 fails
std::atomic<size_t> gFailSize{0};
std::atomic<size_t> gCounted{0};
std::atomic<size_t> gFailed{0};
thread_local int tPaused = 0;

bool FromExecutable(const void *caller)
{
    const char *c = static_cast<const char *>(caller);
    return c >= &__executable_start && c < &etext;
}

// True when this call must fail.
bool Inject(size_t size, const void *caller)
{
    if (!gActive.load(std::memory_order_acquire) || tPaused > 0 || !FromExecutable(caller)) return false;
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

LogSinkWithoutFaults::LogSinkWithoutFaults()
{
    PauseNewFaults pause;
    inner_ = quelon_host::SetLogSink([this](int prio, const std::string &tag, const std::string &msg) {
        PauseNewFaults p;
        if (inner_) inner_(prio, tag, msg);
    });
}

LogSinkWithoutFaults::~LogSinkWithoutFaults()
{
    PauseNewFaults pause;
    quelon_host::SetLogSink(std::move(inner_));
}

}  // namespace quelon_test

using quelon_test::Allocate;
using quelon_test::Inject;

__attribute__((noinline)) void *operator new(size_t size)
{
    if (Inject(size, __builtin_return_address(0))) throw std::bad_alloc();
    void *p = Allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

__attribute__((noinline)) void *operator new[](size_t size)
{
    if (Inject(size, __builtin_return_address(0))) throw std::bad_alloc();
    void *p = Allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

__attribute__((noinline)) void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    if (Inject(size, __builtin_return_address(0))) return nullptr;
    return Allocate(size);
}

__attribute__((noinline)) void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    if (Inject(size, __builtin_return_address(0))) return nullptr;
    return Allocate(size);
}

void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
