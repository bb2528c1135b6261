// The stored form of an offline channel (the plaintext of its sealed file).
// A channel that decodes encodes to the same bytes, except that expired
// prekey secrets are gone, the secrets come out in ascending order of id,
// one per id, a nonzero delivered byte becomes 1 and a version 2 form that
// keeps none of the contact's prekeys is written as version 1; what it
// encodes to decodes to the same channel.
#include <set>

#include "fixtures.hpp"
#include "fuzz.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

namespace {

// Whether a stored form that decoded is already in the encoder's own form.
bool canonical(ByteView stored, std::uint64_t now) {
    ByteReader r(stored);
    const std::uint8_t version = *r.u8();
    r.bytes(kOfflineChannelFixedSize - 5);
    const std::uint32_t k = *r.u32();
    std::optional<PrekeyId> last;
    for (std::uint32_t i = 0; i < k; ++i) {
        const auto id = *r.array<kPrekeyIdSize>();
        const std::uint64_t expiry = *r.u64();
        r.bytes(kEncodedPrekeySecretSize - kPrekeyIdSize - 8);
        if ((last && !(*last < id)) || expiry <= now) return false;
        last = id;
    }
    const std::uint32_t m = *r.u32();
    for (std::uint32_t i = 0; i < m; ++i) {
        r.u64();
        if (*r.u8() > 1) return false;
        r.bytes(*r.u32());
    }
    return version != kOfflineChannelWithPeerPrekeysVersion || *r.u32() > 0;
}

}  // namespace

FUZZ_TARGET(data, size) {
    const ByteView input = input_view(data, size);
    const OfflineFixture& f = offline();
    const PublicKey& own = bob().public_key();
    const PublicKey& peer = alice().public_key();
    const auto channel = decode_offline_channel(f.root, own, peer, kNow, input);
    if (!channel) return 0;

    FUZZ_CHECK(channel->prekeys.size() <= kMaxStoredPrekeys && channel->outbox.size() <= kMaxOutboxEntries &&
               channel->peer_prekeys.size() <= kMaxPeerPrekeys);
    FUZZ_CHECK(channel->recv_skipped.empty());
    for (const auto& [id, secret] : channel->prekeys) FUZZ_CHECK(secret.id == id && secret.expiry > kNow);
    const OfflineChannel fresh = new_offline_channel(f.root, own, peer);
    FUZZ_CHECK(channel->send_env_key == fresh.send_env_key && channel->recv_env_key == fresh.recv_env_key);

    const auto stored = encode_offline_channel(*channel);
    FUZZ_CHECK(stored);
    if (canonical(input, kNow)) FUZZ_CHECK(stored->raw() == Bytes(input.begin(), input.end()));
    const auto again = decode_offline_channel(f.root, own, peer, kNow, *stored);
    FUZZ_CHECK(again && *again == *channel);
    return 0;
}
