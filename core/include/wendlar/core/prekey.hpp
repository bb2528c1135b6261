// One-time prekeys: X25519 + ML-KEM-768 key pairs that a user publishes on a
// relay, signed by its identity and sealed under a per-contact key, so that a
// contact can mix a fresh secret into an offline message. The owner keeps the
// secret halves in the contact's offline channel until one is used or
// expires.
//
// Owner:  generate_prekeys -> save the channel -> seal_prekey -> relay
// Sender: relay -> open_sealed_prekey -> check_fetched_prekey -> seal_to_prekey
// Owner:  parse_prekey_header -> open_with_prekey
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/identity.hpp"
#include "wendlar/core/pqkem.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

inline constexpr std::size_t kPrekeyIdSize = 16;
using PrekeyId = ByteArray<kPrekeyIdSize>;

// Signing message: label, id, X25519 public key, ML-KEM public key, expiry.
inline constexpr std::string_view kPrekeyBundleLabel = "wendlar/v1/prekey-bundle";
inline constexpr std::size_t kPrekeySigningMessageSize = kPrekeyBundleLabel.size() + kPrekeyIdSize + 32 +
                                                         kMlKemPublicKeySize + 8;  // 1264

// Sealed prekey: nonce (derived from the id) || AEAD of the sealed plaintext:
// id, X25519 public key, expiry, signature, ML-KEM public key.
inline constexpr std::string_view kPrekeyNonceLabel = "wendlar/v1/prekey-nonce";
inline constexpr std::size_t kSealedPrekeyPlaintextSize = kPrekeyIdSize + 32 + 8 + kSignatureSize +
                                                          kMlKemPublicKeySize;          // 1304
inline constexpr std::size_t kSealedPrekeySize = 12 + kSealedPrekeyPlaintextSize + 16;  // 1332

// The seal key of one owner's prekeys for one contact.
inline constexpr std::string_view kPrekeySealLabel = "wendlar/v1/prekey/seal";

// Header of an offline message that used a prekey: id, the sender's
// ephemeral X25519 public key, the ML-KEM ciphertext.
inline constexpr std::size_t kPrekeyHeaderIdOffset = 0;
inline constexpr std::size_t kPrekeyHeaderEphemeralOffset = 16;
inline constexpr std::size_t kPrekeyHeaderCiphertextOffset = 48;
inline constexpr std::size_t kPrekeyHeaderSize = kPrekeyHeaderCiphertextOffset + kMlKemCiphertextSize;  // 1136

// Stored secret: id, expiry, X25519 secret, ML-KEM secret key.
inline constexpr std::size_t kEncodedPrekeySecretSize = kPrekeyIdSize + 8 + 32 + kMlKemSecretKeySize;  // 2456

// The publishable half; copied freely.
struct PublicPrekey {
    PrekeyId id{};
    ByteArray<32> x25519_public{};
    Bytes mlkem_public;        // 1,184 bytes when well formed
    std::uint64_t expiry = 0;  // Unix seconds; usable while now < expiry
    Signature signature{};     // by the owner, over the signing message

    friend bool operator==(const PublicPrekey&, const PublicPrekey&) = default;
};

// The owner's half; every copy wipes itself.
struct PrekeySecret {
    PrekeyId id{};
    std::uint64_t expiry = 0;
    Key32 x25519_secret;  // as drawn; clamped at each use
    MlKemSecretKey mlkem_secret;

    friend bool operator==(const PrekeySecret&, const PrekeySecret&) = default;
};

// A contact's stored secrets by id, in ascending byte order of the id.
using PrekeySecrets = std::map<PrekeyId, PrekeySecret>;

struct OneTimePrekey {
    PrekeySecret secret;
    PublicPrekey public_prekey;
};

struct PrekeyHeader {
    PrekeyId id{};
    ByteArray<32> ephemeral_public{};
    MlKemCiphertext mlkem_ciphertext{};

    friend bool operator==(const PrekeyHeader&, const PrekeyHeader&) = default;
};

// The two secrets of one use of a prekey; x25519_shared || mlkem_shared is
// the 64-byte secret that the offline channel mixes into a chain.
struct PrekeyShared {
    Key32 x25519_shared;
    Key32 mlkem_shared;
};

