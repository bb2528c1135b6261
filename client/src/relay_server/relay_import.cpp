#include "relay_server/relay_import.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <span>

#include "base/posix_file.hpp"

namespace wendlar {

namespace {

constexpr std::size_t kCountSize = 4;
constexpr std::size_t kRecordFixedSize = 32 + 8 + 4;  // token, time, length
constexpr std::uint64_t kMaxSnapshotBlob = 65536;
constexpr std::string_view kMarkMagic = "WLRYSNP1";
constexpr std::size_t kJournalIdSize = 16;
constexpr std::size_t kMarkSize = 8 + kJournalIdSize + 8;

constexpr std::string_view kJournalMagic = "WLRYJNL1";
constexpr std::size_t kJournalHeaderSize = 8 + kJournalIdSize + kJournalIdSize + 8;
constexpr std::size_t kRecordHeadSize = 8;  // body length, CRC
constexpr std::uint8_t kDeposit = 1;
constexpr std::uint8_t kPull = 2;
constexpr std::uint8_t kSweep = 3;
constexpr std::size_t kDepositFixedSize = 1 + 32 + 8;
constexpr std::size_t kPullBodySize = 1 + 32 + 8;
constexpr std::size_t kSweepBodySize = 1 + 8;
// No deposit carried more than one frame's payload.
constexpr std::size_t kMaxJournalBody = kDepositFixedSize + 65536;

using JournalId = ByteArray<kJournalIdSize>;

struct JournalMark {
    JournalId id{};
    std::uint64_t offset = 0;
    friend bool operator==(const JournalMark&, const JournalMark&) = default;
};

// Reading at any offset of a file through a window of it kept in memory,
// for readers that jump about looking past damage.
class FileWindow {
public:
    FileWindow(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t size() const noexcept { return size_; }

    // Fills `out` from `offset`: true; the file ends first: false.
    Result<bool> read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
        if (offset > size_ || out.size() > size_ - offset) return false;
        if (out.empty()) return true;
        if (out.size() > kWindow) return pread_all(offset, out);
        if (offset < at_ || offset + out.size() > at_ + window_.size()) {
            window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, size_ - offset)));
            auto got = pread_all(offset, window_);
            if (!got) return got;
            at_ = offset;
            if (!*got) {
                window_.clear();
                return false;
            }
        }
        std::memcpy(out.data(), window_.data() + (offset - at_), out.size());
        return true;
    }

private:
    static constexpr std::size_t kWindow = 1 << 20;
    Result<bool> pread_all(std::uint64_t offset, std::span<std::uint8_t> out) {
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = retry_eintr(
                [&] { return ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done)); });
            if (n < 0) return fail(Error::last_os());
            if (n == 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    int fd_;
    std::uint64_t size_;
    Bytes window_;
    std::uint64_t at_ = 0;
};

struct OpenedFile {
    Fd fd;
    std::uint64_t size = 0;
};

// The file at `path`; absent when there is none.
Result<std::optional<OpenedFile>> open_old(const std::string& path) {
    const int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<OpenedFile>{};
        return fail(Error::last_os().wrap(fmt::format("reading {}", path)));
    }
    OpenedFile out{Fd(fd), 0};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(Error::last_os().wrap(fmt::format("reading {}", path)));
    out.size = static_cast<std::uint64_t>(st.st_size);
    return std::optional<OpenedFile>(std::move(out));
}

