// The address directory: a user's current addresses, sealed and signed for
// each contact that shares a pairwise root with it, deposited on a relay
// under an hourly locator only the two of them can compute; and the lookup
// that finds a contact's newest valid record there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/runtime.hpp"
#include "wendlar/core/directory.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/identity.hpp"

namespace wendlar {

// How long a published record stays valid.
inline constexpr std::uint64_t DIRECTORY_RECORD_VALIDITY_SECS = 604800;  // 7 days
inline constexpr std::uint64_t kDirectoryEpochSecs = 3600;

inline constexpr const char* kRecordTooLarge = "record exceeds size bounds";

struct PublishCounts {
    std::uint64_t published = 0;  // records deposited
    std::uint64_t skipped = 0;    // contacts without a pairwise root
};

struct DirectoryLookup {
    struct Found {
        DirectoryRecord record;
        PublicKey key{};  // the contact's pinned identity key
    };
    struct UnknownContact {};
    struct NoPairwiseRoot {};
    struct NoCurrentRecord {};

    std::variant<Found, UnknownContact, NoPairwiseRoot, NoCurrentRecord> outcome;

    const Found* found() const { return std::get_if<Found>(&outcome); }
};

// Publishes `entries` to every contact with a pairwise root, in name order,
// through `relay`; the first failed deposit ends it (earlier records stay).
// Runs on the caller's runtime.
Task<Result<PublishCounts>> dir_publish(std::string relay, std::vector<DirectoryEntry> entries);

// The newest valid record of `contact`: the current hour's locator first,
// the previous hour's only when the current one gives nothing valid. Only
// peeks, so the records stay on the relay. Runs on the caller's runtime.
Task<Result<DirectoryLookup>> dir_lookup(std::string relay, std::string contact);

// The same with the clock read as `now` (Unix seconds).
Task<Result<PublishCounts>> dir_publish_at(std::string relay, std::vector<DirectoryEntry> entries, std::uint64_t now);
Task<Result<DirectoryLookup>> dir_lookup_at(std::string relay, std::string contact, std::uint64_t now);

// dir_lookup on a runtime of its own, built for it and dropped after it.
Result<DirectoryLookup> run_dir_lookup(const std::string& relay, const std::string& contact);

// The first onion and the first direct address, in record order.
struct SplitAddresses {
    std::optional<std::string> onion;
    std::optional<std::string> direct;
};
SplitAddresses split_addresses(std::span<const DirectoryEntry> entries);

// The relay token of `publisher`'s record for the hour `epoch`, under the
// pair's root.
ByteArray<32> directory_locator(const Key32& root, const PublicKey& publisher, std::uint64_t epoch);

}  // namespace wendlar
