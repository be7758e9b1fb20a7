// Pool block counts before and after a test's scope.
#include "util/pool_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "campool/campool.h"

namespace quelon_test {

// Remembers the pool's live blocks and bytes on construction and expects the same figures on
// destruction, so objects holding pool memory must be gone before the check ends. MakeTempDir
// separately gives tests their own directories.
PoolLeakCheck::PoolLeakCheck()
{
    campool::Stats s = campool::GetStats();
    blocks_ = s.liveBlocks;
    bytes_ = s.liveBytes;
}

PoolLeakCheck::~PoolLeakCheck()
{
    EXPECT_EQ(BlocksDelta(), 0) << "pool blocks not returned";
    EXPECT_EQ(BytesDelta(), 0) << "pool bytes not returned";
}

long PoolLeakCheck::BlocksDelta() const
{
    // Each count is cast before subtracting, since unsigned values would wrap: 3 blocks before and
    // 2 now must give -1.
    return static_cast<long>(campool::GetStats().liveBlocks) - static_cast<long>(blocks_);
}

long PoolLeakCheck::BytesDelta() const
{
    return static_cast<long>(campool::GetStats().liveBytes) - static_cast<long>(bytes_);
}

std::string MakeTempDir(const std::string &name)
{
    static std::atomic<int> counter{0};
    const char *base = std::getenv("QUELON_TEST_TMP");
    std::filesystem::path root = (base != nullptr && *base != '\0') ? base : "/tmp/quelon-tests";
    std::filesystem::path dir =
        root / (name + "-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    std::error_code ec;
    // Clears what an earlier process with the same id may have left under this name.
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    return dir.string();
}

}  // namespace quelon_test
