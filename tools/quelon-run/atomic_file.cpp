// Files that appear complete or not at all.
#include "atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qrun {

namespace {

std::string Reason(int err) { return std::strerror(err); }

// rename without replacing: renameat2 where the file system has it, else a hard link (which fails on an
// existing name) and the removal of the temporary name.
int RenameNoReplace(const char *from, const char *to)
{
    // renameat2 refuses an existing name in one step, so no file can slip in between a check and
    // the rename.
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // These three errors mean that the kernel or the file system lacks the flag, so the link is
    // tried. Anything else, EEXIST included, is a real failure, and errno is left for Commit to
    // report.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
    if (link(from, to) != 0) return -1;
    unlink(from);
    return 0;
}

}  // namespace

AtomicFile::~AtomicFile() { Abandon(); }

// The members' initial values (no descriptor, empty names) make the Abandon inside the assignment
// harmless here.
AtomicFile::AtomicFile(AtomicFile &&other) noexcept { *this = std::move(other); }

AtomicFile &AtomicFile::operator=(AtomicFile &&other) noexcept
{
    if (this != &other) {
        // Our own descriptor and temporary file go first; overwriting the fields would leak both.
        Abandon();
        fd_ = other.fd_;
        writeErrno_ = other.writeErrno_;
        overwrite_ = other.overwrite_;
        target_ = std::move(other.target_);
        temp_ = std::move(other.temp_);
        // The source must forget both, or its destructor would close our descriptor and unlink our
        // file.
        other.fd_ = -1;
        other.temp_.clear();
    }
    return *this;
}

bool AtomicFile::Open(const std::string &target, bool overwrite, std::string *error)
{
    Abandon();
    target_ = target;
    overwrite_ = overwrite;
    writeErrno_ = 0;
    const std::filesystem::path path(target);
    const std::filesystem::path parent = path.parent_path();
    std::error_code ec;
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) {
        *error = "cannot create the folder " + parent.string() + ": " + ec.message();
        return false;
    }
    // symlink_status does not follow links, so a dangling link counts as existing. This check only
    // fails early: a file that appears later is caught by Commit's rename.
    if (!overwrite && std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
        *error = target + " exists (give --overwrite to replace it)";
        return false;
    }
    // A name of its own in the target's folder, so that the rename stays on one file system.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        // For target "out/a.bin", process 4321 and a counter at 0 this gives
        // "out/.a.bin.tmp-4321-0".
        const std::string name = (parent.empty() ? std::string() : parent.string() + "/") + "." +
                                 path.filename().string() + ".tmp-" + std::to_string(getpid()) + "-" +
                                 std::to_string(counter++);
        // O_EXCL makes open fail on a name already there, so another writer's temporary file is
        // never reused or truncated.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_ = fd;
            temp_ = name;
            return true;
        }
        // Only a taken name is worth another try, with the next counter value.
        if (errno != EEXIST) {
            *error = "cannot write " + target + ": " + Reason(errno);
            return false;
        }
    }
    *error = "cannot write " + target + ": no free temporary name beside it";
    return false;
}

bool AtomicFile::Write(const void *data, size_t size)
{
    if (fd_ < 0) return false;
    // After one failure the content has a gap, so later writes are refused and the first errno is
    // kept.
    if (writeErrno_ != 0) return false;
    const char *p = static_cast<const char *>(data);
    // write may take less than asked: of 10 bytes it may take 4, and the loop goes on with the
    // other 6.
    while (size > 0) {
        const ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            writeErrno_ = errno;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool AtomicFile::Commit(std::string *error)
{
    if (fd_ < 0) {
        *error = "cannot write " + target_ + ": not open";
        return false;
    }
    int err = writeErrno_;
    // The flush comes before the rename, so that the target's name is not given to data that
    // failed to reach the disk.
    if (err == 0 && fsync(fd_) != 0) err = errno;
    const int fd = fd_;
    // Cleared before the close, so that a later Abandon cannot close the same number again.
    fd_ = -1;
    // Closed even after a failure, but an earlier error takes precedence in the report.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0) {
        const int rc = overwrite_ ? std::rename(temp_.c_str(), target_.c_str())
                                  : RenameNoReplace(temp_.c_str(), target_.c_str());
        if (rc != 0) err = errno;
    }
    if (err != 0) {
        unlink(temp_.c_str());
        temp_.clear();
        *error = err == EEXIST ? target_ + " exists (give --overwrite to replace it)"
                               : "cannot write " + target_ + ": " + Reason(err);
        return false;
    }
    temp_.clear();
    return true;
}

// May be called repeatedly; after Commit both fields are already cleared, so the destructor leaves
// the target alone.
void AtomicFile::Abandon()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        temp_.clear();
    }
}

bool WriteFileAtomic(const std::string &target, const void *data, size_t size, bool overwrite, std::string *error)
{
    AtomicFile f;
    if (!f.Open(target, overwrite, error)) return false;
    if (!f.Write(data, size)) {
        f.Commit(error);  // reports the failed write and removes the temporary file
        return false;
    }
    return f.Commit(error);
}

}  // namespace qrun
