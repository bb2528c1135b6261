// Fixed key material and the states built from it, shared by the fuzz
// targets and the seed generator: a seed opens (or decrypts, or verifies)
// against a target's fixture only because both derive it from the same
// labels here. Everything is built once per process and never changes; a
// target that mutates a fixture works on a copy.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/directory.hpp"
#include "wendlar/core/handshake.hpp"
#include "wendlar/core/identity.hpp"
#include "wendlar/core/invite.hpp"
#include "wendlar/core/offline.hpp"
#include "wendlar/core/prekey.hpp"
#include "wendlar/core/ratchet.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar::fuzz {

// N bytes derived from a label; the same in every process.
template <std::size_t N>
Secret<N> fixed_secret(std::string_view label) {
    Secret<N> out;
    hkdf_sha256({}, as_bytes("wendlar fuzz fixtures"), as_bytes(label), out.span());
    return out;
}
inline Key32 fixed_key(std::string_view label) { return fixed_secret<32>(label); }
template <std::size_t N>
ByteArray<N> fixed_bytes(std::string_view label) {
    const Secret<N> s = fixed_secret<N>(label);
    ByteArray<N> out;
    std::copy(s.view().begin(), s.view().end(), out.begin());
    return out;
}

// Two parties with fixed identities.
const Identity& alice();
const Identity& bob();
// The key the sealed profile files of the targets are sealed under.
const Key32& storage_key();

// The time the fixtures are built for, and the expiry of their prekeys.
inline constexpr std::uint64_t kNow = 1'750'000'000;
inline constexpr std::uint64_t kPrekeyExpiry = kNow + 1'209'600;

// --- Handshake: Bob listens, Alice connects ----------------------------------

// Bob's handshake keys (a fresh copy each call: accepting consumes them).
HandshakeKeys responder_keys();
struct HandshakeFixture {
    Bytes hello;    // Bob's hello
    Bytes auth;     // Alice's authentication for it
    Bytes confirm;  // Bob's confirm for that authentication
    Key32 session_key;
    InitiatorHandshake initiator;  // Alice's side, waiting for the confirm
};
const HandshakeFixture& handshake();

// --- Double ratchet ---------------------------------------------------------

// Bob's state after Alice's messages 5 and 7 of her first chain (so that
// the keys of 0 to 4 and 6 are stored), and all ten of those messages.
struct RatchetFixture {
    RatchetState receiver;
    std::vector<Bytes> messages;  // transport form, n = 0 to 9
    std::vector<std::string> plaintexts;
};
const RatchetFixture& ratchet();
inline constexpr std::string_view kRatchetAd = kChatAssociatedData;

// --- Prekeys and the offline channel -----------------------------------------

// Bob's prekeys for Alice: the secrets he keeps, the public halves he
// publishes, and the key both sides seal and open them with.
struct PrekeyFixture {
    std::vector<PrekeySecret> secrets;
    std::vector<PublicPrekey> publics;
    Key32 seal_key;
    std::vector<PrekeyHeader> headers;  // one encapsulation to each prekey
};
const PrekeyFixture& prekeys();

// The pairwise root of Alice and Bob, and Bob's channel with Alice after
// Alice's envelopes 0 to 5 were sealed (3 with Bob's first prekey) and Bob
// opened envelope 2 (so 0 and 1 wait as skipped keys).
struct OfflineFixture {
    Key32 root;
    OfflineChannel receiver;
    std::vector<Bytes> envelopes;
    std::vector<std::string> plaintexts;
};
const OfflineFixture& offline();

// --- Invites ----------------------------------------------------------------

// Bob's invite and its pending secrets; Alice's request for it and the
// pairwise root both end with.
struct InviteFixture {
    NewInvite invite;
    Bytes request;
    Key32 pairwise_root;
};
const InviteFixture& invite();

// --- Directory records --------------------------------------------------------

inline constexpr std::uint64_t kDirectoryHour = kNow / 3600;
// Bob's record for Alice: the secret both derive, the addresses, the sealed
// record.
struct DirectoryFixture {
    Key32 secret;
    std::vector<DirectoryEntry> entries;
    Bytes sealed;
};
const DirectoryFixture& directory();
// The associated data and signature label of a sealed record, for targets
// that seal bodies of their own.
inline constexpr std::string_view kDirectoryAssociatedData = "wendlar/dir-record";
inline constexpr std::string_view kDirectorySignatureLabel = "wendlar/v1/dir-record";

}  // namespace wendlar::fuzz
