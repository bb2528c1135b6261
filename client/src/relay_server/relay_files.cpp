/*
 * Wraps Linux file calls so that a failure comes back as a Result with the system's error, and
 * builds buffered and mapped access on top. Reads name their offset and leave the file position
 * alone, while writes go on from that position, so opening for append and truncating both set it.
 * WindowReader serves small reads from a stretch held in memory; Writer gathers small writes and,
 * when paced, has WriteBackPacer push them to disk and rest in between. MappedTail maps a tmpfs
 * file piece by piece at fixed addresses, growing at the end and letting go at the start.
 */
#include "relay_server/relay_files.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace wendlar::relayfile {

namespace {

Result<Fd> open_with(const std::string& path, int flags) {
    // The mode matters only together with O_CREAT, and the umask cuts it down.
    int fd = retry_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, 0666); });
    if (fd < 0) return fail(Error::os(errno));
    return Fd(fd);
}

// Reads from `offset` on until `out` is full or the file ends: how much was read.
Result<std::size_t> read_upto(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    // pread may return less than asked for, so it is repeated until `out` is full. The end of the
    // file is no error here: the caller sees it as a count below out.size().
    while (done < out.size()) {
        ssize_t n = retry_eintr(
            [&] { return ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done)); });
        if (n < 0) return fail(Error::os(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace

Result<Fd> open_for_reading(const std::string& path) { return open_with(path, O_RDONLY); }

Result<Fd> create_for_writing(const std::string& path) { return open_with(path, O_RDWR | O_CREAT | O_TRUNC); }

Result<Fd> open_for_writing(const std::string& path) { return open_with(path, O_RDWR); }

Result<Fd> open_for_appending(const std::string& path) {
    auto fd = open_with(path, O_WRONLY);
    if (!fd) return fd;
    // The position is set once, without O_APPEND: later writes follow it wherever it is moved, as
    // by truncate_to().
    if (::lseek(fd->get(), 0, SEEK_END) < 0) return fail(Error::os(errno));
    return fd;
}

// Compares message texts, so it holds for an error as Error::os made it, not for one whose message
// was changed on the way.
bool is_missing(const Error& error) { return error.message == Error::os(ENOENT).message; }

Result<void> write_two(int fd, ByteView first, ByteView second) {
    iovec parts[2] = {{const_cast<std::uint8_t*>(first.data()), first.size()},
                      {const_cast<std::uint8_t*>(second.data()), second.size()}};
    int at = 0;
    while (at < 2) {
        // An empty part is stepped over first; writev with nothing to write would return 0, which
        // is taken for a failure below.
        if (parts[at].iov_len == 0) {
            ++at;
            continue;
        }
        ssize_t n = ::writev(fd, parts + at, 2 - at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::os(errno));
        }
        if (n == 0) return fail("failed to write whole buffer");
        auto left = static_cast<std::size_t>(n);
        // Moves past what was written. With parts of 10 and 20 bytes and n = 14, the first is used
        // up, left is 4, and the second goes on 4 bytes further with 16 to write.
        while (at < 2 && left >= parts[at].iov_len) {
            left -= parts[at].iov_len;
            parts[at].iov_len = 0;
            ++at;
        }
        if (at < 2) {
            parts[at].iov_base = static_cast<std::uint8_t*>(parts[at].iov_base) + left;
            parts[at].iov_len -= left;
        }
    }
    return {};
}

Result<void> sync_data(int fd) {
    if (retry_eintr([&] { return ::fdatasync(fd); }) != 0) return fail(Error::os(errno));
    return {};
}

Result<void> write_all_synced(int fd, ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        iovec part{const_cast<std::uint8_t*>(bytes.data() + done), bytes.size() - done};
        // Offset -1: at the file's position, as write does.
        const ssize_t n = ::pwritev2(fd, &part, 1, -1, RWF_DSYNC);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::os(errno));
        }
        if (n == 0) return fail("failed to write whole buffer");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> sync_parent_dir(const std::string& path) { return sync_dir(parent_dir(path)); }

Result<void> rename_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::os(errno));
    return {};
}

