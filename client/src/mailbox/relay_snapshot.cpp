/*
 * Writes a relay store to an open file and reads it back. The layout is a 32-bit record count,
 * then for each blob its token, time, length and bytes, then optionally a journal mark. Restoring
 * puts each record into the store as soon as it is read whole, so a file cut short still yields
 * the records before the cut. The mark is looked for only once the counted records have all been
 * read.
 */
#include "mailbox/relay_snapshot.hpp"

#include <limits>

#include "mailbox/relay_files.hpp"

namespace wendlar {

namespace {

Result<void> write_snapshot_to(relayfile::Writer& sink, const RelayStore& store,
                               const std::optional<JournalMark>& mark) {
    const std::uint64_t count = store.total_blobs();
    // The count field has 32 bits, so a larger store is refused before anything is written.
    if (count > std::numeric_limits<std::uint32_t>::max()) return fail("too many blobs for one snapshot");
    ByteWriter head(kSnapshotCountSize);
    head.u32(static_cast<std::uint32_t>(count));
    if (auto w = sink.write(head.view()); !w) return w;

    Result<void> status;
    std::uint64_t written = 0;
    store.for_each_blob([&](const RelayToken& token, std::uint64_t time, ByteView blob) {
        // After the first failed write the remaining blobs are passed over, so that first error is
        // the one returned.
        if (!status) return;
        ByteWriter fixed(kSnapshotRecordFixedSize);
        fixed.bytes(token).u64(time).u32(static_cast<std::uint32_t>(blob.size()));
        status = sink.write(fixed.view());
        if (status) status = sink.write(blob);
        ++written;
    });
    if (!status) return status;
    // The count went out ahead of the records, and a reader relies on it to find where they end
    // and the mark begins.
    if (written != count) throw Fatal("relay store count disagrees with its queues");
    if (mark) {
        ByteWriter m(kSnapshotMarkSize);
        m.text(kSnapshotMarkMagic).bytes(mark->id).u64(mark->offset);
        if (auto w = sink.write(m.view()); !w) return w;
    }
    return sink.flush();
}

// The mark, when exactly a mark follows the records.
Result<std::optional<JournalMark>> read_mark(relayfile::Reader& reader) {
    // One byte more than a mark: filling the whole array shows that the tail is too long to be
    // one.
    ByteArray<kSnapshotMarkSize + 1> tail{};
    std::size_t got = 0;
    // Single-byte reads give the exact length of a tail that ends early.
    for (; got < tail.size(); ++got) {
        auto r = reader.read(std::span(tail).subspan(got, 1));
        if (!r) return fail(std::move(r.error()));
        if (!*r) break;
    }
    if (got != kSnapshotMarkSize) return std::optional<JournalMark>{};
    ByteReader m(ByteView(tail.data(), kSnapshotMarkSize));
    if (as_text(*m.bytes(kSnapshotMarkMagic.size())) != kSnapshotMarkMagic) return std::optional<JournalMark>{};
    JournalMark mark;
    mark.id = *m.array<kJournalIdSize>();
    mark.offset = *m.u64();
    return std::optional<JournalMark>(mark);
}

}  // namespace

std::string snapshot_temp_path(const std::string& path) {
    // A dot counts only inside the file name: "a/relay.bin" gives "a/relay.tmp", but "a.b/relay"
    // gives "a.b/relay.tmp".
    const std::size_t name_at = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    const std::size_t dot = path.rfind('.');
    std::string temp;
    if (dot == std::string::npos || dot <= name_at)  // no extension (".hidden" has none either)
        temp = path + ".tmp";
    else
        temp = path.substr(0, dot) + ".tmp";
    // "relay.tmp" would map to itself, so it becomes "relay.tmp.tmp" and the result always differs
    // from `path`.
    if (temp == path) temp += ".tmp";
    return temp;
}

Result<RestoredSnapshot> restore_relay_snapshot(const std::string& path, RelayStore& store) {
    RestoredSnapshot out;
    auto fd = relayfile::open_for_reading(path);
    if (!fd) {
        // A missing file is no error: the result goes back before `found` is set.
        if (relayfile::is_missing(fd.error())) return out;
        return fail(std::move(fd.error()));
    }
    out.found = true;
    auto size = relayfile::file_size(fd->get());
    if (!size) return fail(std::move(size.error()));

    relayfile::Reader reader(fd->get());
    ByteArray<kSnapshotCountSize> head{};
    auto got = reader.read(head);
    if (!got) return fail(std::move(got.error()));
    // A file too short for the count is found but restores nothing.
    if (!*got) return out;
    const std::uint32_t count = *ByteReader(head).u32();

    Bytes blob;
    bool complete = true;
    while (out.restored < count) {
        ByteArray<kSnapshotRecordFixedSize> fixed{};
        auto r = reader.read(fixed);
        if (!r) return fail(std::move(r.error()));
        if (!*r) {
            complete = false;
            break;
        }
        ByteReader f(fixed);
        const RelayToken token = *f.array<kSnapshotTokenSize>();
        const std::uint64_t time = *f.u64();
        const std::uint32_t length = *f.u32();
        // A damaged length is never allocated beyond what the file holds.
        if (length > *size - reader.position()) {
            complete = false;
            break;
        }
        blob.resize(length);
        r = reader.read(blob);
        if (!r) return fail(std::move(r.error()));
        if (!*r) {
            complete = false;
            break;
        }
        restore_blob(store, token, time, blob);
        ++out.restored;
    }
    if (complete) {
        auto mark = read_mark(reader);
        if (!mark) return fail(std::move(mark.error()));
        out.mark = *mark;
    }
    return out;
}

Result<void> write_relay_snapshot(int fd, const RelayStore& store, const std::optional<JournalMark>& mark) {
    relayfile::Writer writer(fd);
    return write_snapshot_to(writer, store, mark);
}

}  // namespace wendlar
