// The relay's snapshot file as a restarted relay reads it: a whole file's
// records go into the store, in order per token, and written out again they
// are the same records; its journal mark is taken only when exactly a mark
// follows the counted records. A damaged file restores what can be read past
// the damage, never more than it declares, and keeps the mark at its end.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "fuzz.hpp"
#include "relay_server/relay_snapshot.hpp"
#include "snapshot_bytes.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

namespace {

std::string path;

struct Record {
    std::uint64_t time;
    Bytes blob;
    friend bool operator==(const Record&, const Record&) = default;
};
using Queues = std::map<RelayToken, std::vector<Record>>;

// The first `count` records of snapshot bytes, per token; where they end.
std::size_t records(ByteView bytes, std::uint64_t count, Queues& out) {
    ByteReader r(bytes);
    r.u32();
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto token = *r.array<kRelayTokenSize>();
        const std::uint64_t time = *r.u64();
        const ByteView blob = *r.bytes(*r.u32());
        out[token].push_back({time, Bytes(blob.begin(), blob.end())});
    }
    return r.position();
}

RelayStoreSettings settings() {
    RelayStoreSettings s;
    s.time_window_secs = 300;
    s.ttl_secs = 1'209'600;
    s.max_blob_bytes = 65'536;
    s.max_blobs_per_token = 1'000;
    s.max_blobs_total = 50'000;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/wendlar-fuzz-snapshot-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    path = std::string(dir) + "/relay-store.bin";
    return 0;
}

FUZZ_TARGET(data, size) {
    const ByteView input = input_view(data, size);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0 && ::write(fd, data, size) == static_cast<ssize_t>(size) && ::close(fd) == 0);

    RelayStore store(settings());
    const auto restored = restore_relay_snapshot(path, store);
    FUZZ_CHECK(restored && restored->found);
    FUZZ_CHECK(restored->restored == store.total_blobs());
    if (input.size() < 4) {
        FUZZ_CHECK(restored->restored == 0 && !restored->mark);
        return 0;
    }
    FUZZ_CHECK(restored->restored <= load_u32_be(input.data()));

    const Bytes written = snapshot_bytes(store);
    Queues again;
    FUZZ_CHECK(records(written, restored->restored, again) == written.size());

    if (restored->damaged) {
        const bool tail_mark = input.size() >= kSnapshotCountSize + kSnapshotMarkSize &&
                               as_text(input.last(kSnapshotMarkSize).first(kSnapshotMarkMagic.size())) ==
                                   kSnapshotMarkMagic;
        FUZZ_CHECK(restored->mark.has_value() == tail_mark);
        return 0;
    }

    // The mark: when every counted record was read, exactly a mark after them.
    Queues expected;
    const std::size_t end = records(input, restored->restored, expected);
    FUZZ_CHECK(again == expected);
    const ByteView rest = input.subspan(end);
    const bool complete = restored->restored == load_u32_be(input.data());
    const bool marked = complete && rest.size() == kSnapshotMarkSize &&
                        as_text(rest.first(kSnapshotMarkMagic.size())) == kSnapshotMarkMagic;
    FUZZ_CHECK(restored->mark.has_value() == marked);
    if (marked) {
        FUZZ_CHECK(std::equal(restored->mark->id.begin(), restored->mark->id.end(), rest.begin() + 8));
        FUZZ_CHECK(restored->mark->offset == load_u64_be(rest.data() + 8 + kJournalIdSize));
    }
    return 0;
}
