// A restarted relay's snapshot and journal together. The input describes a
// snapshot, the mark it ends with (none, the journal's own id and an offset
// into it, the journal's base, or a journal it has nothing to do with), the
// journal's records (deposits, pulls, sweeps; with a damaged one somewhere)
// and what can follow them (a crash's leftovers, zeros written ahead). The store must then hold exactly what a model
// makes of it: the snapshot, then the records that continue it, less the
// damaged one.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "fuzz.hpp"
#include "relay_server/relay_persistence.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

namespace {

std::string snapshot_path;

struct Record {
    std::uint64_t time;
    Bytes blob;
    friend bool operator==(const Record&, const Record&) = default;
};
using Queues = std::map<RelayToken, std::vector<Record>>;

void write_file(const std::string& path, ByteView bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
               ::close(fd) == 0);
}

void append_record(ByteWriter& journal, ByteView body, bool damaged) {
    std::uint32_t crc = static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), body.data(),
                                                            static_cast<uInt>(body.size())));
    if (damaged) crc ^= 1;
    journal.u32(static_cast<std::uint32_t>(body.size())).u32(crc).bytes(body);
}

Queues contents(const RelayStore& store) {
    Queues out;
    for (SnapshotBlob& b : snapshot_blobs(store)) out[b.token].push_back({b.time, std::move(b.blob)});
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/wendlar-fuzz-journal-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    snapshot_path = std::string(dir) + "/relay-store.bin";
    return 0;
}

FUZZ_TARGET(data, size) {
    Choices in(input_view(data, size));
    RelayStoreSettings settings;
    settings.time_window_secs = 300;
    settings.ttl_secs = in.u8();
    auto token = [&] { return fixed_bytes<kRelayTokenSize>("journal token " + std::to_string(in.u8() % 4)); };

    Queues model;
    ByteWriter snapshot;
    const std::uint8_t in_snapshot = in.u8() % 6;
    snapshot.u32(in_snapshot);
    for (std::uint8_t i = 0; i < in_snapshot; ++i) {
        const RelayToken t = token();
        const std::uint64_t time = kNow - in.u8();
        const ByteView blob = in.short_bytes();
        snapshot.bytes(t).u64(time).u32(static_cast<std::uint32_t>(blob.size())).bytes(blob);
        model[t].push_back({time, Bytes(blob.begin(), blob.end())});
    }

    // 0 no mark, 1 the journal's id at the start of record `from`, 2 the
    // journal's base, 3 a journal already folded in.
    const std::uint8_t mode = in.u8() % 4;
    const JournalId id = fixed_bytes<kJournalIdSize>("journal id");
    const JournalId other = fixed_bytes<kJournalIdSize>("another journal id");
    const JournalMark base{fixed_bytes<kJournalIdSize>("base journal id"), in.u16()};

    ByteWriter journal;
    journal.text(kJournalMagic).bytes(mode == 1 ? id : other).bytes(mode == 2 ? base.id : JournalId{}).u64(
        mode == 2 ? base.offset : 0);
    const std::size_t count = in.u8() % 12;
    const std::size_t from = mode == 1 ? in.below(count + 1) : 0;
    const std::size_t damaged_at = in.below(count + 2);  // past the end: none
    std::uint64_t from_offset = journal.size();
    const bool applying = mode == 1 || mode == 2;
    for (std::size_t i = 0; i < count; ++i) {
        if (i == from) from_offset = journal.size();
        const bool damaged = i == damaged_at;
        const bool counts = applying && i >= from && !damaged;
        ByteWriter body;
        switch (in.u8() % 3) {
            case 0: {
                const RelayToken t = token();
                const std::uint64_t time = kNow - in.u8();
                const ByteView blob = in.short_bytes();
                body.u8(kJournalDeposit).bytes(t).u64(time).bytes(blob);
                if (counts) model[t].push_back({time, Bytes(blob.begin(), blob.end())});
                break;
            }
            case 1: {
                const RelayToken t = token();
                const std::uint64_t n = in.u8() % 4;
                body.u8(kJournalPull).bytes(t).u64(n);
                if (counts) {
                    if (auto q = model.find(t); q != model.end()) {
                        q->second.erase(q->second.begin(),
                                        q->second.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, q->second.size())));
                        if (q->second.empty()) model.erase(q);
                    }
                }
                break;
            }
            default: {
                const std::uint64_t now = kNow + in.u8();
                body.u8(kJournalSweep).u64(now);
                if (counts) {
                    for (auto& [t, q] : model)
                        std::erase_if(q, [&](const Record& r) { return (now > r.time ? now - r.time : 0) > settings.ttl_secs; });
                    std::erase_if(model, [](const auto& e) { return e.second.empty(); });
                }
                break;
            }
        }
        append_record(journal, body.view(), damaged);
    }
    if (count == 0 || from == count) from_offset = journal.size();
    // What a crash can leave after the last record: part of a head, or a
    // record cut short; and the zeros written ahead of the records, with or
    // without a record written part way into them.
    switch (in.u8() % 5) {
        case 1:
            journal.bytes(in.bytes(in.u8() % kJournalRecordHeadSize));
            break;
        case 2: {
            const std::uint32_t length = 1 + in.u8();
            journal.u32(length).u32(in.u32()).bytes(in.bytes(in.u8() % length));
            break;
        }
        case 3:
            journal.bytes(Bytes(16 * std::size_t{in.u8()}, 0));
            break;
        case 4: {
            const std::uint32_t length = 1 + in.u8();
            journal.u32(length).u32(in.u32()).bytes(in.bytes(in.u8() % length));
            journal.bytes(Bytes(length + 16 * std::size_t{in.u8()}, 0));
            break;
        }
        default:
            break;
    }

    if (mode != 0) {
        const JournalMark mark = mode == 1 ? JournalMark{id, from_offset} : mode == 2 ? base : JournalMark{id, 48};
        snapshot.text(kSnapshotMarkMagic).bytes(mark.id).u64(mark.offset);
    }
    write_file(snapshot_path, snapshot.view());
    write_file(relay_journal_path(snapshot_path), journal.view());

    RelayStore store(settings);
    RelayPersistence persistence(snapshot_path);
    const auto restored = persistence.restore(store);
    // A restore keeps a damaged file aside under a name of its second: each
    // input starts from a directory without the last one's copies (a hundred
    // inputs within one second would use up the names).
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(snapshot_path).parent_path(), ec))
        if (e.path().filename().string().find(".unreadable-") != std::string::npos) std::filesystem::remove(e.path(), ec);
    FUZZ_CHECK(restored && *restored == store.total_blobs());
    FUZZ_CHECK(store.occupied_tokens() == model.size() && contents(store) == model);
    return 0;
}
