// Long-term identities (Ed25519 key pairs), the identity file, strict
// signature verification, migration statements that hand a profile's
// contacts from an old identity to a new one.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kIdentitySeedSize = 32;
// The identity file: an at-rest envelope around the bare seed.
inline constexpr std::size_t kIdentityFileSize = 16 + kIdentitySeedSize + 16;

using PublicKey = ByteArray<kPublicKeySize>;
using Signature = ByteArray<kSignatureSize>;

// An Ed25519 key pair. Only the 32-byte seed is secret; the public key is
// derived from it. The expanded signing key is kept so that signing needs no
// re-derivation; all of it is wiped when the identity goes.
class Identity {
public:
    // The key pair of a seed (RFC 8032 key generation).
    static Identity from_seed(const Secret<kIdentitySeedSize>& seed);

    [[nodiscard]] const PublicKey& public_key() const noexcept { return public_key_; }
    // The first half of the expanded key.
    [[nodiscard]] ByteView seed() const noexcept { return signing_key_.view().first(kIdentitySeedSize); }

    // RFC 8032 Ed25519 signature over `message`.
    [[nodiscard]] Signature sign(ByteView message) const;

private:
    Identity() = default;
    Secret<64> signing_key_;  // seed || public key
    PublicKey public_key_{};
};

// A new identity from 32 random bytes.
Identity generate_identity();

// The identity file: seal_at_rest of the seed under the identity label.
Bytes seal_identity(const Identity& identity, const Key32& storage_key);
// Absent for a wrong key, a damaged file or a plaintext that is not 32 bytes.
std::optional<Identity> open_identity(const Key32& storage_key, ByteView file);

// Strict Ed25519 verification: besides RFC 8032 it refuses a scalar S that is
// not below the group order, a small-order R, a public key that is not a
// canonical encoding of a point or is of small order, and inputs of the wrong
// length. Every failure is false.
bool verify_ed25519(ByteView public_key, ByteView message, ByteView signature);

// ---- Migration statements ---------------------------------------------------

inline constexpr std::string_view kMigrationMessageLabel = "wendlar/v1/identity-migration";
inline constexpr std::size_t kMigrationMessageSize = kMigrationMessageLabel.size() + 2 * kPublicKeySize;  // 93
// Encoded statement: old key, new key, old signature, new signature.
inline constexpr std::size_t kMigrationOldKeyOffset = 0;
inline constexpr std::size_t kMigrationNewKeyOffset = 32;
inline constexpr std::size_t kMigrationOldSignatureOffset = 64;
inline constexpr std::size_t kMigrationNewSignatureOffset = 128;
inline constexpr std::size_t kMigrationStatementSize = 192;

struct MigrationStatement {
    Signature old_signature{};
    Signature new_signature{};
    PublicKey old_public{};
    PublicKey new_public{};

    friend bool operator==(const MigrationStatement&, const MigrationStatement&) = default;
};

// Both identities sign "wendlar/v1/identity-migration" || old key || new key.
MigrationStatement sign_migration(const Identity& old_identity, const Identity& new_identity);
// The new public key when the statement's old key is `pinned_key` and both
// signatures verify; absent otherwise.
std::optional<PublicKey> verify_migration(const MigrationStatement& statement, ByteView pinned_key);

Bytes encode_migration(const MigrationStatement& statement);
// Exactly 192 bytes, else absent. The signatures are not checked here.
std::optional<MigrationStatement> decode_migration(ByteView bytes);

// The two derivations under which a rotation notice is delivered to one
// contact: the relay locator and the AEAD key that seals the statement.
enum class MigrationLabel { Locator, SealKey };
inline constexpr std::string_view kMigrationLocatorLabel = "wendlar/v1/migrate-loc";
inline constexpr std::string_view kMigrationSealKeyLabel = "wendlar/v1/migrate-key";

// HMAC-SHA256(key, label || value): key = the contact's pairwise root, value =
// the rotating party's old identity public key.
Key32 derive_migration_key(const Key32& key, MigrationLabel label, std::span<const std::uint8_t, 32> value);

}  // namespace wendlar
