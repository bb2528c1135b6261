// Profile files that hold a list of byte strings sealed at rest under the
// storage key (u32 length, then the bytes, per entry): the pending invites
// of an inviter and the friend requests a requester has made.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

using SealedEntries = std::vector<SecretBytes>;

// The plaintext of a list (u32 length, bytes, per entry) and its reader; the
// reader stops at the first entry that runs past the end.
Bytes encode_sealed_entries(const SealedEntries& entries);
struct ParsedSealedEntries {
    SealedEntries entries;
    bool complete = true;  // false when bytes were left over at the end
};
ParsedSealedEntries parse_sealed_entries(ByteView plaintext);

struct StoredList {
    SealedEntries entries;
    // The file exists but could not be read or opened, or holds bytes that
    // are not whole entries: rewriting it would lose what it holds.
    bool damaged = false;
};

// The list at `path`, sealed under `label`; with `also_direct`, a list of the
// older direct form (the storage key itself as the key, a zero nonce, the
// label as associated data) opens too. Missing: empty and not damaged.
StoredList read_sealed_list(const std::string& path, std::string_view label, bool also_direct);

Result<void> write_sealed_list(const std::string& path, std::string_view label, const SealedEntries& entries);

// Moves a list that cannot be read out of the way before a new one is
// written, so that what it holds is not overwritten, and says so on
// standard error; `what` names the list in both texts.
Result<void> keep_list_aside(const std::string& path, std::string_view what);

}  // namespace wendlar
