// The files of the relay's earlier store format as the start imports them:
// a snapshot and, when the input says so, a journal beside it. Whatever
// they hold, reading ends with what it could read and never more blobs
// than the snapshot's records and the journal's deposits could make.
//   input: flags u8 (bit 0: a journal is there) | snapshot length u32 | snapshot | journal
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz.hpp"
#include "relay_server/relay_import.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

namespace {

std::string path;

void write_whole(const std::string& to, ByteView bytes) {
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    FUZZ_CHECK(::close(fd) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/wendlar-fuzz-import-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    path = std::string(dir) + "/relay-store.bin";
    return 0;
}

FUZZ_TARGET(data, size) {
    Choices in(input_view(data, size));
    const bool journal = in.flag();
    const ByteView snapshot = in.bytes(in.u32());
    write_whole(path, snapshot);
    if (journal)
        write_whole(relay_journal_path(path), in.bytes(size));
    else
        ::unlink(relay_journal_path(path).c_str());

    RelayStore store(RelayStoreSettings{});
    const auto old = read_old_relay_store(path, store);
    FUZZ_CHECK(old.has_value());
    FUZZ_CHECK(store.total_blobs() <= old->snapshot_blobs + old->journal_records);
    if (snapshot.size() >= 4) FUZZ_CHECK(old->snapshot_blobs <= load_u32_be(snapshot.data()));
    if (!journal) FUZZ_CHECK(old->journal_records == 0);
    return 0;
}
