// Plain file access for the relay's snapshot and journal: buffered reading
// and writing of files that may be far larger than one buffer, and syncing.
// Every failure is an OS error value.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/posix_file.hpp"
#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar::relayfile {

using ::wendlar::Fd;
using ::wendlar::write_all;

// Opens `path` for reading; a missing file is the OS error ENOENT, which
// is_missing() recognises.
Result<Fd> open_for_reading(const std::string& path);
// Creates or truncates `path` for writing (mode 0666 before the umask);
// readable too, so that it can be mapped (MappedTail).
Result<Fd> create_for_writing(const std::string& path);
// Opens an existing file for writing, at its start; readable too.
Result<Fd> open_for_writing(const std::string& path);
// Opens an existing file for appending at its end.
Result<Fd> open_for_appending(const std::string& path);
bool is_missing(const Error& error);

// Both buffers in order, over as many writes as it takes.
Result<void> write_two(int fd, ByteView first, ByteView second);
Result<void> sync_data(int fd);
// write_all, each write also synced as sync_data would (one call for both).
Result<void> write_all_synced(int fd, ByteView bytes);
// Makes a rename or creation in the directory of `path` durable.
Result<void> sync_parent_dir(const std::string& path);
Result<void> rename_file(const std::string& from, const std::string& to);
Result<std::uint64_t> file_size(int fd);
Result<void> truncate_to(int fd, std::uint64_t size);
// Fills `out` with the bytes of `fd` from `offset` on: true; the file ends
// first: false.
Result<bool> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);

// Reading at any offset of a file of known size through a window of the
// file kept in memory, for readers that jump about (looking past damage).
class WindowReader {
public:
    static constexpr std::size_t kWindowSize = 1 << 20;
    // `window`: how much is read at a time; a reader that needs a few bytes
    // out of every large record reads less with a small one.
    WindowReader(int fd, std::uint64_t size, std::size_t window = kWindowSize)
        : fd_(fd), size_(size), window_size_(window) {}
    std::uint64_t size() const noexcept { return size_; }
    // Fills `out` from `offset`: true; the file ends first: false.
    Result<bool> read_at(std::uint64_t offset, std::span<std::uint8_t> out);

private:
    int fd_;
    std::uint64_t size_;
    std::size_t window_size_;
    Bytes window_;
    std::uint64_t window_at_ = 0;
};

// Makes `aside` a second name of the file at `path` (a hard link, or a copy
// where links are not allowed), so that the file survives its replacement.
Result<void> keep_as(const std::string& path, const std::string& aside);

// A file written beside requests that wait for their own syncs on the same
// disk: each piece is written back before the next one goes, and then the
// writer pauses as long as that took, so that it keeps the disk busy half
// the time at most and a request's sync never waits behind a large backlog.
// Costs nothing where syncs cost nothing (tmpfs).
class WriteBackPacer {
public:
    explicit WriteBackPacer(int fd, std::uint64_t offset = 0) : fd_(fd), offset_(offset) {}
    // `bytes` more were written after what was paced so far. A file system
    // that cannot write a range back is not paced; a failing write surfaces
    // at the final sync.
    void wrote(std::uint64_t bytes);

private:
    int fd_;
    std::uint64_t offset_;
};

// Sequential writing through a buffer; large pieces go straight out. A
// paced writer writes each buffer back before it takes the next.
class Writer {
public:
    explicit Writer(int fd, bool paced = false) : fd_(fd), pacer_(fd) , paced_(paced) { buffer_.reserve(kBufferSize); }
    Result<void> write(ByteView bytes);
    Result<void> flush();

private:
    static constexpr std::size_t kBufferSize = 1 << 20;
    Result<void> put(ByteView bytes);
    int fd_;
    WriteBackPacer pacer_;
    bool paced_;
    Bytes buffer_;
};

// Gives back the blocks of a file that no name refers to any more (`fd`
// open for writing) a MiB at a time, each step its own small change on
// disk with a pause after it: freed all at once when its last descriptor
// closes, the blocks of a large file (and their discard) hold up every sync
// of the file system meanwhile. The descriptor stays open.
void free_gradually(int fd);

// The end of a file that lives in memory (tmpfs), mapped for writing:
// bytes copied into it are in the file at once, without a system call, and
// stay there should the process die. Its pages are allocated before they
// are mapped, so a copy into the mapped stretch never faults for want of
// room (only a truncation by another process could make it fault). Only a
// few MiB around the end are mapped at a time: the stretch behind the
// writer is let go, so the file's pages are not counted as the process's
// memory. Extending and letting go are for one thread at a time; `room`
// may be called from any thread meanwhile.
class MappedTail {
public:
    // A tail for `fd` (open for reading and writing), or none when the
    // file does not live in memory or cannot be mapped.
    static std::unique_ptr<MappedTail> of(int fd);
    ~MappedTail();
    MappedTail(const MappedTail&) = delete;
    MappedTail& operator=(const MappedTail&) = delete;

    // Where [at, at + n) may be written, when it is mapped.
    std::uint8_t* room(std::uint64_t at, std::uint64_t n) const noexcept {
        const std::uint64_t to = to_.load(std::memory_order_acquire);
        if (at < from_.load(std::memory_order_acquire) || at > to || n > to - at) return nullptr;
        return base_ + at;
    }
    // The end of the mapped stretch.
    std::uint64_t end() const noexcept { return to_.load(std::memory_order_acquire); }
    // Maps the file up to `end` at least, making it that long (with zeros)
    // where it is shorter; the first time, from `at` on (where it is
    // written next). False when the file system has no room or the address
    // space reserved for it is full.
    bool extend_to(std::uint64_t at, std::uint64_t end);
    // Lets go of the stretch before `at` (nothing there is written again).
    void release_below(std::uint64_t at);

private:
    static constexpr std::uint64_t kPiece = 1 << 20;
    static constexpr std::uint64_t kReserved = std::uint64_t{64} << 30;
    MappedTail(int fd, std::uint8_t* base) : fd_(fd), base_(base) {}
    int fd_;
    std::uint8_t* base_;  // kReserved bytes of address space: file offset = address - base
    std::atomic<std::uint64_t> from_{0}, to_{0};
};

}  // namespace wendlar::relayfile
