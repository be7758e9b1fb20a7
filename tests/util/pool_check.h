// Fails the current test when pool blocks taken inside the scope are not all back at its end.
#ifndef QUELON_TESTS_UTIL_POOL_CHECK_H
#define QUELON_TESTS_UTIL_POOL_CHECK_H

#include <cstddef>
#include <string>

namespace quelon_test {

class PoolLeakCheck {
public:
    PoolLeakCheck();
    ~PoolLeakCheck();
    // Live blocks and bytes taken since construction (negative when more were returned).
    long BlocksDelta() const;
    long BytesDelta() const;

private:
    size_t blocks_;
    size_t bytes_;
};

// A fresh empty directory under the test's temporary area (QUELON_TEST_TMP or /tmp).
std::string MakeTempDir(const std::string &name);

}  // namespace quelon_test

#endif