std::uint32_t crc_of(ByteView bytes) {
    return static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

// ---- the snapshot

struct RecordHead {
    RelayToken token{};
    std::uint64_t time = 0;
    std::uint32_t length = 0;
};

// The records of one snapshot between the count and `data_end` (the mark,
// or the end of the file).
class SnapshotRecords {
public:
    SnapshotRecords(FileWindow& file, std::uint64_t data_end) : file_(file), data_end_(data_end) {}

    // The record at `at` when it fits before the end with a length a blob
    // can have.
    Result<std::optional<RecordHead>> head_at(std::uint64_t at) {
        if (at > data_end_ || data_end_ - at < kRecordFixedSize) return std::optional<RecordHead>{};
        ByteArray<kRecordFixedSize> raw{};
        auto got = file_.read_at(at, raw);
        if (!got) return fail(std::move(got.error()));
        if (!*got) return std::optional<RecordHead>{};
        ByteReader r(raw);
        RecordHead h{*r.array<32>(), *r.u64(), *r.u32()};
        if (h.length > kMaxSnapshotBlob || h.length > data_end_ - at - kRecordFixedSize)
            return std::optional<RecordHead>{};
        return std::optional<RecordHead>(h);
    }

    // How many records lead from `at` exactly to the end; -1 when they do
    // not. Remembered per offset, so that trying every offset of a damaged
    // stretch costs no more than reading it.
    Result<std::int64_t> records_to_end(std::uint64_t at) {
        std::vector<std::uint64_t> path;
        std::int64_t result = -1;
        for (;;) {
            if (at == data_end_) {
                result = 0;
                break;
            }
            if (auto it = memo_.find(at); it != memo_.end()) {
                result = it->second;
                break;
            }
            auto h = head_at(at);
            if (!h) return fail(std::move(h.error()));
            if (!*h) break;
            path.push_back(at);
            at += kRecordFixedSize + (*h)->length;
        }
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            if (result >= 0) ++result;
            memo_[*it] = result;
        }
        return result;
    }

    // Where reading goes on after the damaged record at `at`: the last
    // offset from which exactly `remaining` records lead to the end, else
    // the last from which the most records do. The last, because a false
    // record can start a little before a true one and span it (a length
    // read from the high bytes of a time), which leaves the count the same.
    Result<std::optional<std::uint64_t>> resume_after(std::uint64_t at, std::uint64_t remaining) {
        std::optional<std::uint64_t> exact, most;
        std::int64_t most_count = -1;
        const std::uint64_t from = at + kRecordFixedSize;
        const std::uint64_t to = std::min(data_end_, from + kMaxSnapshotBlob);
        for (std::uint64_t q = from; q <= to; ++q) {
            auto n = records_to_end(q);
            if (!n) return fail(std::move(n.error()));
            if (*n < 0) continue;
            if (static_cast<std::uint64_t>(*n) == remaining) exact = q;
            if (*n >= most_count) most_count = *n, most = q;
        }
        return exact ? exact : most;
    }

private:
    FileWindow& file_;
    std::uint64_t data_end_;
    std::map<std::uint64_t, std::int64_t> memo_;
};

Result<std::optional<JournalMark>> mark_at(FileWindow& file, std::uint64_t at) {
    ByteArray<kMarkSize> raw{};
    auto got = file.read_at(at, raw);
    if (!got) return fail(std::move(got.error()));
    if (!*got) return std::optional<JournalMark>{};
    ByteReader m(raw);
    if (as_text(*m.bytes(kMarkMagic.size())) != kMarkMagic) return std::optional<JournalMark>{};
    JournalMark mark;
    mark.id = *m.array<kJournalIdSize>();
    mark.offset = *m.u64();
    return std::optional<JournalMark>(mark);
}

struct ReadSnapshot {
    std::uint64_t restored = 0;
    std::uint32_t declared = 0;
    bool damaged = false;
    std::optional<JournalMark> mark;
};

// Past a damaged record, reading goes on at an offset from which the
// records after it lead exactly to the mark at the end.
Result<ReadSnapshot> read_snapshot(FileWindow& file, RelayStore& store) {
    ReadSnapshot out;
    ByteArray<kCountSize> head{};
    auto got = file.read_at(0, head);
    if (!got) return fail(std::move(got.error()));
    if (!*got) {
        out.damaged = true;
        return out;
    }
    out.declared = *ByteReader(head).u32();

    std::optional<JournalMark> tail_mark;
    if (file.size() >= kCountSize + kMarkSize) {
        auto m = mark_at(file, file.size() - kMarkSize);
        if (!m) return fail(std::move(m.error()));
        tail_mark = *m;
    }
    const std::uint64_t data_end = tail_mark ? file.size() - kMarkSize : file.size();
    SnapshotRecords records(file, data_end);

    std::uint64_t at = kCountSize;
    std::uint64_t seen = 0;  // records restored or lost
    Bytes blob;
    while (seen < out.declared) {
        auto h = records.head_at(at);
        if (!h) return fail(std::move(h.error()));
        if (!*h) {
            out.damaged = true;
            if (!tail_mark) break;  // nothing to find the way back by
            auto resume = records.resume_after(at, out.declared - seen - 1);
            if (!resume) return fail(std::move(resume.error()));
            if (!*resume) break;
            at = **resume;
            ++seen;  // the damaged record is lost
            continue;
        }
        blob.resize((*h)->length);
        auto b = file.read_at(at + kRecordFixedSize, blob);
        if (!b) return fail(std::move(b.error()));
        if (!*b) {
            out.damaged = true;
            break;
        }
        restore_blob(store, (*h)->token, (*h)->time, blob);
        ++out.restored;
        ++seen;
        at += kRecordFixedSize + (*h)->length;
    }
    // Bytes after the counted records are ignored; a mark right after them
    // (or the one at the end of a damaged file) names the journal.
    if (tail_mark && (at == data_end || out.damaged)) out.mark = tail_mark;
    return out;
}

// ---- the journal