// The sender's result: the header that travels and the secrets it stands for.
struct PrekeyEncapsulation {
    PrekeyHeader header;
    PrekeyShared shared;
};

// The message the owner signs: 1,264 bytes for a well-formed prekey.
Bytes prekey_signing_message(const PublicPrekey& prekey);

// One prekey: a fresh id, X25519 and ML-KEM-768 key pairs, the identity's
// signature.
OneTimePrekey generate_prekey(const Identity& identity, std::uint64_t expiry);

// The most secrets one offline channel stores.
inline constexpr std::size_t kMaxStoredPrekeys = 512;

// `count` new prekeys, their secrets inserted into `secrets` (a secret under
// an id already present replaces and wipes it); the public halves in
// generation order. Absent, with `secrets` untouched, when the map would then
// hold more than kMaxStoredPrekeys, which no stored channel could keep.
std::optional<std::vector<PublicPrekey>> generate_prekeys(PrekeySecrets& secrets, const Identity& identity,
                                                          std::size_t count, std::uint64_t expiry);

// HMAC-SHA256(pairwise root, "wendlar/v1/prekey/seal" || the owner's identity
// public key): the key both sides seal and open the owner's prekeys with.
Key32 derive_prekey_seal_key(const Key32& pairwise_root, const PublicKey& owner_identity);

// The sealed plaintext of a public prekey: id, X25519 public key, expiry,
// signature, ML-KEM public key (written at whatever length it has); also the
// form in which a sender keeps the contact's prekeys in its channel.
Bytes encode_public_prekey(const PublicPrekey& prekey);
// Exactly 1,304 bytes, else absent. Nothing is checked.
std::optional<PublicPrekey> decode_public_prekey(ByteView encoded);

// nonce || AEAD(seal key, nonce, no associated data, encode_public_prekey).
Bytes seal_prekey(const Key32& seal_key, const PublicPrekey& prekey);
// Absent unless the input is longer than 12 bytes, opens under the key, holds
// exactly 1,304 bytes and its nonce is the one derived from the id inside.
// Signature and expiry are not checked here.
std::optional<PublicPrekey> open_sealed_prekey(const Key32& seal_key, ByteView sealed);

// What a sender checks of a fetched prekey before it uses one: a 1,184-byte
// ML-KEM key, an expiry later than `now`, and the owner's signature under
// the owner's pinned identity key.
bool check_fetched_prekey(const PublicPrekey& prekey, const PublicKey& owner_identity, std::uint64_t now);

// Encapsulation to a prekey with fresh randomness. Absent for an ML-KEM key
// that is not 1,184 bytes or fails its check, or an X25519 key of small
// order. Neither signature nor expiry is looked at.
std::optional<PrekeyEncapsulation> seal_to_prekey(const PublicPrekey& prekey);
// The owner's side: absent when the ids differ, for an ephemeral key of small
// order, or a secret key that fails its check. A ciphertext that was not made
// for this key gives unrelated secrets, which the message then fails on.
std::optional<PrekeyShared> open_with_prekey(const PrekeySecret& secret, const PrekeyHeader& header);

ByteArray<kPrekeyHeaderSize> encode_prekey_header(const PrekeyHeader& header);
// Exactly 1,136 bytes, else absent.
std::optional<PrekeyHeader> parse_prekey_header(ByteView bytes);

// The 2,456-byte stored form of one secret.
SecretBytes encode_prekey_secret(const PrekeySecret& secret);
// Exactly 2,456 bytes, else absent.
std::optional<PrekeySecret> decode_prekey_secret(ByteView bytes);
// Every secret, in ascending order of id.
std::vector<SecretBytes> encode_prekey_secrets(const PrekeySecrets& secrets);
// Inserts each 2,456-byte item under its id (replacing and wiping a secret
// already there); items of any other length are skipped.
void decode_prekey_secrets(PrekeySecrets& secrets, std::span<const ByteView> items);
// Removes (and wipes) every secret whose expiry is at or before `now`.
void drop_expired_prekeys(PrekeySecrets& secrets, std::uint64_t now);

}  // namespace wendlar
