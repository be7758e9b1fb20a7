// Fuzz target: the configuration reader given the file's bytes, then the network description check on what it
// read. Beyond not crashing: the same bytes read the same record twice; a read that fails leaves every key
// after the first missing one at its default; a description the check accepts gives buffer sizes that fit;
// one it refuses is refused with an error line; no pool block is taken.
#include <sys/mman.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "campool/campool.h"
#include "config/algo_config.h"
#include "config/config.h"
#include "npu/net_description.h"
#include "quelon_host/android_host.h"

namespace {

int g_fd = -1;
std::string g_path;
int g_errorLines = 0;

[[noreturn]] void Fail(const char *what)
{
    std::fprintf(stderr, "fuzz_config: %s\n", what);
    std::abort();
}

// Every value of the record, in walk order, as comparable bytes (floats by their bits, so NaN compares).
std::vector<std::string> Values(const quelon::AlgoConfig &c)
{
    std::vector<std::string> v;
    c.ForEachFileKey([&](const auto &entry) {
        using T = std::decay_t<decltype(entry.value)>;
        if constexpr (std::is_same_v<T, std::string>) {
            v.push_back(entry.value);
        } else {
            v.push_back(std::string(reinterpret_cast<const char *>(&entry.value), sizeof(entry.value)));
        }
        return true;
    });
    return v;
}

std::vector<const char *> Keys(const quelon::AlgoConfig &c)
{
    std::vector<const char *> k;
    c.ForEachFileKey([&](const auto &entry) {
        k.push_back(entry.key);
        return true;
    });
    return k;
}

// Index of the first key the document lacks (the key count when none is missing), or -1 when the document
// does not load or has no root: read with tinyxml2 as the reader is told to read it.
int FirstMissingKey(const std::vector<const char *> &keys)
{
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.LoadFile(g_path.c_str()) != tinyxml2::XML_SUCCESS) return -1;
    const tinyxml2::XMLElement *root = doc.FirstChildElement();
    if (root == nullptr) return -1;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (root->FirstChildElement(keys[i]) == nullptr) return static_cast<int>(i);
    }
    return static_cast<int>(keys.size());
}

int32_t Read(quelon::AlgoConfig *config)
{
    quelon::Config reader(g_path);
    return reader.Parse(*config);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Lines are counted, not printed: writing them would slow the run down to the terminal's pace.
    quelon_host::SetLogSink([](int prio, const std::string &, const std::string &) {
        if (prio == 6) ++g_errorLines;
    });
    g_fd = memfd_create("quelon_config.xml", MFD_CLOEXEC);
    if (g_fd < 0) Fail("memfd_create failed");
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (ftruncate(g_fd, 0) != 0 || (size > 0 && pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size))) {
        Fail("cannot write the file");
    }
    const size_t blocksBefore = campool::GetStats().liveBlocks;

    quelon::AlgoConfig first, second;
    const int32_t ret = Read(&first);
    if (Read(&second) != ret || Values(first) != Values(second)) Fail("the same bytes read differently");

    const quelon::AlgoConfig defaults;
    const std::vector<const char *> keys = Keys(defaults);
    const int missing = FirstMissingKey(keys);
    const bool complete = missing == static_cast<int>(keys.size());
    if ((ret == 0) != complete) Fail("the result does not say whether every key is there");
    if (!complete) {
        // The read stops at the first key that fails: nothing after it is read.
        const std::vector<std::string> got = Values(first), def = Values(defaults);
        for (size_t i = missing < 0 ? 0 : static_cast<size_t>(missing); i < got.size(); ++i) {
            if (got[i] != def[i]) Fail("a key after the failing one was read");
        }
    }

    g_errorLines = 0;
    quelon::NetBufferSizes sizes;
    if (quelon::CheckNetDescription(first, &sizes)) {
        constexpr int64_t kLimit = int64_t{1} << 31;
        const int32_t sides[] = {sizes.squareSide, sizes.inW, sizes.inH, sizes.outW, sizes.outH};
        for (int32_t s : sides) {
            if (s < 1 || s > 2 * quelon::kMaxNetSide) Fail("an accepted description has a side out of range");
        }
        if (sizes.inBytes != static_cast<size_t>(sizes.inW) * sizes.inH * 3 ||
            sizes.outBytes != static_cast<size_t>(sizes.outW) * sizes.outH * 3) {
            Fail("buffer sizes are not the frames' packed RGB");
        }
        // The GPU warps hold each frame as RGBA, doubled in the rectangular case.
        if (int64_t{sizes.squareSide} * sizes.squareSide * 4 >= kLimit ||
            static_cast<int64_t>(sizes.outBytes / 3) * 4 >= kLimit || static_cast<int64_t>(sizes.inBytes) * 4 >= kLimit) {
            Fail("an accepted description has a buffer of 2 GiB or more");
        }
    } else if (g_errorLines == 0) {
        Fail("a refused description logged no error line");
    }
    if (campool::GetStats().liveBlocks != blocksBefore) Fail("pool blocks taken by the reader");
    return 0;
}