Result<std::uint64_t> file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(Error::os(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

Result<bool> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
    auto got = read_upto(fd, offset, out);
    if (!got) return fail(std::move(got.error()));
    return *got == out.size();
}

Result<void> truncate_to(int fd, std::uint64_t size) {
    if (retry_eintr([&] { return ::ftruncate(fd, static_cast<off_t>(size)); }) != 0) return fail(Error::os(errno));
    // ftruncate leaves the position where it was; without the seek, a write after shortening would
    // leave a gap of zeros before it.
    if (::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) return fail(Error::os(errno));
    return {};
}

Result<bool> WindowReader::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    // Written as a subtraction because offset + out.size() could overflow. With size_ 100, 20
    // bytes at 90 are refused, since only 10 remain.
    if (offset > size_ || out.size() > size_ - offset) return false;
    if (out.empty()) return true;  // an empty record: nothing to copy
    if (out.size() > window_size_) return relayfile::read_at(fd_, offset, out);  // larger than the window: directly
    // The window must hold the whole range. If it covers 0 to 100, a read of 20 at 90 refills it
    // from 90 on, so reads that move forward mostly find their bytes in memory.
    if (offset < window_at_ || offset + out.size() > window_at_ + window_.size()) {
        window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(window_size_, size_ - offset)));
        auto got = read_upto(fd_, offset, window_);
        if (!got) return fail(std::move(got.error()));
        window_.resize(*got);
        window_at_ = offset;
        if (*got < out.size()) return false;
    }
    std::memcpy(out.data(), window_.data() + (offset - window_at_), out.size());
    return true;
}

Result<void> keep_as(const std::string& path, const std::string& aside) {
    if (::link(path.c_str(), aside.c_str()) == 0) return sync_parent_dir(aside);
    const int link_error = errno;
    // An existing `aside` is never replaced: this error is final, and the copy made after other
    // link errors opens with O_EXCL for the same reason.
    if (link_error == EEXIST) return fail(Error::os(link_error));
    auto in = open_for_reading(path);
    if (!in) return fail(std::move(in.error()));
    auto out = open_with(aside, O_WRONLY | O_CREAT | O_EXCL);
    if (!out) return fail(std::move(out.error()));
    Bytes chunk(1 << 20);
    for (;;) {
        ssize_t n = retry_eintr([&] { return ::read(in->get(), chunk.data(), chunk.size()); });
        if (n < 0) return fail(Error::os(errno));
        if (n == 0) break;
        if (auto w = write_all(out->get(), ByteView(chunk.data(), static_cast<std::size_t>(n))); !w) return w;
    }
    // Success has to mean that the copy survives a crash, which takes both its contents and its
    // directory entry on disk.
    if (auto d = sync_data(out->get()); !d) return d;
    return sync_parent_dir(aside);
}

namespace {

// A pause as long as `took`, within bounds: a disk that stalls for a while
// does not stall the writer for longer.
void pause_like(std::chrono::steady_clock::duration took) {
    constexpr auto kLongest = std::chrono::milliseconds(50);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(took, kLongest));
}

}  // namespace

