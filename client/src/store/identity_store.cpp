#include "store/identity_store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/files.hpp"
#include "oskeystore/storage_key.hpp"

namespace wendlar {

namespace {

// Two first users in one process must not each make and write an identity
// of their own: one of them would go on with an identity the file no longer
// holds.
std::mutex g_identity_creation;

bool is_missing(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

Identity load_identity() {
    const std::string path = profile_file_path("identity");
    std::lock_guard held(g_identity_creation);
    // Processes of one profile starting at once must not each make an
    // identity: the one that creates it holds the file lock from its read to
    // its write, and the others then read what it wrote.
    auto file_lock = lock_file_for(path);
    if (!file_lock) throw FileFailure("identity: " + file_lock.error().chain());
    auto file = read_file(path);
    if (!file) {
        if (!is_missing(path))
            throw FileFailure(
                fmt::format("identity file {} exists but cannot be read: {}", path, file.error().chain()));
        Identity fresh = generate_identity();
        if (auto w = write_atomic(path, seal_identity(fresh, storage_key())); !w) {
            std::fflush(stdout);
            std::fprintf(stderr, "error: could not save the new identity to %s: %s (it serves this run only)\n",
                         path.c_str(), w.error().chain().c_str());
            std::fflush(stderr);
        }
        return fresh;
    }
    auto opened = open_identity(storage_key(), *file);
    if (!opened)
        throw FileFailure(
            fmt::format("identity file {} does not open under the storage key (wrong key or damaged file); "
                        "it was left as it is",
                        path));
    return std::move(*opened);
}

Result<void> replace_identity(const PublicKey& current, const Identity& next) {
    const std::string path = profile_file_path("identity");
    std::lock_guard held(g_identity_creation);
    auto file_lock = lock_file_for(path);
    if (!file_lock) return fail(file_lock.error().wrap(fmt::format("could not save the new identity to {}", path)));
    auto file = read_file(path);
    auto opened = file ? open_identity(storage_key(), *file) : std::nullopt;
    if (!opened || !(opened->public_key() == current))
        return fail(
            fmt::format("the identity in {} changed while the new one was being announced (another rotation "
                        "at the same time?); it was left as it is",
                        path));
    if (auto w = write_atomic(path, seal_identity(next, storage_key())); !w)
        return fail(std::move(w.error()).wrap(fmt::format("could not save the new identity to {}", path)));
    return {};
}

std::string short_fingerprint(std::span<const std::uint8_t, 32> key) {
    return fmt::format("{:02x}{:02x} {:02x}{:02x} {:02x}{:02x} {:02x}{:02x}", key[0], key[1], key[2], key[3], key[4],
                       key[5], key[6], key[7]);
}

}  // namespace wendlar
