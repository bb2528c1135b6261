// Directory records: a user's current addresses, signed with its identity and
// sealed for one contact under a key derived from the pair's shared root, and
// deposited under a locator that changes every hour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/identity.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

inline constexpr std::string_view kDirectoryKeyLabel = "wendlar/v1/dir-key";
inline constexpr std::string_view kDirectoryLocatorLabel = "wendlar/v1/dir-loc";

inline constexpr std::uint8_t kDirectoryRecordVersion = 1;
inline constexpr std::size_t kDirectoryMaxEntries = 8;
inline constexpr std::size_t kDirectoryMaxAddressLen = 256;
// Body: version u8 || identity pub(32) || issued u64 || expires u64 || count
// u8, then per entry kind u8 || length u16 || address.
inline constexpr std::size_t kDirectoryBodyFixedSize = 1 + kPublicKeySize + 8 + 8 + 1;
inline constexpr std::size_t kDirectoryEntryHeaderSize = 3;
// Sealed record: nonce(12) || AEAD of body || signature(64), tag(16). Anything
// shorter than this is refused unopened.
inline constexpr std::size_t kDirectorySealedMinSize = 76;

enum class DirectoryEntryKind : std::uint8_t {
    Onion = 1,
    Direct = 2,  // host and port for direct TCP
};

struct DirectoryEntry {
    DirectoryEntryKind kind = DirectoryEntryKind::Onion;
    std::string address;  // UTF-8, at most kDirectoryMaxAddressLen bytes

    friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

// An opened record. Its times are not checked when it is opened: dropping
// expired records and picking the newest is the reader's choice.
struct DirectoryRecord {
    PublicKey identity_pub{};
    std::uint64_t issued = 0;
    std::uint64_t expires = 0;
    std::vector<DirectoryEntry> entries;
};

struct SealedDirectoryRecord {
    ByteArray<32> locator{};  // the relay token to deposit under
    Bytes sealed;
};

// HMAC-SHA256(key, label || identity pub || extra).
Key32 derive_directory_key(const Key32& key, std::string_view label, const PublicKey& identity_pub, ByteView extra);

// Deterministic: the same inputs give the same locator and blob. Absent for
// more than kDirectoryMaxEntries entries, or an entry whose address is longer
// than kDirectoryMaxAddressLen bytes, is not UTF-8, or whose kind is neither
// onion nor direct (no reader could open such a record).
std::optional<SealedDirectoryRecord> seal_directory_record(const Key32& directory_secret, const Identity& identity,
                                                           std::uint64_t issued, std::uint64_t expires,
                                                           std::span<const DirectoryEntry> entries, std::uint64_t hour);

// Strict: the tag, the signature by `expected_identity`, the body's exact
// layout, and the identity named in the body must all hold.
std::optional<DirectoryRecord> open_directory_record(const Key32& directory_secret, const PublicKey& expected_identity,
                                                     ByteView sealed);

}  // namespace wendlar