// The body of the record at `at` when it is whole before `to`, passes its
// check and is of a known kind and size.
Result<bool> record_at(FileWindow& file, std::uint64_t at, std::uint64_t to, Bytes& body) {
    if (at > to || to - at < kRecordHeadSize) return false;
    ByteArray<kRecordHeadSize> head{};
    auto got = file.read_at(at, head);
    if (!got || !*got) return got;
    ByteReader h(head);
    const std::uint32_t length = *h.u32();
    const std::uint32_t crc = *h.u32();
    if (length == 0 || length > kMaxJournalBody || length > to - at - kRecordHeadSize) return false;
    body.resize(length);
    got = file.read_at(at + kRecordHeadSize, body);
    if (!got || !*got) return got;
    if (crc_of(body) != crc) return false;
    switch (body[0]) {
        case kDeposit:
            return length >= kDepositFixedSize;
        case kPull:
            return length == kPullBodySize;
        case kSweep:
            return length == kSweepBodySize;
        default:
            return false;
    }
}

// True when [from, to) holds only zero bytes (room made ahead of the
// records).
Result<bool> zeros_only(FileWindow& file, std::uint64_t from, std::uint64_t to) {
    Bytes chunk;
    for (std::uint64_t at = from; at < to;) {
        chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(to - at, 1 << 16)));
        auto got = file.read_at(at, chunk);
        if (!got || !*got) return got;
        if (std::any_of(chunk.begin(), chunk.end(), [](std::uint8_t b) { return b != 0; })) return false;
        at += chunk.size();
    }
    return true;
}

// The end of the records at `at`, where nothing whole follows: the room
// made ahead of them (zeros), or a record whose writing a crash cut off,
// its body running past the end or into the zeros after it.
Result<bool> end_at(FileWindow& file, std::uint64_t at, std::uint64_t to) {
    if (to - at < kRecordHeadSize) return true;
    ByteArray<4> length{};
    auto got = file.read_at(at, length);
    if (!got || !*got) return got;
    const std::uint32_t n = load_u32_be(length.data());
    if (n == 0) return zeros_only(file, at, to);
    if (n > kMaxJournalBody) return false;
    if (n > to - at - kRecordHeadSize) return true;
    return zeros_only(file, at + kRecordHeadSize + n, to);
}

// Whether the records from `at` lead whole to the end of the journal.
Result<bool> leads_to_end(FileWindow& file, std::uint64_t at, std::uint64_t to) {
    Bytes body;
    for (;;) {
        if (at == to) return true;
        auto ok = record_at(file, at, to, body);
        if (!ok) return fail(std::move(ok.error()));
        if (!*ok) return end_at(file, at, to);
        at += kRecordHeadSize + body.size();
    }
}

// Where reading goes on past the record at `at` that fails its check: the
// first offset after it from which the records lead whole to the end, else
// the first at which one record passes.
Result<std::optional<std::uint64_t>> journal_resume(FileWindow& file, std::uint64_t at, std::uint64_t to) {
    Bytes body;
    std::optional<std::uint64_t> first_passing;
    for (std::uint64_t q = at + 1; q + kRecordHeadSize <= to; ++q) {
        auto r = record_at(file, q, to, body);
        if (!r) return fail(std::move(r.error()));
        if (!*r) continue;
        if (!first_passing) first_passing = q;
        auto whole = leads_to_end(file, q, to);
        if (!whole) return fail(std::move(whole.error()));
        if (*whole) return std::optional<std::uint64_t>(q);
    }
    return first_passing;
}

struct JournalHeader {
    JournalId id{};
    JournalMark base;
    bool magic_ok = false;
};

Result<std::optional<JournalHeader>> read_journal_header(FileWindow& file) {
    ByteArray<kJournalHeaderSize> raw{};
    auto got = file.read_at(0, raw);
    if (!got) return fail(std::move(got.error()));
    if (!*got) return std::optional<JournalHeader>{};
    ByteReader h(raw);
    JournalHeader out;
    out.magic_ok = as_text(*h.bytes(kJournalMagic.size())) == kJournalMagic;
    out.id = *h.array<kJournalIdSize>();
    out.base.id = *h.array<kJournalIdSize>();
    out.base.offset = *h.u64();
    return std::optional<JournalHeader>(out);
}

