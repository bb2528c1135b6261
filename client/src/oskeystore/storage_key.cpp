#include "oskeystore/storage_key.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.hpp"
#include "base/posix_file.hpp"
#include "base/print.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/identity.hpp"

namespace wendlar {

namespace {

using Kind = KeyringLookup::Kind;

// The device-key file as this start found it.
struct DeviceKeyFile {
    bool present = false;      // something is there (or we cannot tell)
    bool readable = false;     // it was read
    std::size_t size = 0;      // its length, when it was read
    std::string error;         // why it could not be read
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
        struct stat st {};
        const bool dangling = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0;
        out.error = dangling ? "a link to a file that does not exist" : bytes.error().chain();
        return out;
    }
    out.present = out.readable = true;
    out.size = bytes->size();
    if (bytes->size() == kDeviceKeySize) out.key = Key32::from_view(*bytes);
    wipe(*bytes);
    return out;
}

void warn(const std::string& text) { print_err(fmt::format("warning: {}\n", text)); }

// A device-key file that is there but holds no key: the key it held may be
// the one everything is sealed under, so it is never replaced or passed over.
[[noreturn]] void damaged_device_key(const std::string& path, const DeviceKeyFile& found) {
    const std::string what = found.readable
                                 ? fmt::format("holds {} bytes, not a {}-byte key", found.size, kDeviceKeySize)
                                 : fmt::format("exists but cannot be read ({})", found.error);
    throw FileFailure(
        fmt::format("storage key: the device-key file {} {}; it was left as it is. Restore it, or move it "
                    "away to start this profile afresh",
                    path, what));
}

// Said once, when the device-key file is made: the key then lies beside
// the data it protects. Said to a person at a terminal only: the output of
// a program that reads standard error (a script, a test) stays as it was.
void tell_device_key_fallback(const std::string& path) {
    if (::isatty(STDERR_FILENO) != 1) return;
    print_err(
        fmt::format("notice: no OS keyring took this profile's storage key, so it was written to {}, beside "
                    "the data it protects: whoever can read that directory can read the profile. Keep the "
                    "directory to yourself; once a keyring (Secret Service) is unlocked at a start, the key "
                    "moves into it and the file is removed.\n",
                    path));
}

// Keeps a key that the keyring did not keep in the device-key file, for the
// next start to hand over. The file may hold nothing usable (missing, or of
// another length); one that could not be read is never replaced.
void keep_in_device_key_file(const std::string& path, const DeviceKeyFile& found, const Key32& key) {
    if (found.present && !found.readable)
        throw FileFailure(
            fmt::format("storage key: the OS keyring did not keep a new key, and the device-key file {} "
                        "exists but cannot be read",
                        path));
    if (auto w = write_atomic(path, key.view(), 0600); !w)
        throw FileFailure(
            fmt::format("storage key: the OS keyring did not keep a new key, and it could not be written "
                        "to {}: {}",
                        path, w.error().chain()));
    (void)retry_eintr([&] { return ::chmod(path.c_str(), 0600); });
    tell_device_key_fallback(path);
}

// The file's content when it holds exactly kDeviceKeySize bytes; absent when
// nothing is at `path`. Anything else there is Fatal.
std::optional<Key32> read_device_key(const std::string& path) {
    Fd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd.valid()) {
        const int code = errno;
        const Error e = Error::os(code);
        struct stat st {};
        if (code == ENOENT && ::lstat(path.c_str(), &st) != 0) return std::nullopt;
        if (code == ENOENT)
            throw FileFailure(
                fmt::format("device-key file {} is a link to a file that does not exist; it was left as it is", path));
        throw FileFailure(fmt::format("device-key file {} cannot be read: {}", path, e.message));
    }
    // One byte more than a key, to tell a longer file from a key.
    Secret<kDeviceKeySize + 1> buf;
    std::size_t len = 0;
    while (len < buf.size()) {
        const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf.data() + len, buf.size() - len); });
        if (n < 0)
            throw FileFailure(fmt::format("device-key file {} cannot be read: {}", path, Error::last_os().message));
        if (n == 0) break;
        len += static_cast<std::size_t>(n);
    }
    if (len != kDeviceKeySize)
        throw FileFailure(fmt::format(
            "device-key file {} holds {} bytes, not a {}-byte key; it was left as it is", path,
            len > kDeviceKeySize ? fmt::format("more than {}", kDeviceKeySize) : std::to_string(len), kDeviceKeySize));
    return Key32::from_view(buf.view());
}

