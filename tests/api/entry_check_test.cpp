// The checks at the top of QuelonInit, QuelonProcess and QuelonDestroy, and the bypass property.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "api/param_check.h"
#include "campool/campool.h"
#include "diag/debug_flags.h"
#include "quelon/quelon.h"
#include "quelon_host/android_host.h"
#include "util/log_capture.h"

namespace {

// A camera buffer whose slots count their calls; the table comes first so the slots can find the object.
struct FakeBuf {
    vxa_ibuf table;
    uint8_t data[256];
    // When false, GetAddr returns null, which plays a buffer that could not be mapped.
    bool mapped;
    int invalidates;
    int flushes;
    // Total over all slots; invalidates and flushes are counted here as well as in their own
    // fields.
    int calls;
};
static_assert(std::is_standard_layout<FakeBuf>::value, "slots cast the table back to the object");

// Valid because table is the first member of a standard-layout struct, so both share one address.
// Moving table would make every slot count into the wrong memory.
FakeBuf *Self(vxa_ibuf *b) { return reinterpret_cast<FakeBuf *>(b); }
void *GetAddr(vxa_ibuf *b) { ++Self(b)->calls; return Self(b)->mapped ? Self(b)->data : nullptr; }
// Fills five places of the table, so each of those slots answers 7, and a logged 7 alone does not
// tell which one was called.
uint32_t GetU32(vxa_ibuf *b) { ++Self(b)->calls; return 7; }
int32_t GetFd(vxa_ibuf *b) { ++Self(b)->calls; return 3; }
bool Invalidate(vxa_ibuf *b) { ++Self(b)->calls; ++Self(b)->invalidates; return true; }
bool Flush(vxa_ibuf *b) { ++Self(b)->calls; ++Self(b)->flushes; return true; }
void *GetGraphic(vxa_ibuf *b) { ++Self(b)->calls; return nullptr; }
uint64_t GetDevIova(vxa_ibuf *b, uint32_t) { ++Self(b)->calls; return 9; }

// Puts the buffer back to a known state: all slots present, counters at zero, memory mapped. Tests
// that remove a slot or unmap the buffer rely on this to undo it.
void InitBuf(FakeBuf &f)
{
    // Has to come first, since it also wipes the table and the mapped flag set below.
    std::memset(&f, 0, sizeof(f));
    // Filled by position, so the order must follow the declaration of vxa_ibuf. Of the 13 entries
    // two are null, which leaves the eleven calls that the debug test counts.
    f.table = vxa_ibuf{GetAddr, GetU32, GetU32, GetFd, Invalidate, Flush, GetGraphic, nullptr, nullptr,
                       GetU32,  GetU32, GetU32, GetDevIova};
    // Byte i holds i, from 0 to 255, so a stray write is likely to differ from what was there.
    for (size_t i = 0; i < sizeof(f.data); ++i) f.data[i] = static_cast<uint8_t>(i);
    f.mapped = true;
}

// The corners give a width of 40 - 10 = 30 and a height of 44 - 12 = 32, the figures the debug
// test looks for in the log.
QuelonFaceInfo MakeFace()
{
    QuelonFaceInfo face;
    std::memset(&face, 0, sizeof(face));
    face.ptLeftTop = {10, 12};
    face.ptRightBottom = {40, 44};
    face.faceAG = {1, 2, 3};
    return face;
}

// Gives each test a small record that passes the checks, so a test spoils just the field it is
// about. Properties and debug flags belong to the whole process, so they are reset both before and
// after a test.
class EntryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        quelon_host::ClearProperties();
        // The flags are loaded from the properties, so clearing the store must be followed by a
        // reload or a debug setting from an earlier test would remain in force.
        quelon::LoadDebugFlags();
        InitBuf(in_);
        InitBuf(out_);
        face_ = MakeFace();
        std::memset(&p_, 0, sizeof(p_));
        p_.allocator = campool::Allocator();
        p_.configPath = "/config/dir";
        p_.width = 16;
        p_.height = 8;
        p_.stride = 16;
        p_.sliceHeight = 8;
        p_.zoomRatio = 1.0f;
        // The record points into the fixture's buffer, so copies of p_ still see any change made
        // to in_.
        p_.yuvImg = &in_.table;
        p_.faceRects.faceNum = 1;
        // Copies of the record share this one face, because only the pointer is copied.
        p_.faceRects.faces = &face_;
        p_.faceNum = 1;
        p_.tinyWidth = 8;
        p_.tinyHeight = 4;
        p_.timeStamp = "ts_";
        p_.outWidth = 16;
        p_.outHeight = 8;
        p_.outStride = 16;
        p_.outImg = &out_.table;
    }
    void TearDown() override
    {
        quelon_host::ClearProperties();
        quelon::LoadDebugFlags();
    }
    // Returns void because ASSERT_EQ requires it. A failed assertion leaves this helper only; the
    // calling test goes on.
    static void SetProp(const char *name, const char *value) { ASSERT_EQ(quelon_host::SetProperty(name, value), 0); }

    FakeBuf in_, out_;
    QuelonFaceInfo face_;
    QuelonParam p_;
    // A copy of the pool's table, from which tests take further copies to null single slots
    // without touching the shared allocator.
    vxa_algo_mem_allocator_t table_ = *campool::Allocator();
    // Stands in for a handle: every call below is rejected before anything reads it.
    alignas(16) unsigned char fakeHandleBytes_[64] = {};
    // Being non-null, it gets past the handle test, so the record checks behind it are reached.
    QuelonHandle *fakeHandle_ = reinterpret_cast<QuelonHandle *>(fakeHandleBytes_);
};

