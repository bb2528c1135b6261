// Identity rotation: replacing the profile's identity key pair while keeping
// its contacts. The rotating side signs a migration statement with the old
// and the new key and leaves it on the relay, sealed for each contact that
// shares a pairwise root, under a locator only that contact can compute; each
// contact's check finds the statements addressed to it, verifies them against
// the key it has pinned, and re-pins the sender to the new key.
//
// The two operations run on the caller's runtime (a command's or the browser
// interface's); this header brings in no networking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "wendlar/core/bytes.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/identity.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

// The blob left on the relay for one contact: nonce (12) || ChaCha20-Poly1305
// of the 192 statement bytes || tag (16), under the contact's migration seal
// key with the associated data below.
inline constexpr std::string_view kMigrationBlobAad = "wendlar/migration-blob";
inline constexpr std::size_t kMigrationBlobNonceSize = kNonceSize;
inline constexpr std::size_t kMigrationBlobSize = kMigrationBlobNonceSize + kMigrationStatementSize + kTagSize;
static_assert(kMigrationBlobSize == 220);

// A new identity announced to some contacts but not adopted yet, kept in the
// profile file "identity-next" until the rotation completes: the old public
// key it replaces (32) || the new seed (32), sealed at rest under this label.
// A rotation that stopped part-way is resumed with the same new identity, so
// that every contact is moved to one key, the one finally adopted.
inline constexpr std::string_view kPendingIdentityFile = "identity-next";
inline constexpr std::string_view kPendingIdentityAtRestLabel = "wendlar/identity-next-at-rest/v1";
inline constexpr std::size_t kPendingIdentityOldKeyOffset = 0;
inline constexpr std::size_t kPendingIdentitySeedOffset = kPublicKeySize;
inline constexpr std::size_t kPendingIdentitySize = kPublicKeySize + kIdentitySeedSize;

struct RotationOutcome {
    std::string new_fingerprint;  // short fingerprint of the new identity key
    std::uint64_t notified = 0;   // contacts a statement was deposited for
};

struct AppliedRotation {
    std::string name;             // the contact
    std::string new_fingerprint;  // short fingerprint of the key now pinned
};

// Seals the 192 statement bytes for one contact; `seal_key` is the contact's
// migration seal key.
Bytes seal_migration_blob(const Key32& seal_key, const Nonce& nonce, ByteView statement);
// The statement in a blob, or absent when the blob is shorter than a nonce,
// does not open under `seal_key`, or does not hold exactly 192 bytes. The
// signatures are not checked here.
std::optional<MigrationStatement> open_migration_blob(const Key32& seal_key, ByteView blob);

// Rotates the profile's identity: deposits a statement at `relay` (used as
// given) for every contact with a pairwise root, in name order, then makes
// the new identity the profile's own. Any failure before that last step
// leaves the identity file as it was; the contact book is never touched.
Task<Result<RotationOutcome>> rotate_identity(std::string relay);

// Looks at `relay` for statements addressed to this profile by each contact
// with a pairwise root and re-pins every contact whose statement verifies
// against its pinned key. A relay failure applies nothing. The verified flag
// and the root of a re-pinned contact stay as they were.
Task<Result<std::vector<AppliedRotation>>> apply_rotations(std::string relay);

// What the terminal commands print for a result.
std::string rotate_report(const RotationOutcome& outcome, std::string_view relay);
std::string rotate_check_report(const std::vector<AppliedRotation>& applied);

}  // namespace wendlar
