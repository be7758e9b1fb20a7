// Writing dump files under the dump directory, and their names.
#include "diag/dump_file.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "diag/log.h"
#include "quelon/quelon.h"

#ifndef QUELON_DUMP_DIR
// Writes a buffer to a file in one call and builds the names for such files. MakeLocalTimeStamp
// yields a time prefix, and MakeDumpPath joins the dump directory, a prefix, a stage and the image
// size. WriteFile puts its path through IsRelativePath before opening anything.
#define QUELON_DUMP_DIR "/data/vendor/camera/img/"
#endif

namespace quelon {

const char *DumpDir() { return QUELON_DUMP_DIR; }

bool IsRelativePath(const char *path)
{
    // The match may be at any position, so "/a/../b" and "/a./b" are both refused.
    if (path == nullptr || std::strstr(path, "./") != nullptr) {
        QLOGE("it is not absulate path");
        return true;
    }
    return false;
}

int32_t WriteFile(const char *path, const void *data, size_t length)
{
    if (IsRelativePath(path)) {
        QLOGE("file %s is Relative path", path != nullptr ? path : "(null)");
        return RC_OpenFailed;
    }
    // Null data is accepted with length 0, which creates or empties the file.
    if (data == nullptr && length != 0) {
        QLOGE("file %s: data = %p, size = %zu", path, data, length);
        return RC_NullPointer;
    }
    FILE *file = std::fopen(path, "wb");
    if (file == nullptr) {
        QLOGE("open file[%s] Error:%s!", path, std::strerror(errno));
        return RC_OpenFailed;
    }
    size_t written = length != 0 ? std::fwrite(data, 1, length, file) : 0;
    if (written < length) {
        QLOGE("write file Error:%s! size = %zu, write = %zu", path, length, written);
        std::fclose(file);
        return RC_RWFailed;
    }
    // Buffered bytes reach the file only here; a failure now is a failed write too.
    if (std::fclose(file) != 0) {
        QLOGE("write file Error:%s! size = %zu, write = %zu", path, length, static_cast<size_t>(0));
        return RC_RWFailed;
    }
    QLOGD("wirte %s success.", path);
    return 0;
}

std::string MakeDumpPath(const std::string &prefix, const char *stage, int width, int height)
{
    // No separator is added after the prefix, so it must bring its own: "p_", "in", 64 and 48 give
    // p_in_width_64_height_48.nv12 after the directory.
    std::string path = DumpDir();
    path += prefix;
    path += stage != nullptr ? stage : "";
    path += "_width_";
    path += std::to_string(width);
    path += "_height_";
    path += std::to_string(height);
    path += ".nv12";
    return path;
}

std::string MakeLocalTimeStamp()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    time_t seconds = tv.tv_sec;
    tm local{};
    localtime_r(&seconds, &local);
    // 1234567 s and 890123 us make 1234567890 ms, of which 67890 is kept; the number repeats every
    // 100 seconds.
    long long millis = (static_cast<long long>(tv.tv_sec) * 1000LL + tv.tv_usec / 1000) % 100000LL;
    char text[96];
    std::snprintf(text, sizeof(text), "%d-%d-%d-%d-%d-%d-%lld_", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
    return text;
}

}  // namespace quelon