// A recognisable non-null value that is never dereferenced. Finding it unchanged after a call
// shows that the call did not write the caller's handle variable.
QuelonHandle *const kSentinel = reinterpret_cast<QuelonHandle *>(uintptr_t{0x5eed});

// Each row has one wrong argument; the accepted size is exactly 329, so 328 and 330 both fail. The
// last row shows that Init tests its arguments before the bypass property, unlike QuelonProcess
// and QuelonDestroy, where the bypass wins.
TEST_F(EntryTest, InitRejectsSizeAndNullPointersFirst)
{
    struct Row {
        const char *name;
        bool nullHandle, nullParam;
        size_t size;
        bool bypass;
    };
    const Row rows[] = {{"size 328", false, false, 328, false}, {"size 330", false, false, 330, false},
                        {"size 0", false, false, 0, false},     {"null handle", true, false, 329, false},
                        {"null param", false, true, 329, false}, {"size 330, bypass set", false, false, 330, true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // SetUp runs once per test and not per row, so a bypass set by one row has to be removed
        // here.
        quelon_host::ClearProperties();
        if (r.bypass) SetProp("vendor.quelonalgo.bypass", "1");
        QuelonHandle *h = kSentinel;
        // A new capture for each row keeps the expected count of 1 tied to this row's call.
        quelon_test::LogCapture log;
        EXPECT_EQ(QuelonInit(r.nullHandle ? nullptr : &h, r.nullParam ? nullptr : &p_, r.size), RC_InvalidArgument);
        EXPECT_EQ(h, kSentinel);
        std::string sizes = "sizeofParam = " + std::to_string(r.size) + ", sizeOfParam = " + std::to_string(r.size) +
                            ", sizeof(QuelonParam) = 329";
        // Priorities are Android's numbers: 3 debug, 4 info, 5 warning, 6 error.
        EXPECT_EQ(log.CountAt(6, sizes), 1u) << log.Dump();
        EXPECT_FALSE(log.Contains("has set property")) << log.Dump();
        auto lines = log.lines();
        // Stops the test before lines[0] is read from an empty list.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].msg.rfind("Quelon version: 026, Compiled at ", 0), 0u) << "the banner comes first";
        EXPECT_EQ(lines[0].prio, 5);
    }
}

// Here the arguments are fine but the record or its allocator table lacks something. The caller
// gets RC_Error, while the precise reason, RC_NullPointer, shows only in the log. Every row runs
// with and without the bypass, which must make no difference.
TEST_F(EntryTest, InitRecordCheck)
{
    struct Row {
        const char *name;
        // Receives the row's own copies of the record and of the allocator table, so a change ends
        // with the row.
        std::function<void(QuelonParam &, vxa_algo_mem_allocator_t &)> change;
        const char *message;
    };
    const Row rows[] = {
        {"no allocator", [](QuelonParam &p, vxa_algo_mem_allocator_t &) { p.allocator = nullptr; },
         "allocator = (nil), configPath = /config/dir"},
        {"no configPath", [](QuelonParam &p, vxa_algo_mem_allocator_t &) { p.configPath = nullptr; },
         "configPath = (null)"},
        {"no malloc", [](QuelonParam &, vxa_algo_mem_allocator_t &a) { a.malloc = nullptr; }, " malloc = (nil), free = 0x"},
        {"no free", [](QuelonParam &, vxa_algo_mem_allocator_t &a) { a.free = nullptr; }, ", free = (nil), get_ibuf = 0x"},
        {"no get_ibuf", [](QuelonParam &, vxa_algo_mem_allocator_t &a) { a.get_ibuf = nullptr; }, ", get_ibuf = (nil)"},
    };
    for (bool bypass : {false, true}) {
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (bypass ? ", bypass set" : ""));
            quelon_host::ClearProperties();
            if (bypass) SetProp("vendor.quelonalgo.bypass", "1");
            QuelonParam p = p_;
            vxa_algo_mem_allocator_t table = table_;
            // Must precede the change: the "no allocator" row nulls this pointer, and the slot
            // rows edit the table it refers to.
            p.allocator = &table;
            r.change(p, table);
            QuelonHandle *h = kSentinel;
            quelon_test::LogCapture log;
            EXPECT_EQ(QuelonInit(&h, &p, sizeof(p)), RC_Error);
            EXPECT_EQ(h, kSentinel);
            EXPECT_EQ(log.CountAt(6, r.message), 1u) << log.Dump();
            EXPECT_EQ(log.CountAt(6, "[ CheckInitParam           - "), 1u) << log.Dump();
            EXPECT_EQ(log.CountAt(6, "CheckInitParam failed, retT = RC_NullPointer"), 1u) << log.Dump();
            // The dump of the record's fields comes only after the check has passed, so a refused
            // record leaves no such line.
            EXPECT_FALSE(log.Contains("QuelonInit_param->")) << log.Dump();
            EXPECT_FALSE(log.Contains("has set property")) << log.Dump();
        }
    }
}

