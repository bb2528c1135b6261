#include "relay_server/relay_snapshot.hpp"

#include <limits>
#include <map>
#include <vector>

#include "relay_server/relay_files.hpp"

namespace wendlar {

namespace {

Result<void> write_snapshot_to(relayfile::Writer& sink, const RelayStore& store,
                               const std::optional<JournalMark>& mark) {
    const std::uint64_t count = store.total_blobs();
    if (count > std::numeric_limits<std::uint32_t>::max()) return fail("too many blobs for one snapshot");
    ByteWriter head(kSnapshotCountSize);
    head.u32(static_cast<std::uint32_t>(count));
    if (auto w = sink.write(head.view()); !w) return w;

    Result<void> status;
    std::uint64_t written = 0;
    store.for_each_blob([&](const RelayToken& token, std::uint64_t time, ByteView blob) {
        if (!status) return;
        ByteWriter fixed(kSnapshotRecordFixedSize);
        fixed.bytes(token).u64(time).u32(static_cast<std::uint32_t>(blob.size()));
        status = sink.write(fixed.view());
        if (status) status = sink.write(blob);
        ++written;
    });
    if (!status) return status;
    if (written != count) throw Fatal("relay store count disagrees with its queues");
    if (mark) {
        ByteWriter m(kSnapshotMarkSize);
        m.text(kSnapshotMarkMagic).bytes(mark->id).u64(mark->offset);
        if (auto w = sink.write(m.view()); !w) return w;
    }
    return sink.flush();
}

}  // namespace

std::string snapshot_temp_path(const std::string& path) {
    const std::size_t name_at = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    const std::size_t dot = path.rfind('.');
    std::string temp;
    if (dot == std::string::npos || dot <= name_at)  // no extension (".hidden" has none either)
        temp = path + ".tmp";
    else
        temp = path.substr(0, dot) + ".tmp";
    if (temp == path) temp += ".tmp";
    return temp;
}

namespace {

struct RecordHead {
    RelayToken token{};
    std::uint64_t time = 0;
    std::uint32_t length = 0;
};

// The records of one snapshot file between the count and `data_end` (the
// mark, or the end of the file).
class SnapshotRecords {
public:
    SnapshotRecords(relayfile::WindowReader& file, std::uint64_t data_end) : file_(file), data_end_(data_end) {}

    // The record at `at` when it fits before the end with a length a blob
    // can have.
    Result<std::optional<RecordHead>> head_at(std::uint64_t at) {
        if (at > data_end_ || data_end_ - at < kSnapshotRecordFixedSize) return std::optional<RecordHead>{};
        ByteArray<kSnapshotRecordFixedSize> raw{};
        auto got = file_.read_at(at, raw);
        if (!got) return fail(std::move(got.error()));
        if (!*got) return std::optional<RecordHead>{};
        ByteReader r(raw);
        RecordHead h{*r.array<kSnapshotTokenSize>(), *r.u64(), *r.u32()};
        if (h.length > kMaxSnapshotBlob || h.length > data_end_ - at - kSnapshotRecordFixedSize)
            return std::optional<RecordHead>{};
        return std::optional<RecordHead>(h);
    }

    // How many records lead from `at` exactly to the end; -1 when they do
    // not. Remembered per offset, so that trying every offset of a damaged
    // region costs no more than reading it.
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
            at += kSnapshotRecordFixedSize + (*h)->length;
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
        const std::uint64_t from = at + kSnapshotRecordFixedSize;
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
    relayfile::WindowReader& file_;
    std::uint64_t data_end_;
    std::map<std::uint64_t, std::int64_t> memo_;
};

Result<std::optional<JournalMark>> mark_at(relayfile::WindowReader& file, std::uint64_t at) {
    ByteArray<kSnapshotMarkSize> raw{};
    auto got = file.read_at(at, raw);
    if (!got) return fail(std::move(got.error()));
    if (!*got) return std::optional<JournalMark>{};
    ByteReader m(raw);
    if (as_text(*m.bytes(kSnapshotMarkMagic.size())) != kSnapshotMarkMagic) return std::optional<JournalMark>{};
    JournalMark mark;
    mark.id = *m.array<kJournalIdSize>();
    mark.offset = *m.u64();
    return std::optional<JournalMark>(mark);
}

}  // namespace

Result<RestoredSnapshot> restore_relay_snapshot(const std::string& path, RelayStore& store) {
    RestoredSnapshot out;
    auto fd = relayfile::open_for_reading(path);
    if (!fd) {
        if (relayfile::is_missing(fd.error())) return out;
        return fail(std::move(fd.error()));
    }
    out.found = true;
    auto size = relayfile::file_size(fd->get());
    if (!size) return fail(std::move(size.error()));
    relayfile::WindowReader file(fd->get(), *size);

    ByteArray<kSnapshotCountSize> head{};
    auto got = file.read_at(0, head);
    if (!got) return fail(std::move(got.error()));
    if (!*got) {
        out.damaged = *size != 0;
        return out;
    }
    out.declared = *ByteReader(head).u32();

    // A mark at the very end says where the records end.
    std::optional<JournalMark> tail_mark;
    if (*size >= kSnapshotCountSize + kSnapshotMarkSize) {
        auto m = mark_at(file, *size - kSnapshotMarkSize);
        if (!m) return fail(std::move(m.error()));
        tail_mark = *m;
    }
    const std::uint64_t data_end = tail_mark ? *size - kSnapshotMarkSize : *size;
    SnapshotRecords records(file, tail_mark ? data_end : *size);

    std::uint64_t at = kSnapshotCountSize;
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
        auto b = file.read_at(at + kSnapshotRecordFixedSize, blob);
        if (!b) return fail(std::move(b.error()));
        if (!*b) {
            out.damaged = true;
            break;
        }
        restore_blob(store, (*h)->token, (*h)->time, blob);
        ++out.restored;
        ++seen;
        at += kSnapshotRecordFixedSize + (*h)->length;
    }
    // Bytes after the counted records are ignored; a mark right after them
    // (or the one at the end of a damaged file) names the journal.
    if (tail_mark && (at == data_end || out.damaged)) out.mark = tail_mark;
    return out;
}

Result<void> write_relay_snapshot(int fd, const RelayStore& store, const std::optional<JournalMark>& mark) {
    relayfile::Writer writer(fd);
    return write_snapshot_to(writer, store, mark);
}

}  // namespace wendlar
