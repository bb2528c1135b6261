// Primitives (SHA-256, HMAC-SHA256, HKDF-SHA256, ChaCha20-Poly1305, X25519,
// random bytes), the at-rest envelope for sealed local files, and frame
// padding. Pure and synchronous.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kDigestSize = 32;
inline constexpr std::size_t kAtRestSaltSize = 16;
inline constexpr std::size_t kAtRestOverhead = kAtRestSaltSize + kTagSize;
inline constexpr std::size_t kPadBlock = 256;

using Digest = ByteArray<kDigestSize>;
using Nonce = ByteArray<kNonceSize>;

// Labels of the sealed profile files.
inline constexpr std::string_view kIdentityAtRestLabel = "wendlar/identity-at-rest/v1";
inline constexpr std::string_view kContactsAtRestLabel = "wendlar/contacts-at-rest/v1";
inline constexpr std::string_view kMessageLogAtRestLabel = "wendlar/message-log-at-rest/v1";
inline constexpr std::string_view kOfflineChannelAtRestLabel = "wendlar/offline-channel-at-rest/v1";
inline constexpr std::string_view kInvitesAtRestLabel = "wendlar/invites-at-rest/v1";
// "wendlar/media-at-rest/v1", a zero byte, then the media identifier.
Bytes media_at_rest_label(std::string_view media_id);

// Fills `out` from the operating system's random source. A failing source
// throws Fatal("OS CSPRNG: ..."); there is no fallback.
void random_bytes(std::span<std::uint8_t> out);
// The same draw for callers that carry on after a failing source: the error
// reads "rng: {the system's text}".
Result<void> try_random_bytes(std::span<std::uint8_t> out);
template <std::size_t N>
Result<ByteArray<N>> try_random_array() {
    ByteArray<N> out;
    if (auto r = try_random_bytes(out); !r) return fail(std::move(r.error()));
    return out;
}
template <std::size_t N>
ByteArray<N> random_array() {
    ByteArray<N> out;
    random_bytes(out);
    return out;
}
template <std::size_t N>
Secret<N> random_secret() {
    Secret<N> out;
    random_bytes(out.span());
    return out;
}
// Uniform in [0, upper_bound); upper_bound > 0.
std::uint32_t random_uniform(std::uint32_t upper_bound);

Digest hash_sha256(ByteView data);

// HMAC-SHA256(key, concatenation of parts).
Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);

// Keyed derivations (HMAC-SHA256 under a 32-byte key) of the offline
// channel, the prekeys, the invites and the relay locators.
// HMAC-SHA256(key, concatenation of parts), as a key.
Key32 compute_hmac(const Key32& key, std::initializer_list<ByteView> parts);
// HMAC-SHA256(key, label || value || extra); `extra` may be empty.
Key32 derive_channel_secret(const Key32& key, std::string_view label, std::span<const std::uint8_t, 32> value,
                            ByteView extra = {});
// The first 12 bytes of HMAC-SHA256(key, label || data).
Nonce derive_nonce(const Key32& key, std::string_view label, ByteView data);

// HKDF-SHA256 (RFC 5869) into `out` (at most 255 * 32 bytes).
void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);
Key32 hkdf_sha256_key(ByteView salt, ByteView ikm, ByteView info);

// ChaCha20-Poly1305 IETF (RFC 8439): ciphertext followed by the 16-byte tag.
Bytes seal_aead(const Key32& key, const Nonce& nonce, ByteView aad, ByteView plaintext);
std::optional<Bytes> open_aead(const Key32& key, const Nonce& nonce, ByteView aad, ByteView sealed);

// X25519 with the secret clamped at use; absent for an all-zero result.
std::optional<Key32> derive_x25519_shared(const Key32& own_secret, ByteView peer_public);
// The public key of a 32-byte (unclamped) secret.
ByteArray<32> x25519_public(const Key32& secret);

// The at-rest envelope: salt(16) || ciphertext || tag(16).
Bytes seal_at_rest(const Key32& storage_key, ByteView label, ByteView plaintext);
std::optional<Bytes> open_at_rest(const Key32& storage_key, ByteView label, ByteView envelope);
inline Bytes seal_at_rest(const Key32& k, std::string_view label, ByteView plaintext) {
    return seal_at_rest(k, as_bytes(label), plaintext);
}
inline std::optional<Bytes> open_at_rest(const Key32& k, std::string_view label, ByteView envelope) {
    return open_at_rest(k, as_bytes(label), envelope);
}

// u32 length || payload || zeros up to the next multiple of 256.
Bytes pad_frame(ByteView payload);
// The payload of a padded frame, or absent when shorter than its length says.
std::optional<ByteView> unpad_frame(ByteView frame);

}  // namespace wendlar