// Applies the records of [from, to) to `store` in order. `whole`: nothing
// before them was found damaged; it turns false at the first damage here,
// and pulls are applied only while it holds.
Result<void> apply_journal(FileWindow& file, std::uint64_t from, std::uint64_t to, RelayStore& store, bool whole,
                           OldRelayStore& out) {
    Bytes body;
    std::uint64_t at = from;
    std::uint64_t damaged = 0, damaged_bytes = 0;
    while (at < to) {
        auto ok = record_at(file, at, to, body);
        if (!ok) return fail(std::move(ok.error()));
        if (!*ok) {
            auto end = end_at(file, at, to);
            if (!end) return fail(std::move(end.error()));
            // A record cut short at the end was never acknowledged.
            if (*end) break;
            auto next = journal_resume(file, at, to);
            if (!next) return fail(std::move(next.error()));
            whole = false;
            ++damaged;
            damaged_bytes += (*next ? **next : to) - at;
            if (!*next) break;
            at = **next;
            continue;
        }
        ByteReader b(body);
        const std::uint8_t kind = *b.u8();
        if (kind == kDeposit) {
            const RelayToken token = *b.array<32>();
            const std::uint64_t time = *b.u64();
            restore_blob(store, token, time, b.rest());
            ++out.journal_records;
        } else if (kind == kPull) {
            const RelayToken token = *b.array<32>();
            const std::uint64_t count = *b.u64();
            if (whole) {
                restore_pull(store, token, count);
                ++out.journal_records;
            } else {
                ++out.pulls_not_applied;
            }
        } else {
            purge_expired_blobs(store, *b.u64());
            ++out.journal_records;
        }
        at += kRecordHeadSize + body.size();
    }
    if (damaged != 0)
        out.damage.push_back(
            fmt::format("the journal has {} damaged stretch(es) of {} byte(s), skipped", damaged, damaged_bytes));
    return {};
}

}  // namespace

std::string relay_journal_path(const std::string& data_path) { return data_path + ".journal"; }

Result<OldRelayStore> read_old_relay_store(const std::string& path, RelayStore& store) {
    OldRelayStore out;
    auto snapshot_file = open_old(path);
    if (!snapshot_file) return fail(std::move(snapshot_file.error()));
    const std::string journal_path = relay_journal_path(path);
    auto journal_file = open_old(journal_path);
    if (!journal_file) return fail(std::move(journal_file.error()));

    std::optional<JournalMark> mark;
    bool snapshot_whole = true;
    if (!*snapshot_file || (*snapshot_file)->size == 0) {
        if (!*journal_file) return out;  // no store at all
        snapshot_whole = false;
        out.damage.push_back(
            fmt::format("the snapshot is {} beside its journal", *snapshot_file ? "empty" : "missing"));
    } else {
        FileWindow file((*snapshot_file)->fd.get(), (*snapshot_file)->size);
        auto read = read_snapshot(file, store);
        if (!read) return fail(std::move(read.error()).wrap(fmt::format("reading {}", path)));
        out.snapshot_blobs = read->restored;
        mark = read->mark;
        if (read->damaged) {
            snapshot_whole = false;
            out.damage.push_back(
                fmt::format("the snapshot is damaged ({} of {} blob(s) read)", read->restored, read->declared));
        }
        if (!mark && snapshot_whole) return out;  // the format before journals: no changes beside it
        if (mark && !*journal_file) {
            out.damage.push_back(fmt::format("the journal the snapshot names ({}) is missing", journal_path));
            return out;
        }
        if (!*journal_file) return out;
    }

    // The journal: read from the mark's offset when it is the one the mark
    // names, whole when it was started from that point (and, with the mark
    // lost, whole as well: a journal goes on from the last snapshot).
    FileWindow file((*journal_file)->fd.get(), (*journal_file)->size);
    auto header = read_journal_header(file);
    if (!header) return fail(std::move(header.error()).wrap(fmt::format("reading {}", journal_path)));
    if (!*header) {
        out.damage.push_back(fmt::format("the journal is {} byte(s), shorter than its header", file.size()));
        return out;
    }
    std::optional<std::uint64_t> from;
    if (!mark)
        from = kJournalHeaderSize;
    else if ((*header)->id == mark->id)
        from = std::max<std::uint64_t>(mark->offset, kJournalHeaderSize);
    else if ((*header)->base == *mark)
        from = kJournalHeaderSize;
    else if ((*header)->magic_ok)
        return out;  // already part of the snapshot
    if (!(*header)->magic_ok) out.damage.push_back("the journal's header is damaged");
    if (!from) return out;  // no telling which records the snapshot needs
    if (*from > file.size()) {
        out.damage.push_back(
            fmt::format("the journal is {} byte(s), shorter than the snapshot says ({})", file.size(), *from));
        return out;
    }
    if (auto applied = apply_journal(file, *from, file.size(), store, snapshot_whole && (*header)->magic_ok, out);
        !applied)
        return fail(std::move(applied.error()).wrap(fmt::format("reading {}", journal_path)));
    return out;
}

}  // namespace wendlar
