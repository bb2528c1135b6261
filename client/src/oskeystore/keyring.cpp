/*
 * Reads and writes one 32-byte secret through libsecret's blocking calls and reduces their
 * outcomes to a three-way lookup or a bool. The factory hands out an entry, or null for unusable
 * names, and the free functions take that null as a failed keyring, so callers need no check of
 * their own. The thread wrappers run those functions on a worker and join it before returning,
 * which is why their lambdas may borrow the entry and the key. A write counts only after a second
 * worker has read the same key back.
 */
#include "oskeystore/keyring.hpp"

#include <libsecret/secret.h>

#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "base/files.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

namespace {

// Items are matched by their two attributes only, whatever schema name the
// writer gave them.
const SecretSchema kEntrySchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// GLib wants the error pointer null on entry to a call, so a guard shared by two calls, as in
// default_collection_locked, must be checked between them.
struct GErrorGuard {
    GError* error = nullptr;
    ~GErrorGuard() {
        if (error != nullptr) g_error_free(error);
    }
};

template <class T, void (*Free)(T*)>
struct GPtr {
    T* p = nullptr;
    ~GPtr() {
        if (p != nullptr) Free(p);
    }
};

// Gives g_object_unref, which takes an untyped pointer, the exact signature that GPtr's Free
// parameter needs.
void unref_object(GObject* o) { g_object_unref(o); }

// A lookup that finds nothing does not tell a missing item from one in a
// locked collection. The item is written to the default collection, so a
// locked default collection means the keyring cannot answer for this start.
// Any failure to find out counts as locked.
bool default_collection_locked() {
    GErrorGuard err;
    GPtr<GObject, unref_object> service{G_OBJECT(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err.error))};
    if (err.error != nullptr || service.p == nullptr) return true;
    GPtr<GObject, unref_object> collection{G_OBJECT(secret_collection_for_alias_sync(
        SECRET_SERVICE(service.p), "default", SECRET_COLLECTION_NONE, nullptr, &err.error))};
    // Tested before the null check: a null collection means "none yet" only when no error came
    // with it.
    if (err.error != nullptr) return true;
    if (collection.p == nullptr) return false;  // none yet: the first store creates it
    return secret_collection_get_locked(SECRET_COLLECTION(collection.p)) != FALSE;
}

class SecretServiceEntry final : public KeyringEntry {
public:
    SecretServiceEntry(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}

    KeyringLookup get() override {
        GErrorGuard err;
        SecretValue* value = secret_password_lookup_binary_sync(&kEntrySchema, nullptr, &err.error, "service",
                                                                service_.c_str(), "username", user_.c_str(), nullptr);
        if (err.error != nullptr) {
            if (value != nullptr) secret_value_unref(value);
            return KeyringLookup::unavailable();
        }
        // The distinction matters to obtain_storage_key: on Missing it may make a new key, on
        // Unavailable it uses the device-key file or gives up. A locked keyring reported as
        // Missing could thus lead to a second key beside the one it still holds.
        if (value == nullptr) {
            return default_collection_locked() ? KeyringLookup::unavailable() : KeyringLookup::missing();
        }
        gsize length = 0;
        // The bytes belong to the value, so the key is copied out before the unref below.
        const gchar* bytes = secret_value_get(value, &length);
        KeyringLookup out = KeyringLookup::missing();
        // The copy takes exactly 32 bytes, so the length is checked first; a secret of 31 or 33
        // bytes stays Missing.
        if (bytes != nullptr && length == Key32::size()) {
            Key32 key;
            std::memcpy(key.data(), bytes, Key32::size());
            out = KeyringLookup::found(key);
        }
        secret_value_unref(value);  // the value wipes its own memory
        return out;
    }

    bool set(const Key32& key) override {
        GErrorGuard err;
        // The length is passed explicitly because a key is raw bytes and may contain zeros.
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(key.data()),
                                              static_cast<gssize>(key.size()), "application/octet-stream");
        if (value == nullptr) return false;
        const std::string label = "wendlar storage key (" + user_ + ")";
        // Writes to the collection whose lock default_collection_locked checks. An item there with
        // the same two attributes is updated, not duplicated; the label is for display and plays
        // no part in lookups.
        const gboolean ok = secret_password_store_binary_sync(&kEntrySchema, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                              value, nullptr, &err.error, "service", service_.c_str(),
                                                              "username", user_.c_str(), nullptr);
        secret_value_unref(value);
        return ok != FALSE && err.error == nullptr;
    }

private:
    std::string service_;
    std::string user_;
};

// Runs `f` on a new thread and waits for it. The result is absent when the
// thread ended by a failure.
template <class T, class F>
std::optional<T> on_own_thread(F f) {
    std::optional<T> out;
    std::thread worker;
    try {
        worker = std::thread([&out, &f]() noexcept {
            try {
                // An exception that left the thread function would end the process, so it is
                // caught here and becomes an absent result.
                out.emplace(f());
            } catch (...) {
                out.reset();
            }
        });
    } catch (const std::system_error& e) {
        throw Fatal(std::string("could not start a keyring thread: ") + e.what());
    }
    try {
        worker.join();
    } catch (const std::system_error& e) {
        throw Fatal(std::string("could not join a keyring thread: ") + e.what());
    }
    return out;
}

}  // namespace

std::string keyring_user_name() { return profile_name() + "-storage-key"; }

// The entry passes its strings on through c_str(), which ends at the first NUL: without the check,
// "a\0b" would address the item of "a".
std::unique_ptr<KeyringEntry> secret_service_entry(std::string service, std::string user) {
    // Attribute values travel as D-Bus strings: no NUL bytes, valid UTF-8.
    if (service.find('\0') != std::string::npos || user.find('\0') != std::string::npos) return nullptr;
    if (g_utf8_validate(service.data(), static_cast<gssize>(service.size()), nullptr) == FALSE ||
        g_utf8_validate(user.data(), static_cast<gssize>(user.size()), nullptr) == FALSE)
        return nullptr;
    return std::make_unique<SecretServiceEntry>(std::move(service), std::move(user));
}

std::unique_ptr<KeyringEntry> keyring_storage_entry() {
    return secret_service_entry(std::string(kKeyringService), keyring_user_name());
}

KeyringLookup keyring_get_storage_key(KeyringEntry* entry) {
    if (entry == nullptr) return KeyringLookup::unavailable();
    return entry->get();
}

bool keyring_set_storage_key(KeyringEntry* entry, const Key32& key) {
    if (entry == nullptr) return false;
    return entry->set(key);
}

KeyringLookup keyring_read_on_thread(KeyringEntry* entry) {
    auto r = on_own_thread<KeyringLookup>([entry] { return keyring_get_storage_key(entry); });
    return r ? std::move(*r) : KeyringLookup::unavailable();
}

bool keyring_write_on_thread(KeyringEntry* entry, const Key32& key) {
    auto stored = on_own_thread<bool>([entry, &key] { return keyring_set_storage_key(entry, key); });
    // Absent means the store threw, false that it was refused; neither is worth a read-back.
    if (!stored || !*stored) return false;
    const KeyringLookup back = keyring_read_on_thread(entry);
    // obtain_storage_key removes the device-key file on the strength of this result, so acceptance
    // alone is not enough. The kind is compared first because the key means something only in a
    // Found lookup.
    return back.kind == KeyringLookup::Kind::Found && back.key == key;
}

}  // namespace wendlar
