// The profile's contact book on disk and trust on first use: the first
// identity key seen under a name is pinned, and every later one is compared
// with it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "wendlar/core/error.hpp"
#include "wendlar/core/keystore.hpp"

namespace wendlar {

// The book of the current profile, loaded afresh. A missing file is an empty
// book; a file that exists but cannot be read or opened is an internal
// failure (Fatal), so that no later save can overwrite the pins it holds.
ContactBook load_contacts();

// Load, change, save, with one process-wide lock held across the whole
// sequence so that concurrent changes never lose each other. `change` edits
// the freshly loaded book and returns whether it changed anything; only then
// is the book saved. The result is that flag, or the save's error.
Result<bool> update_contacts(const std::function<bool(ContactBook&)>& change);

struct PinOutcome {
    enum class Kind {
        New,      // the name was not in the book; the key is pinned now
        Known,    // the key is the pinned one
        Changed,  // another key is pinned; the book is unchanged
    };
    Kind kind = Kind::New;
    bool verified = false;      // Known: the contact's verified flag
    std::string previous;       // Changed: short fingerprint of the pinned key
    std::string presented;      // Changed: short fingerprint of the presented key
    bool was_verified = false;  // Changed: the contact had been verified
};

// Pins `key` under `name` (recording `root` as the pairwise root when none
// is recorded yet) and prints the report on standard output. A book that
// cannot be saved, or a name the book cannot hold, is an error, and no report
// is printed for it.
Result<PinOutcome> pin_contact(std::string_view name, const PublicKey& key, const Key32& root);

// Re-pins a known contact to a new key after the user accepted it: the new
// key and root, verified cleared. False when the name is not in the book;
// an error when the book cannot be saved.
Result<bool> repin_contact(std::string_view name, const PublicKey& key, const Key32& root);

}  // namespace wendlar
