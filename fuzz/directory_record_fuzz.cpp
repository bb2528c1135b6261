// A directory record peeked from the relay, opened with the secret Alice
// shares with Bob. The input is tried as the sealed record itself and as the
// body of one (signed by Bob and sealed here). A record that opens names
// Bob, holds at most 8 entries of a known kind with UTF-8 addresses of at
// most 256 bytes, and sealed again has exactly the same body.
#include "fixtures.hpp"
#include "fuzz.hpp"
#include "wendlar/core/utf8.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

namespace {

void check_record(const DirectoryRecord& record, ByteView body) {
    FUZZ_CHECK(record.identity_pub == bob().public_key() && record.entries.size() <= kDirectoryMaxEntries);
    for (const DirectoryEntry& e : record.entries) {
        FUZZ_CHECK(e.kind == DirectoryEntryKind::Onion || e.kind == DirectoryEntryKind::Direct);
        FUZZ_CHECK(e.address.size() <= kDirectoryMaxAddressLen && is_valid_utf8(as_bytes(e.address)));
    }
    const auto resealed = seal_directory_record(directory().secret, bob(), record.issued, record.expires,
                                                record.entries, kDirectoryHour);
    FUZZ_CHECK(resealed);
    const Key32 record_key = derive_directory_key(directory().secret, kDirectoryKeyLabel, bob().public_key(), {});
    Nonce nonce;
    std::copy_n(resealed->sealed.begin(), kNonceSize, nonce.begin());
    const auto plain = open_aead(record_key, nonce, as_bytes(kDirectoryAssociatedData),
                                 ByteView(resealed->sealed).subspan(kNonceSize));
    FUZZ_CHECK(plain && plain->size() == body.size() + kSignatureSize);
    FUZZ_CHECK(std::equal(body.begin(), body.end(), plain->begin()));
}

}  // namespace

FUZZ_TARGET(data, size) {
    const ByteView input = input_view(data, size);
    const DirectoryFixture& f = directory();
    const Key32 record_key = derive_directory_key(f.secret, kDirectoryKeyLabel, bob().public_key(), {});
    if (const auto record = open_directory_record(f.secret, bob().public_key(), input)) {
        Nonce nonce;
        std::copy_n(input.begin(), kNonceSize, nonce.begin());
        const auto plain = open_aead(record_key, nonce, as_bytes(kDirectoryAssociatedData), input.subspan(kNonceSize));
        FUZZ_CHECK(plain && plain->size() >= kSignatureSize);
        check_record(*record, ByteView(*plain).first(plain->size() - kSignatureSize));
    }

    // The body signed and sealed as a publisher would.
    const Signature signature = bob().sign(concat({as_bytes(kDirectorySignatureLabel), input}));
    const Nonce nonce{};
    const Bytes sealed = concat(
        {nonce, seal_aead(record_key, nonce, as_bytes(kDirectoryAssociatedData), concat({input, signature}))});
    if (const auto record = open_directory_record(f.secret, bob().public_key(), sealed)) check_record(*record, input);
    // The same record is Bob's only: under Alice's key it does not open.
    FUZZ_CHECK(!open_directory_record(f.secret, alice().public_key(), sealed));
    return 0;
}
