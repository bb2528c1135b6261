/*
 * Turns POSIX descriptor calls into owned objects and Result errors built from errno. Both ways of
 * taking a lock go through open_lock_file, then flock the descriptor and hand it to a FileLock,
 * whose destructor closes it. When the lock file neither exists nor can be created, a sentinel
 * travels back instead of a descriptor and becomes an empty FileLock, so success does not imply
 * held(). Errno is read before any further call that could overwrite it.
 */
#include "base/posix_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

namespace wendlar {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        // The old descriptor is closed first, then other gives up its own, so exactly one object
        // is left to close it.
        reset();
        fd_ = other.release();
    }
    return *this;
}

void Fd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// release() empties the object before the call, so the destructor does not close the number again,
// even when close fails.
int Fd::close() noexcept { return ::close(release()); }

Result<void> write_all(int fd, ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A short write resumes where it stopped: with 10 bytes and n = 4, the next call gets data
        // + 4 and 6 bytes. An empty buffer makes no call and succeeds.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::last_os());
        }
        // Zero is no error and sets no errno, and retrying it could loop forever.
        if (n == 0) return fail(Error("failed to write whole buffer"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::string parent_dir(const std::string& path) {
    auto slash = path.rfind('/');
    // "a/b" gives "a", "a/" gives "a" as well, and "/x" gives "/" instead of an empty string.
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

Result<void> sync_dir(const std::string& dir) {
    Fd fd(retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!fd.valid()) return fail(Error::last_os());
    if (retry_eintr([&] { return ::fsync(fd.get()); }) != 0) return fail(Error::last_os());
    return {};
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

namespace {

// Stands for a lock that nobody needs: in a directory where this process
// can create no file, no process of this user can write the files the lock
// guards either.
constexpr int kNoLockNeeded = -2;

Result<int> open_lock_file(const std::string& path) {
    int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); });
    if (fd >= 0) return fd;
    // Kept because the second open overwrites errno; the error at the end reports why the first
    // one failed.
    const int code = errno;
    if (code == EROFS || code == EACCES) {
        // A lock file that is there is still taken, opened for reading.
        fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
        if (fd >= 0) return fd;
        // Any other failure here falls through to the error, so a lock file that exists but cannot
        // be read is not skipped.
        if (errno == ENOENT) return kNoLockNeeded;
    }
    return fail(Error::os(code).wrap(fmt::format("cannot open the lock file {}{}", path,
                                                 code == ELOOP ? " (a symbolic link, which is never followed)" : "")));
}

}  // namespace

Result<FileLock> FileLock::acquire(const std::string& path) {
    auto fd = open_lock_file(path);
    if (!fd) return fail(std::move(fd.error()));
    if (*fd == kNoLockNeeded) return FileLock();
    if (retry_eintr([&] { return ::flock(*fd, LOCK_EX); }) != 0) {
        // Built before the close, which may change errno.
        Error e = Error::last_os().wrap(fmt::format("cannot lock {}", path));
        ::close(*fd);
        return fail(std::move(e));
    }
    return FileLock(*fd);
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::string& path) {
    auto fd = open_lock_file(path);
    if (!fd) return fail(std::move(fd.error()));
    // An optional holding an empty FileLock means go ahead without a lock; an optional without a
    // value means another holder has it.
    if (*fd == kNoLockNeeded) return std::optional<FileLock>(FileLock());
    if (retry_eintr([&] { return ::flock(*fd, LOCK_EX | LOCK_NB); }) != 0) {
        const int err = errno;
        ::close(*fd);
        if (err == EWOULDBLOCK) return std::optional<FileLock>();
        return fail(Error::os(err).wrap(fmt::format("cannot lock {}", path)));
    }
    return std::optional<FileLock>(FileLock(*fd));
}

}  // namespace wendlar
