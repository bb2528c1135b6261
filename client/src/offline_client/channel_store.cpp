#include "offline_client/channel_store.hpp"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "main/files.hpp"
#include "offline_client/offline_common.hpp"
#include "oskeystore/storage_key.hpp"
#include "store/identity_store.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {

namespace {

std::string without_spaces(std::string text) {
    std::erase(text, ' ');
    return text;
}

}  // namespace

std::string offline_owner_text(const PublicKey& own_key) { return without_spaces(short_fingerprint(own_key)); }

std::string offline_channel_path(std::string_view owner, const PublicKey& contact_key) {
    return profile_file_path(fmt::format("offline-{}-{}", owner, offline_owner_text(contact_key)));
}

Result<OfflineChannel> load_offline_channel(const Key32& root, const PublicKey& own_key, const PublicKey& contact_key,
                                            std::string_view owner) {
    const std::string path = offline_channel_path(owner, contact_key);
    std::error_code missing;
    if (!std::filesystem::exists(path, missing) && !missing) return new_offline_channel(root, own_key, contact_key);
    auto file = read_file(path);
    if (file) {
        if (auto plain = open_at_rest(storage_key(), kOfflineChannelAtRestLabel, *file)) {
            const SecretBytes stored(std::move(*plain));
            if (auto channel = decode_offline_channel(root, own_key, contact_key, offline_now_secs(), stored))
                return std::move(*channel);
        }
    }
    // Queued envelopes and published prekey secrets may still be in it:
    // keep it for the user rather than let the next save replace it.
    const std::string aside = fmt::format("{}.unreadable-{}", path, offline_now_secs());
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
        return fail(fmt::format("offline channel file '{}' cannot be opened and cannot be moved aside: {}", path,
                                Error::last_os().message));
    }
    std::fprintf(stderr, "warning: offline channel file '%s' could not be opened; kept as '%s', starting anew\n",
                 path.c_str(), aside.c_str());
    std::fflush(stderr);
    return new_offline_channel(root, own_key, contact_key);
}

Result<void> save_offline_channel(const OfflineChannel& channel, std::string_view owner, const PublicKey& contact_key) {
    auto stored = encode_offline_channel(channel);
    if (!stored) return fail("offline channel too large to store");
    const Bytes sealed = seal_at_rest(storage_key(), kOfflineChannelAtRestLabel, *stored);
    stored->clear();
    return write_atomic(offline_channel_path(owner, contact_key), sealed);
}

}  // namespace wendlar
