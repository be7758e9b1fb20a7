// Bounds-checked copy and fill: every result code, and nothing written outside the destination's capacity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "memory/safe_mem.h"

namespace {

// A table of cases drives memcpy_s and memset_s over a small arena with the destination in its
// middle. For each case the test lays down a known pattern, makes one call, checks the result
// code, then builds the expected arena from a snapshot and compares all of it. A write before or
// past the destination therefore fails the case just as a wrong byte inside it does.
constexpr size_t kArena = 48;
constexpr size_t kDestAt = 16;  // destination inside the arena, guard bytes on both sides
constexpr uint8_t kGuard = 0xAA;

enum class Dest { Buffer, Null };
// The Dest offsets are in bytes from the destination; with an 8-byte capacity, DestPlus8 starts
// right behind it and does not overlap.
enum class Src { Other, Null, Same, DestPlus1, DestMinus1, DestPlus8 };
// What the destination holds afterwards: the first n bytes copied from the source, filled with the value,
// cleared to 0, or nothing written at all.
enum class After { Untouched, Copied, Filled, Cleared };

struct Case {
    const char *name;
    bool copy;  // memcpy_s, else memset_s
    Dest dest;
    // The size claimed to the call, which may exceed the real arena.
    size_t capacity;
    Src src;
    size_t count;
    int expected;
    After after;
    // Counted from the start of the destination; bytes beyond it must keep their old values.
    size_t afterBytes;
};

// One above kLimit, the largest capacity accepted. Cases with these sizes either fail untouched or
// write 4 bytes; none clears or fills to capacity, as the arena has only 32 bytes from the
// destination on.
constexpr size_t kBig = 2147483648u;
constexpr size_t kLimit = 2147483647u;

// Cases with two faults fix the order of the checks: a bad capacity (34) wins over a null
// destination (22), that over a null source (150), and that over a count that is too long (162). A
// null source fails even for count 0. With a real destination, capacity 0 and count 0 fail for
// copy but succeed for fill. When the count is too long, copy clears the whole destination while
// fill still writes its value up to capacity.
const Case kCases[] = {
    {"copy fits", true, Dest::Buffer, 8, Src::Other, 8, 0, After::Copied, 8},
    {"copy at capacity limit", true, Dest::Buffer, kLimit, Src::Other, 4, 0, After::Copied, 4},
    {"copy count 0", true, Dest::Buffer, 8, Src::Other, 0, 0, After::Untouched, 0},
    {"copy capacity 0", true, Dest::Buffer, 0, Src::Other, 4, 34, After::Untouched, 0},
    {"copy capacity 0 count 0", true, Dest::Buffer, 0, Src::Other, 0, 34, After::Untouched, 0},
    {"copy capacity above limit", true, Dest::Buffer, kBig, Src::Other, 4, 34, After::Untouched, 0},
    {"copy null dest capacity 0", true, Dest::Null, 0, Src::Other, 4, 34, After::Untouched, 0},
    {"copy too long", true, Dest::Buffer, 8, Src::Other, 10, 162, After::Cleared, 8},
    {"copy onto itself", true, Dest::Buffer, 8, Src::Same, 4, 0, After::Untouched, 0},
    {"copy overlap source above", true, Dest::Buffer, 8, Src::DestPlus1, 4, 182, After::Cleared, 8},
    {"copy overlap source below", true, Dest::Buffer, 8, Src::DestMinus1, 4, 182, After::Cleared, 8},
    {"copy adjacent ranges", true, Dest::Buffer, 8, Src::DestPlus8, 8, 0, After::Copied, 8},
    {"copy null source", true, Dest::Buffer, 8, Src::Null, 4, 150, After::Cleared, 8},
    {"copy null source count 0", true, Dest::Buffer, 8, Src::Null, 0, 150, After::Cleared, 8},
    {"copy null source too long", true, Dest::Buffer, 8, Src::Null, 10, 150, After::Cleared, 8},
    {"copy null dest", true, Dest::Null, 8, Src::Other, 4, 22, After::Untouched, 0},
    {"copy both null", true, Dest::Null, 8, Src::Null, 4, 22, After::Untouched, 0},
    {"fill fits", false, Dest::Buffer, 8, Src::Other, 8, 0, After::Filled, 8},
    {"fill part", false, Dest::Buffer, 8, Src::Other, 3, 0, After::Filled, 3},
    {"fill capacity 0 count 0", false, Dest::Buffer, 0, Src::Other, 0, 0, After::Untouched, 0},
    {"fill capacity 0 count 1", false, Dest::Buffer, 0, Src::Other, 1, 34, After::Untouched, 0},
    {"fill capacity above limit", false, Dest::Buffer, kBig, Src::Other, 4, 34, After::Untouched, 0},
    {"fill null dest", false, Dest::Null, 8, Src::Other, 4, 22, After::Untouched, 0},
    {"fill null dest capacity 0", false, Dest::Null, 0, Src::Other, 0, 34, After::Untouched, 0},
    {"fill too long", false, Dest::Buffer, 8, Src::Other, 10, 162, After::Filled, 8},
};

TEST(SafeMem, EveryResultCode)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> arena(kArena, kGuard);
        uint8_t other[16];
        for (size_t i = 0; i < sizeof(other); ++i) other[i] = static_cast<uint8_t>(0x10 + i);
        uint8_t *dest = c.dest == Dest::Buffer ? arena.data() + kDestAt : nullptr;
        // Arena bytes 8 to 23 become 0x40 to 0x4F, so the destination starts as 0x48 to 0x4F and a
        // shifted copy would be visible. DestPlus8 begins at byte 24 and reads guard bytes.
        for (size_t i = 0; i < 16; ++i) arena[kDestAt - 8 + i] = static_cast<uint8_t>(0x40 + i);  // distinct near dest
        const std::vector<uint8_t> before = arena;
        const uint8_t *src = nullptr;
        switch (c.src) {
            case Src::Other: src = other; break;
            case Src::Null: src = nullptr; break;
            case Src::Same: src = dest; break;
            case Src::DestPlus1: src = arena.data() + kDestAt + 1; break;
            case Src::DestMinus1: src = arena.data() + kDestAt - 1; break;
            case Src::DestPlus8: src = arena.data() + kDestAt + 8; break;
        }
        std::vector<uint8_t> srcCopy;
        // Taken before the call, because a source inside the arena may be changed by it. The cap
        // of 16 matches the size of other.
        if (src != nullptr) srcCopy.assign(src, src + std::min<size_t>(c.count, 16));

        int ret = c.copy ? quelon::memcpy_s(dest, c.capacity, src, c.count)
                         : quelon::memset_s(dest, c.capacity, 0x107, c.count);  // low byte 7 is the fill
        EXPECT_EQ(ret, c.expected);

        // For "fill part", bytes 16 to 18 become 7 and byte 19 keeps 0x4B. For "copy too long",
        // bytes 16 to 23 become 0 and byte 24 stays 0xAA.
        std::vector<uint8_t> want = before;
        for (size_t i = 0; i < c.afterBytes; ++i) {
            uint8_t &b = want[kDestAt + i];
            switch (c.after) {
                case After::Copied: b = srcCopy[i]; break;
                case After::Filled: b = 7; break;
                case After::Cleared: b = 0; break;
                case After::Untouched: break;
            }
        }
        EXPECT_EQ(arena, want);
    }
}

}  // namespace
