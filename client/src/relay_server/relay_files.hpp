// Plain file access for the relay's snapshot and journal: buffered reading
// and writing of files that may be far larger than one buffer, and syncing.
// Every failure is an OS error value.
#pragma once

#include <cstddef>
#include <cstdint>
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
// Creates or truncates `path` for writing (mode 0666 before the umask).
Result<Fd> create_for_writing(const std::string& path);
// Opens an existing file for appending at its end.
Result<Fd> open_for_appending(const std::string& path);
bool is_missing(const Error& error);

// Both buffers in order, over as many writes as it takes.
Result<void> write_two(int fd, ByteView first, ByteView second);
Result<void> sync_data(int fd);
// Makes a rename or creation in the directory of `path` durable.
Result<void> sync_parent_dir(const std::string& path);
Result<void> rename_file(const std::string& from, const std::string& to);
Result<std::uint64_t> file_size(int fd);
Result<void> truncate_to(int fd, std::uint64_t size);

// Sequential reading through a buffer.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd), buffer_(kBufferSize) {}
    // Fills `out` completely: true; the file ends first: false (what was
    // there is consumed).
    Result<bool> read(std::span<std::uint8_t> out);
    // The bytes read so far.
    std::uint64_t position() const noexcept { return position_; }

private:
    static constexpr std::size_t kBufferSize = 1 << 20;
    int fd_;
    Bytes buffer_;
    std::size_t begin_ = 0, end_ = 0;
    std::uint64_t position_ = 0;
};

// Reading at any offset of a file of known size through a window of the
// file kept in memory, for readers that jump about (looking past damage).
class WindowReader {
public:
    WindowReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t size() const noexcept { return size_; }
    // Fills `out` from `offset`: true; the file ends first: false.
    Result<bool> read_at(std::uint64_t offset, std::span<std::uint8_t> out);

private:
    static constexpr std::size_t kWindowSize = 1 << 20;
    int fd_;
    std::uint64_t size_;
    Bytes window_;
    std::uint64_t window_at_ = 0;
};

// Makes `aside` a second name of the file at `path` (a hard link, or a copy
// where links are not allowed), so that the file survives its replacement.
Result<void> keep_as(const std::string& path, const std::string& aside);

// Sequential writing through a buffer; large pieces go straight out.
class Writer {
public:
    explicit Writer(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }
    Result<void> write(ByteView bytes);
    Result<void> flush();

private:
    static constexpr std::size_t kBufferSize = 1 << 20;
    int fd_;
    Bytes buffer_;
};

}  // namespace wendlar::relayfile
