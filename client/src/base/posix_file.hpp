// POSIX file helpers shared by every module: an owned descriptor, retrying
// calls a signal interrupts, writing in full, directory syncs and the
// cross-process advisory lock.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

// An open file descriptor, closed when the object goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset() noexcept;
    // Closes now; the result of close(2).
    int close() noexcept;

private:
    int fd_ = -1;
};

// Calls `f` again while it fails with EINTR; its last result.
template <class F>
auto retry_eintr(F f) {
    for (;;) {
        auto r = f();
        if (r >= 0 || errno != EINTR) return r;
    }
}

// Every byte, over as many writes as it takes; the OS error otherwise.
Result<void> write_all(int fd, ByteView bytes);

// The directory part of `path`: "." without a slash, "/" for the root.
std::string parent_dir(const std::string& path);

// Makes a rename or creation in the directory `dir` durable.
Result<void> sync_dir(const std::string& dir);

// An exclusive OS advisory lock (flock) on a lock file, held until the object
// is destroyed or moved from. Two holders never overlap, whether they are two
// processes or two threads of one process (each lock opens the file afresh).
// Files that are replaced whole by a rename are guarded by a lock file of
// their own beside them, since the rename gives the file itself a new inode.
class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Waits until the lock on `path` (created mode 0600 when missing; a link
    // is not followed) is granted.
    static Result<FileLock> acquire(const std::string& path);
    // Takes the lock only when nobody holds it: absent when another holder
    // has it, an error when the lock file cannot be opened.
    static Result<std::optional<FileLock>> try_acquire(const std::string& path);

    [[nodiscard]] bool held() const { return fd_ >= 0; }

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace wendlar