// With a good record the bypass returns 0 without creating a handle. A caller therefore cannot
// take 0 as proof that its handle variable was filled.
TEST_F(EntryTest, InitBypassAfterTheChecksLeavesTheHandleAlone)
{
    SetProp("vendor.quelonalgo.bypass", "1");
    SetProp("vendor.debug_log.enable", "1");
    QuelonHandle *h = kSentinel;
    quelon_test::LogCapture log;
    EXPECT_EQ(QuelonInit(&h, &p_, sizeof(p_)), 0);
    EXPECT_EQ(h, kSentinel);
    EXPECT_EQ(log.CountAt(4, "has set property = vendor.quelonalgo.bypass"), 1u) << log.Dump();
    EXPECT_EQ(log.CountAt(4, "QuelonInit_param->width=16"), 1u) << log.Dump();
    EXPECT_EQ(log.CountAt(4, "QuelonInit_param->configPath=/config/dir"), 1u) << log.Dump();
    EXPECT_EQ(log.CountAt(4, "QuelonInit_param->faceRects.faceNum=1"), 1u) << log.Dump();
    EXPECT_EQ(log.CountAt(3, "Entering."), 1u) << "the debug switch is re-read by Init\n" << log.Dump();
    EXPECT_EQ(log.CountAt(3, ", configPath = /config/dir"), 1u) << log.Dump();
}

// Wrong arguments give RC_InvalidArgument directly, whereas a bad record gives RC_Error with the
// reason logged.
TEST_F(EntryTest, ProcessRejectsSizeAndNullPointers)
{
    struct Row {
        const char *name;
        bool nullHandle, nullParam;
        size_t size;
    };
    const Row rows[] = {{"size 328", false, false, 328}, {"size 330", false, false, 330},
                        {"null handle", true, false, 329}, {"null param", false, true, 329}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        quelon_test::LogCapture log;
        EXPECT_EQ(QuelonProcess(r.nullHandle ? nullptr : fakeHandle_, r.nullParam ? nullptr : &p_, r.size),
                  RC_InvalidArgument);
        EXPECT_EQ(log.CountAt(6, "sizeofParam = " + std::to_string(r.size) + ", sizeof(sizeOfParam) = 329"), 1u)
            << log.Dump();
        // The buffer is not reset between rows, so a slot call made in any earlier row would show
        // here too.
        EXPECT_EQ(in_.calls, 0);
    }
}

