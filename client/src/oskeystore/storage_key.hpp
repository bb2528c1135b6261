// The profile's storage key: 32 bytes that seal every profile file at rest
// and key the history database. It lives in the desktop keyring, or in the
// device-key file where no keyring serves; it is obtained once per process.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "oskeystore/keyring.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

// What a start that cannot reach the keyring holding its key prints and
// leaves in the profile file "KEYRING-LOCKED-README.txt".
inline constexpr std::string_view kKeyringLockedNotice =
    "wendlar could not unlock its encryption key from your OS keyring.\n"
    "\n"
    "Your data has NOT been deleted \u2014 the key is stored in your login keyring (macOS Keychain or the\n"
    "Linux Secret Service). Unlock your keyring / log in to your desktop session, then start wendlar\n"
    "again. (On a headless machine, run a Secret Service provider, e.g. gnome-keyring-daemon.)\n";

// The device-key file holds exactly this many bytes: the key.
inline constexpr std::size_t kDeviceKeySize = 32;

// The 32-byte key kept in a plain file (mode 0600) where no keyring holds the
// storage key. A file of exactly 32 bytes is returned as it is and left
// untouched. A missing file is created with 32 new random bytes, written to
// a temporary file (mode 0600) that is synced and renamed over `path`; a
// failure of that write is an error, and nothing is left at `path`. A file
// that exists but holds no key (it cannot be read, is of another length, or
// is a link to nothing) is never replaced: that throws Fatal naming the file,
// since everything sealed under the key it held would be lost.
Result<Key32> load_or_create_device_key(const std::string& path);

// The profile files the storage key step reads and writes.
struct StorageKeyFiles {
    std::string devkey;  // the key in the clear, mode 0600, where no keyring serves
    std::string marker;  // exists once the keyring has held the key
    std::string notice;  // the locked-keyring notice
};
StorageKeyFiles storage_key_files();

// The decision of one start, given the profile's keyring entry (null when
// it cannot be formed):
//   keyring has 32 bytes k       -> k; the device-key file is deleted when it
//                                   holds k, else kept with a warning
//   no entry, device key d       -> d; handed to the keyring, then the marker,
//                                   then the device-key file goes
//   no entry, no device key      -> new key; into the keyring and the marker,
//                                   or, when the keyring does not keep it, into
//                                   the device-key file
//   unavailable, device key d    -> d
//   unavailable, marker present  -> absent: the key is in a keyring that
//                                   cannot be read now
//   unavailable, neither         -> the device-key file's key (created if need be)
// A key that cannot be kept anywhere is an internal failure (Fatal): a key
// that only this process knows would lose everything sealed under it.
std::optional<Key32> obtain_storage_key(KeyringEntry* entry, const StorageKeyFiles& files);

// The process-wide key, obtained on the first call by a thread-safe one-time
// initialisation; a start whose key is locked away ends with the notice and
// status 2. The entry step of the program calls it through init_storage_key.
const Key32& storage_key();

// The one-byte text "1", written atomically.
Result<void> write_keyring_marker(const std::string& path);
// The notice, written atomically.
Result<void> write_keyring_locked_notice(const std::string& path);
// The notice and an empty line on standard error, the notice into `path`
// (an error there is ignored), exit status 2.
[[noreturn]] void keyring_locked_exit(const std::string& path);

}  // namespace wendlar
