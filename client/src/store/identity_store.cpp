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
    auto file = read_file(path);
    if (!file) {
        if (!is_missing(path))
            throw Fatal(fmt::format("identity file {} exists but cannot be read: {}", path, file.error().chain()));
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
        throw Fatal(fmt::format("identity file {} does not open under the storage key (wrong key or damaged file); "
                                "it was left as it is",
                                path));
    return std::move(*opened);
}

std::string short_fingerprint(std::span<const std::uint8_t, 32> key) {
    return fmt::format("{:02x}{:02x} {:02x}{:02x} {:02x}{:02x} {:02x}{:02x}", key[0], key[1], key[2], key[3], key[4],
                       key[5], key[6], key[7]);
}

}  // namespace wendlar