// Each row breaks one thing in an otherwise valid record. QuelonProcess returns RC_Error for all
// of them, so the log has to tell them apart: message names the offending field and codeName the
// inner result.
TEST_F(EntryTest, ProcessRecordRejections)
{
    struct Row {
        const char *name;
        // Gets the row's record and the shared input buffer, so a row can spoil a field, a slot or
        // the mapping.
        std::function<void(QuelonParam &, FakeBuf &)> change;
        const char *message;
        const char *codeName;
    };
    const Row rows[] = {
        {"image type 2", [](QuelonParam &p, FakeBuf &) { p.imageType = 2; }, "unspported image type!", "RC_Error"},
        {"image type 0xffffffff", [](QuelonParam &p, FakeBuf &) { p.imageType = 0xffffffffu; },
         "unspported image type!", "RC_Error"},
        {"no yuvImg", [](QuelonParam &p, FakeBuf &) { p.yuvImg = nullptr; }, "param->yuvImg = (nil)",
         "RC_InvalidArgument"},
        {"no getBufId", [](QuelonParam &, FakeBuf &b) { b.table.getBufId = nullptr; }, ", getBufId = (nil), getDevIOVA",
         "RC_InvalidArgument"},
        {"no getDevIOVA", [](QuelonParam &, FakeBuf &b) { b.table.getDevIOVA = nullptr; }, "getDevIOVA = (nil)",
         "RC_InvalidArgument"},
        {"no flushCache", [](QuelonParam &, FakeBuf &b) { b.table.flushCache = nullptr; }, "getAddr = 0x",
         "RC_InvalidArgument"},
        {"unmapped input", [](QuelonParam &, FakeBuf &b) { b.mapped = false; }, "getAddr() = (nil), getIOVA() = 7",
         "RC_InvalidArgument"},
        {"faceNum 0", [](QuelonParam &p, FakeBuf &) { p.faceNum = 0; }, "init param input erro: faceNum = 0", "RC_InitFailed"},
        {"faceRects.faceNum 0", [](QuelonParam &p, FakeBuf &) { p.faceRects.faceNum = 0; },
         "init param input erro: faceRects.faceNum = 0", "RC_InitFailed"},
        {"tinyHeight 0", [](QuelonParam &p, FakeBuf &) { p.tinyHeight = 0; }, "init param input erro: tinyHeight = 0",
         "RC_InitFailed"},
        {"tinyWidth -1", [](QuelonParam &p, FakeBuf &) { p.tinyWidth = -1; }, "init param input erro: tinyWidth = -1",
         "RC_InitFailed"},
        {"width 0", [](QuelonParam &p, FakeBuf &) { p.width = 0; }, "init param input erro: width = 0", "RC_InitFailed"},
        {"height -5", [](QuelonParam &p, FakeBuf &) { p.height = -5; }, "init param input erro: height = -5",
         "RC_InitFailed"},
        {"stride 0", [](QuelonParam &p, FakeBuf &) { p.stride = 0; }, "init param input erro: stride = 0", "RC_InitFailed"},
        {"sliceHeight 0", [](QuelonParam &p, FakeBuf &) { p.sliceHeight = 0; },
         "init param input erro: sliceHeight = 0", "RC_InitFailed"},
        {"no face list", [](QuelonParam &p, FakeBuf &) { p.faceRects.faces = nullptr; }, "param->faceRects.faces = (nil)",
         "RC_NullPointer"},
        // The face steps allocate and free through the record's table.
        {"no allocator", [](QuelonParam &p, FakeBuf &) { p.allocator = nullptr; },
         "allocator = (nil), malloc = (nil), free = (nil), get_ibuf = (nil)", "RC_NullPointer"},
        {"no malloc", [](QuelonParam &p, FakeBuf &) { p.allocator->malloc = nullptr; },
         ", malloc = (nil), free = 0x", "RC_NullPointer"},
        {"no free", [](QuelonParam &p, FakeBuf &) { p.allocator->free = nullptr; },
         ", free = (nil), get_ibuf = 0x", "RC_NullPointer"},
        {"no get_ibuf",
         [](QuelonParam &p, FakeBuf &) { p.allocator->get_ibuf = nullptr; },
         ", get_ibuf = (nil)", "RC_NullPointer"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Restores the slots, the mapping and the counters that the previous row may have changed.
        InitBuf(in_);
        QuelonParam p = p_;
        vxa_algo_mem_allocator_t table = table_;
        // Points the record at a private table before the change, because some rows null its slots
        // through p.allocator.
        p.allocator = &table;
        r.change(p, in_);
        // Taken after the change, so the comparisons below see only what QuelonProcess did.
        FakeBuf inBefore = in_;
        FakeBuf outBefore = out_;
        quelon_test::LogCapture log;
        EXPECT_EQ(QuelonProcess(fakeHandle_, &p, sizeof(p)), RC_Error);
        EXPECT_EQ(log.CountAt(6, r.message), 1u) << log.Dump();
        EXPECT_EQ(log.CountAt(6, std::string("CheckInitParam failed, retT = ") + r.codeName), 1u) << log.Dump();
        EXPECT_EQ(std::memcmp(in_.data, inBefore.data, sizeof(in_.data)), 0) << "input untouched";
        EXPECT_EQ(std::memcmp(out_.data, outBefore.data, sizeof(out_.data)), 0) << "output untouched";
        // Refusal comes before the output buffer is used at all: not even its address is asked
        // for.
        EXPECT_EQ(out_.calls, 0);
        // The unmapped row is left out because its error line also reports what other slots
        // return, such as getIOVA() = 7, so slots are called there to build the message.
        if (std::string(r.name) != "unmapped input") {
            EXPECT_EQ(in_.invalidates + in_.flushes, 0);
        }
    }
}

// Every field out of range gets its own line, so a caller learns all of them from one refused frame.
TEST_F(EntryTest, EachCountOutOfRangeIsNamed)
{
    QuelonParam p = p_;
    p.tinyWidth = 0;
    p.tinyHeight = 0;
    p.stride = -3;
    quelon_test::LogCapture log;
    EXPECT_EQ(QuelonProcess(fakeHandle_, &p, sizeof(p)), RC_Error);
    // Counting the common prefix as well as the full lines shows that no fourth field is blamed.
    EXPECT_EQ(log.CountAt(6, "init param input erro"), 3u) << log.Dump();
    for (const char *line : {"init param input erro: tinyWidth = 0, must be at least 1",
                             "init param input erro: tinyHeight = 0, must be at least 1",
                             "init param input erro: stride = -3, must be at least 1"}) {
        EXPECT_EQ(log.CountAt(6, line), 1u) << line << "\n" << log.Dump();
    }
    // However many fields are wrong, the check ends in a single result.
    EXPECT_EQ(log.CountAt(6, "CheckInitParam failed, retT = RC_InitFailed"), 1u) << log.Dump();
}

TEST_F(EntryTest, AcceptedRecords)
{
    quelon_test::LogCapture log;
    // 0 and 1 are the accepted image types; the rejection rows cover 2 and the largest unsigned
    // value.
    for (uint32_t type : {0u, 1u}) {
        QuelonParam p = p_;
        p.imageType = type;
        EXPECT_EQ(quelon::CheckProcessParam(p), 0) << type;
    }
    // Fields that are only logged, or not read, may hold anything.
    QuelonParam p = p_;
    p.PhoneModeType = -77;
    p.mode = 123456;
    p.outSliceHeight = -1;
    std::memset(p.reserved, 0xff, sizeof(p.reserved));
    // Written after p was copied, yet p sees it, since its face list points at face_.
    std::memset(face_.reserved0, 0xee, sizeof(face_.reserved0));
    EXPECT_EQ(quelon::CheckProcessParam(p), 0);
    // The same record also has to satisfy the check that QuelonInit uses.
    EXPECT_EQ(quelon::CheckInitParam(p), 0);
    EXPECT_EQ(log.CountAt(6, ""), 0u) << log.Dump();
    EXPECT_EQ(in_.invalidates + in_.flushes, 0) << "without debug logging only getAddr is called";
}

// With debug logging on, the check calls the buffer's slots to log their results, including the
// cache invalidate and flush that it leaves alone otherwise.
TEST_F(EntryTest, DebugCheckCallsEverySlotOnceAndLogsTheFaces)
{
    SetProp("vendor.debug_log.enable", "1");
    // The check is called directly, without the Init that re-reads the switch, so the test loads
    // the flag itself.
    quelon::LoadDebugFlags();
    quelon_test::LogCapture log;
    EXPECT_EQ(quelon::CheckProcessParam(p_), 0);
    EXPECT_EQ(in_.invalidates, 1);
    EXPECT_EQ(in_.flushes, 1);
    // One call for each of the eleven non-null slots, with the single invalidate and flush
    // included. Adding a slot to the table or a call to the check changes this number.
    EXPECT_EQ(in_.calls, 11);
    EXPECT_EQ(log.CountAt(3, "getIOVA() = 7"), 1u) << log.Dump();
    EXPECT_EQ(log.CountAt(3, "face[0]: rect=(10.000000, 12.000000, 40.000000, 44.000000) w=30.000000 h=32.000000"),
              1u)
        << log.Dump();
}

// The bypass is tested before the arguments, so even a null handle, a null record and size 0
// return 0. Moving an argument check ahead of it would break callers that hold no real handle
// after a bypassed Init.
TEST_F(EntryTest, ProcessBypassComesBeforeEveryCheck)
{
    // The value 10 shows that the switch is not limited to the exact text "1".
    SetProp("vendor.quelonalgo.bypass", "10");
    quelon_test::LogCapture log;
    EXPECT_EQ(QuelonProcess(nullptr, nullptr, 0), 0);
    QuelonParam bad = p_;
    // Image type 2 is refused when the record is checked, so a result of 0 means the record was
    // not examined.
    bad.imageType = 2;
    EXPECT_EQ(QuelonProcess(nullptr, &bad, sizeof(bad)), 0);
    // What a bypassed Init leaves in the caller's variable is not a handle: nothing is read through it.
    EXPECT_EQ(QuelonProcess(kSentinel, &p_, sizeof(p_)), 0);
    // One notice for each of the three calls above.
    EXPECT_EQ(log.CountAt(4, "has set property = vendor.quelonalgo.bypass"), 3u) << log.Dump();
    EXPECT_EQ(log.CountAt(6, ""), 0u) << log.Dump();
    EXPECT_EQ(in_.calls, 0);
    // Asked directly, because the bypassed calls above all end in 0 and do not show this result.
    EXPECT_EQ(quelon::BypassedProcessResult(true), RC_Error);
}

// Tells a null argument from a pointer to a null handle: both give RC_NullPointer, but the log
// line names which one was null.
TEST_F(EntryTest, DestroyChecksAndBypass)
{
    {
        quelon_test::LogCapture log;
        EXPECT_EQ(QuelonDestroy(nullptr), RC_NullPointer);
        EXPECT_EQ(log.CountAt(6, "handle = (nil)"), 1u) << log.Dump();
    }
    {
        QuelonHandle *h = nullptr;
        quelon_test::LogCapture log;
        EXPECT_EQ(QuelonDestroy(&h), RC_NullPointer);
        EXPECT_EQ(log.CountAt(6, "*handle = (nil)"), 1u) << log.Dump();
    }
    // Set only after the two null cases, since the bypass is tested first and would turn their
    // RC_NullPointer into 0.
    SetProp("vendor.quelonalgo.bypass", "1");
    {
        QuelonHandle *h = kSentinel;
        quelon_test::LogCapture log;
        EXPECT_EQ(QuelonDestroy(nullptr), 0);
        EXPECT_EQ(QuelonDestroy(&h), 0);
        // A bypassed destroy neither uses the handle nor clears the caller's variable, which suits
        // a value that a bypassed Init left untouched.
        EXPECT_EQ(h, kSentinel);
        EXPECT_EQ(log.CountAt(4, "has set property = vendor.quelonalgo.bypass"), 2u) << log.Dump();
        EXPECT_EQ(log.CountAt(6, ""), 0u) << log.Dump();
    }
}

}  // namespace
