// The one file reader of the library: size by the end position, then positioned reads from the start.
#include "base/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quelon {

WholeFile::WholeFile(const char *path)
{
    if (path != nullptr) {
        do {
            fd_ = open(path, O_RDONLY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
    }
}

WholeFile::~WholeFile()
{
    if (fd_ >= 0) close(fd_);
}

int64_t WholeFile::Size() const
{
    if (fd_ < 0) return -1;
    const off_t end = lseek(fd_, 0, SEEK_END);
    return end < 0 ? -1 : static_cast<int64_t>(end);
}

bool WholeFile::Read(void *dst, size_t n, size_t *got) const
{
    *got = 0;
    if (fd_ < 0) return false;
    auto *p = static_cast<char *>(dst);
    while (*got < n) {
        const ssize_t r = pread(fd_, p + *got, n - *got, static_cast<off_t>(*got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        *got += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace quelon
