// Reading a whole file into memory its caller provides: the one file reader of the library.
#ifndef QUELON_BASE_WHOLE_FILE_H
#define QUELON_BASE_WHOLE_FILE_H

#include <cstddef>
#include <cstdint>

namespace quelon {

// A file opened for reading (close-on-exec) until the object ends. Callers log their own messages.
class WholeFile {
public:
    explicit WholeFile(const char *path);  // a null path opens nothing
    ~WholeFile();
    WholeFile(const WholeFile &) = delete;
    WholeFile &operator=(const WholeFile &) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    // The file's size in bytes (its end position), or -1 when it cannot be found.
    int64_t Size() const;
    // Reads up to n bytes from the file's start into dst; *got counts them (fewer than n at the file's end).
    // False on a read error, with *got counting what came before it.
    bool Read(void *dst, size_t n, size_t *got) const;

private:
    int fd_ = -1;
};

}  // namespace quelon

#endif
