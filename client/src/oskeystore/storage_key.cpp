#include "oskeystore/storage_key.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/print.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/identity.hpp"

namespace wendlar {

namespace {

using Kind = KeyringLookup::Kind;

// The device-key file as this start found it.
struct DeviceKeyFile {
    bool present = false;   // something is there (or we cannot tell)
    bool readable = false;  // it was read
    std::optional<Key32> key;  // it was read and holds exactly 32 bytes
};

// Exists, or cannot be told apart from existing.
bool may_exist(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

DeviceKeyFile read_device_key_file(const std::string& path) {
    DeviceKeyFile out;
    auto bytes = read_file(path);
    if (!bytes) {
        out.present = may_exist(path);
        return out;
    }
    out.present = out.readable = true;
    if (bytes->size() == kDeviceKeySize) out.key = Key32::from_view(*bytes);
    wipe(*bytes);
    return out;
}

void warn(const std::string& text) { print_err(fmt::format("warning: {}\n", text)); }

// Keeps a key that the keyring did not keep in the device-key file, for the
// next start to hand over. The file may hold nothing usable (missing, or of
// another length); one that could not be read is never replaced.
void keep_in_device_key_file(const std::string& path, const DeviceKeyFile& found, const Key32& key) {
    if (found.present && !found.readable)
        throw Fatal(fmt::format("storage key: the OS keyring did not keep a new key, and the device-key file {} "
                                "exists but cannot be read",
                                path));
    if (auto w = write_atomic(path, key.view(), 0600); !w)
        throw Fatal(fmt::format("storage key: the OS keyring did not keep a new key, and it could not be written "
                                "to {}: {}",
                                path, w.error().chain()));
    for (;;) {
        if (::chmod(path.c_str(), 0600) == 0 || errno != EINTR) break;
    }
}

}  // namespace

StorageKeyFiles storage_key_files() {
    return {profile_file_path("devkey"), profile_file_path("oskey-in-keyring"),
            profile_file_path("KEYRING-LOCKED-README.txt")};
}

Result<void> write_keyring_marker(const std::string& path) { return write_atomic(path, as_bytes("1")); }

Result<void> write_keyring_locked_notice(const std::string& path) {
    return write_atomic(path, as_bytes(kKeyringLockedNotice));
}

void keyring_locked_exit(const std::string& path) {
    std::fflush(stdout);
    std::fwrite(kKeyringLockedNotice.data(), 1, kKeyringLockedNotice.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    (void)write_keyring_locked_notice(path);
    std::exit(2);
}

std::optional<Key32> obtain_storage_key(KeyringEntry* entry, const StorageKeyFiles& files) {
    const KeyringLookup lookup = keyring_read_on_thread(entry);
    const DeviceKeyFile device = read_device_key_file(files.devkey);

    switch (lookup.kind) {
        case Kind::Found:
            if (device.key && *device.key == lookup.key) {
                (void)::unlink(files.devkey.c_str());
            } else if (device.present) {
                warn(fmt::format("kept the device-key file {}: it does not hold the key that the OS keyring holds",
                                 files.devkey));
            }
            return lookup.key;

        case Kind::Missing:
            if (device.key) {
                if (keyring_write_on_thread(entry, *device.key) && write_keyring_marker(files.marker))
                    (void)::unlink(files.devkey.c_str());
                return *device.key;
            } else {
                Key32 key = random_secret<32>();
                if (keyring_write_on_thread(entry, key))
                    (void)write_keyring_marker(files.marker);
                else
                    keep_in_device_key_file(files.devkey, device, key);
                return key;
            }

        case Kind::Unavailable:
            if (device.key) return *device.key;
            if (may_exist(files.marker)) return std::nullopt;
            if (auto k = load_or_create_device_key(files.devkey)) return std::move(*k);
            else throw Fatal("storage key: " + k.error().chain());
    }
    return std::nullopt;
}

const Key32& storage_key() {
    static const Key32 key = [] {
        const StorageKeyFiles files = storage_key_files();
        auto entry = keyring_storage_entry();
        auto k = obtain_storage_key(entry.get(), files);
        if (!k) keyring_locked_exit(files.notice);
        return std::move(*k);
    }();
    return key;
}

}  // namespace wendlar