Result<void> write_device_key(const std::string& path, const Key32& key) {
    auto written = write_file_whole(path, [&](int fd) { return write_all(fd, key.view()); });
    if (written) return {};
    FileWriteFailure& f = written.error();
    if (f.step == FileStep::PutInPlace)
        return fail(std::move(f.error).wrap(fmt::format("cannot replace the device-key file {}", path)));
    const std::string_view what = f.step == FileStep::Create    ? "create"
                                  : f.step == FileStep::SetMode ? "set the mode of"
                                  : f.step == FileStep::Sync    ? "sync"
                                                                : "write";
    return fail(std::move(f.error).wrap(fmt::format("cannot {} the device-key file {}", what, f.temp_path)));
}

}  // namespace

Result<Key32> load_or_create_device_key(const std::string& path) {
    if (auto existing = read_device_key(path)) return std::move(*existing);
    Key32 key = random_secret<kDeviceKeySize>();
    if (auto w = write_device_key(path, key); !w) return fail(std::move(w.error()));
    tell_device_key_fallback(path);
    return key;
}

StorageKeyFiles storage_key_files() {
    return {profile_file_path("devkey"), profile_file_path("oskey-in-keyring"),
            profile_file_path("KEYRING-LOCKED-README.txt")};
}

Result<void> write_keyring_marker(const std::string& path) { return write_atomic(path, as_bytes("1")); }

Result<void> write_keyring_locked_notice(const std::string& path) {
    return write_atomic(path, as_bytes(kKeyringLockedNotice));
}

void keyring_locked_exit(const std::string& path) {
    print_err(std::string(kKeyringLockedNotice) + "\n");
    (void)write_keyring_locked_notice(path);
    std::exit(2);
}

std::optional<Key32> obtain_storage_key(KeyringEntry* entry, const StorageKeyFiles& files) {
    // Two processes starting one profile at once must come to one key: the
    // whole decision, keyring included, runs under the profile's key lock.
    auto held = lock_file_for(files.devkey);
    if (!held) throw FileFailure("storage key: " + held.error().chain());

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
                if (keyring_write_on_thread(entry, *device.key)) {
                    if (auto m = write_keyring_marker(files.marker))
                        (void)::unlink(files.devkey.c_str());
                    else
                        warn(
                            fmt::format("could not write the keyring marker {} ({}); the device-key file {} is kept "
                                        "and handed over again at the next start",
                                        files.marker, m.error().chain(), files.devkey));
                }
                return *device.key;
            } else {
                if (device.present) damaged_device_key(files.devkey, device);
                if (may_exist(files.marker))
                    warn(
                        fmt::format("the OS keyring no longer holds this profile's storage key, which the marker {} "
                                    "says it held; a new key is made, and files sealed under the old one will not "
                                    "open",
                                    files.marker));
                Key32 key = random_secret<32>();
                if (keyring_write_on_thread(entry, key)) {
                    if (auto m = write_keyring_marker(files.marker); !m) {
                        // Without the marker a later start that cannot reach
                        // the keyring would make yet another key: keep this
                        // one in the device-key file too, for the hand-over.
                        auto kept = write_atomic(files.devkey, key.view(), 0600);
                        warn(fmt::format(
                            "could not write the keyring marker {} ({}); {}", files.marker, m.error().chain(),
                            kept ? fmt::format("the key is also kept in the device-key file {}", files.devkey)
                                 : fmt::format("nor keep the key in the device-key file {} ({})", files.devkey,
                                               kept.error().chain())));
                    }
                } else {
                    keep_in_device_key_file(files.devkey, device, key);
                }
                return key;
            }

        case Kind::Unavailable:
            if (device.key) return *device.key;
            if (may_exist(files.marker)) return std::nullopt;
            if (device.present) damaged_device_key(files.devkey, device);
            if (auto k = load_or_create_device_key(files.devkey))
                return std::move(*k);
            else
                throw FileFailure("storage key: " + k.error().chain());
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
