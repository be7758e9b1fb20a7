// Files that appear complete or not at all: written to a temporary file beside the target, renamed
// over it only once every write, the flush and the close succeeded.
#ifndef QUELON_RUN_ATOMIC_FILE_H
#define QUELON_RUN_ATOMIC_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qrun {

class AtomicFile {
public:
    AtomicFile() = default;
    ~AtomicFile();  // removes the temporary file unless committed
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;
    AtomicFile(AtomicFile &&other) noexcept;
    AtomicFile &operator=(AtomicFile &&other) noexcept;

    // Creates the target's folder and the temporary file beside the target. False with the reason.
    bool Open(const std::string &target, bool overwrite, std::string *error);
    bool Write(const void *data, size_t size);
    // Flushes to the disk, closes and renames onto the target (never over an existing file unless
    // overwrite was given). False with the reason; the temporary file is then gone.
    bool Commit(std::string *error);
    // Drops the temporary file.
    void Abandon();

    bool isOpen() const { return fd_ >= 0; }
    const std::string &tempPath() const { return temp_; }
    const std::string &target() const { return target_; }

private:
    int fd_ = -1;
    int writeErrno_ = 0;  // the first failed write, reported by Commit
    bool overwrite_ = false;
    std::string target_, temp_;
};

// Writes a whole file that way.
bool WriteFileAtomic(const std::string &target, const void *data, size_t size, bool overwrite, std::string *error);
inline bool WriteFileAtomic(const std::string &target, const std::vector<uint8_t> &bytes, bool overwrite,
                            std::string *error)
{
    return WriteFileAtomic(target, bytes.data(), bytes.size(), overwrite, error);
}

}  // namespace qrun

#endif