void WriteBackPacer::wrote(std::uint64_t bytes) {
    if (bytes == 0) return;
    const auto t0 = std::chrono::steady_clock::now();
    const int done = ::sync_file_range(fd_, static_cast<off_t>(offset_), static_cast<off_t>(bytes),
                                       SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    offset_ += bytes;
    // The rest matches the time the write-back took, up to the bound: 30 ms are followed by 30 ms,
    // 200 ms by 50.
    if (done == 0) pause_like(std::chrono::steady_clock::now() - t0);
}

Result<void> Writer::put(ByteView bytes) {
    auto w = write_all(fd_, bytes);
    if (w && paced_) pacer_.wrote(bytes.size());
    return w;
}

Result<void> Writer::write(ByteView bytes) {
    if (buffer_.size() + bytes.size() > kBufferSize) {
        // What is buffered goes out first, so that bytes reach the file in the order of the calls,
        // even when a large piece then bypasses the buffer.
        if (auto f = flush(); !f) return f;
        if (bytes.size() >= kBufferSize) return put(bytes);
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
}

Result<void> Writer::flush() {
    if (buffer_.empty()) return {};
    auto w = put(buffer_);
    // Cleared after a failed write too: part of it may be in the file already, and a second flush
    // would write that part again.
    buffer_.clear();
    return w;
}

void free_gradually(int fd) {
    constexpr std::uint64_t kStep = 1 << 20;
    auto size = file_size(fd);
    if (!size) return;  // freed at its close
    // Cuts from the end, 1 MiB at a time, and leaves the last step or less to the close: 3.5 MiB
    // shrinks to 2.5, 1.5 and 0.5.
    for (std::uint64_t left = *size; left > kStep;) {
        left -= kStep;
        const auto t0 = std::chrono::steady_clock::now();
        if (retry_eintr([&] { return ::ftruncate(fd, static_cast<off_t>(left)); }) != 0) return;
        (void)sync_data(fd);
        // Twice as long: the syncs of requests meanwhile each carry no more
        // than one step.
        pause_like(2 * (std::chrono::steady_clock::now() - t0));
    }
}

std::unique_ptr<MappedTail> MappedTail::of(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0 || fs.f_type != TMPFS_MAGIC) return nullptr;
    // Reserves addresses only, without memory behind them. Pieces are later mapped over this range
    // at base_ plus their file offset, so addresses stay valid as the mapping grows.
    void* base = ::mmap(nullptr, kReserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    return std::unique_ptr<MappedTail>(new MappedTail(fd, static_cast<std::uint8_t*>(base)));
}

MappedTail::~MappedTail() { ::munmap(base_, kReserved); }

bool MappedTail::extend_to(std::uint64_t at, std::uint64_t end) {
    std::uint64_t to = to_.load();
    if (end <= to) return true;
    // Rounded up to whole pieces: with pieces of 4, an end of 9 gives 12. mmap needs page-aligned
    // offsets, so kPiece has to be a multiple of the page size.
    const std::uint64_t upto = (end + kPiece - 1) / kPiece * kPiece;
    if (upto > kReserved) return false;
    if (to == 0) {  // the first piece: the one `at` is in
        to = at / kPiece * kPiece;
        from_.store(to);
    }
    const auto len = static_cast<std::size_t>(upto - to);
    // Allocated (zeros) first, so that no page mapped lacks room.
    if (retry_eintr([&] { return ::fallocate(fd_, 0, static_cast<off_t>(to), static_cast<off_t>(len)); }) != 0)
        return false;
    if (::mmap(base_ + to, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd_,
               static_cast<off_t>(to)) == MAP_FAILED)
        return false;
    // The first write to a page costs far more than a record's copy (the
    // system sets the page up for this process then): each page of the
    // stretch past `at` is written once here, before any record goes
    // there, with what it holds. A request's thread that wakes on this
    // processor meanwhile gets it every few pages.
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    int touched = 0;
    for (std::uint64_t p = std::max(to, (at + page - 1) / page * page); p < upto; p += page) {
        std::atomic_ref<std::uint8_t>(base_[p]).fetch_or(0, std::memory_order_relaxed);
        if (++touched % 32 == 0) std::this_thread::yield();
    }
    // Stored last, with release order: whoever loads the new end with acquire finds the pages
    // mapped. After a failure above, the old end stands and a later call can try the same stretch
    // again.
    to_.store(upto, std::memory_order_release);
    return true;
}

void MappedTail::release_below(std::uint64_t at) {
    const std::uint64_t from = from_.load();
    // Rounded down, so the piece that holds `at` stays mapped: with pieces of 4, an `at` of 11
    // releases up to 8.
    const std::uint64_t upto = std::min(at, to_.load()) / kPiece * kPiece;
    if (upto <= from) return;
    // The new start is published before the pages go. Mapping over them, instead of unmapping,
    // keeps the addresses reserved, so no other mapping can land inside the range.
    from_.store(upto, std::memory_order_release);
    // Back to reserved address space, which no one touches.
    (void)::mmap(base_ + from, static_cast<std::size_t>(upto - from), PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

}  // namespace wendlar::relayfile
