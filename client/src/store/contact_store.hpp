// The profile's contact book on disk and trust on first use: the first
// identity key seen under a name is pinned, and every later one is compared
// with it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendlar/core/error.hpp"
#include "wendlar/core/keystore.hpp"

namespace wendlar {

// The book of the current profile, loaded afresh. A missing file is an empty
// book; a file that exists but cannot be read or opened is an internal
// failure (Fatal), so that no later save can overwrite the pins it holds.
ContactBook load_contacts();
// The same, with the failure to read or open an existing file returned (its
// text names the file) instead of ending the operation.
Result<ContactBook> read_contacts();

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

// How a live session finds its peer in the book.
enum class PeerNaming {
    // The peer's key decides: when some contact is pinned to it, the session
    // is with that contact (one person, one contact), whatever name the
    // transport suggests; only an unknown key is pinned under that name.
    ByKey,
    // The user chose the contact (a dial): the key is checked against that
    // contact's pin alone, and a mismatch is that contact's changed key.
    AsNamed,
};

// The contact a live session's peer was pinned as, and how.
struct SessionPeer {
    std::string name;
    PinOutcome outcome;
};

// pin_contact for the peer of a live session: the contact is chosen by
// `naming` and pinned in one load, change and save of the book, and the
// report names it.
Result<SessionPeer> pin_session_peer(std::string_view name, const PublicKey& key, const Key32& root, PeerNaming naming);

// The contact of the book pinned to `key` that a session with that key is
// with: `preferred` when it is one of them, else a verified one, else one
// with a root, else the first in name order. None when no contact has the
// key (books written before this rule may hold several).
std::optional<std::string> contact_for_key(const ContactBook& book, const PublicKey& key,
                                           std::string_view preferred = {});

// The names of the contacts other than `name` that are pinned to `key`.
std::vector<std::string> other_contacts_with_key(const ContactBook& book, const PublicKey& key, std::string_view name);

// Re-pins a known contact to a new key after the user accepted it: the new
// key and root, verified cleared, or set when the user has just compared the
// new key's safety emoji. False when the name is not in the book; an error
// when the book cannot be saved.
Result<bool> repin_contact(std::string_view name, const PublicKey& key, const Key32& root, bool verified = false);

}  // namespace wendlar
