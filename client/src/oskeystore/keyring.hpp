// The profile's entry in the desktop keyring: one 32-byte secret under the
// service "wendlar" and the user name "{profile}-storage-key". Every call of
// the keyring blocks, so each read and each write runs on a short-lived
// thread of its own that the caller starts and joins at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "wendlar/core/secret.hpp"

namespace wendlar {

inline constexpr std::string_view kKeyringService = "wendlar";

struct KeyringLookup {
    enum class Kind {
        Found,        // the entry holds exactly 32 bytes: `key`
        Missing,      // no such entry, or a secret of another length
        Unavailable,  // no keyring, a locked keyring, or any other failure
    };
    Kind kind = Kind::Unavailable;
    Key32 key;

    static KeyringLookup found(const Key32& k) { return {Kind::Found, k}; }
    static KeyringLookup missing() { return {Kind::Missing, {}}; }
    static KeyringLookup unavailable() { return {Kind::Unavailable, {}}; }
};

// One keyring entry. The calls block; they report failures through their
// results and may also throw, which the thread wrappers below turn into
// Unavailable and false.
class KeyringEntry {
public:
    virtual ~KeyringEntry() = default;
    virtual KeyringLookup get() = 0;
    // True when the keyring accepted the secret.
    virtual bool set(const Key32& key) = 0;
};

// "{profile}-storage-key" for the current profile.
std::string keyring_user_name();

// The Secret Service entry of the current profile; null when it cannot be
// formed.
std::unique_ptr<KeyringEntry> keyring_storage_entry();
// The Secret Service entry with the given service and user name.
std::unique_ptr<KeyringEntry> secret_service_entry(std::string service, std::string user);

// The entry's secret; a null entry is Unavailable.
KeyringLookup keyring_get_storage_key(KeyringEntry* entry);
// Stores the key as the entry's secret; false for a null entry or a failure.
bool keyring_set_storage_key(KeyringEntry* entry, const Key32& key);

// keyring_get_storage_key on a thread of its own; a thread that ends by a
// failure gives Unavailable. A thread that cannot be started is an internal
// failure (Fatal).
KeyringLookup keyring_read_on_thread(KeyringEntry* entry);
// keyring_set_storage_key on a thread of its own, then a read-back on a
// second one: true only when the store succeeded and the read-back finds the
// same 32 bytes.
bool keyring_write_on_thread(KeyringEntry* entry, const Key32& key);

}  // namespace wendlar
