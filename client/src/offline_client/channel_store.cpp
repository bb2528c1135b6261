#include "offline_client/channel_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "offline_client/offline_common.hpp"
#include "oskeystore/storage_key.hpp"
#include "store/contact_store.hpp"
#include "store/identity_store.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {

namespace {

std::string without_spaces(std::string text) {
    std::erase(text, ' ');
    return text;
}

// Nothing at all at `path`, not even a dangling link.
bool nothing_at(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Whether a new channel may start for these keys now: the own identity on
// disk is still `own_key` and a contact of the book still has `contact_key`
// pinned with `root`. (A rotation moves the channel to the new keys' name;
// an operation that loaded the old keys before it must not begin again.)
bool keys_still_current(const Key32& root, const PublicKey& own_key, const PublicKey& contact_key) {
    if (load_identity().public_key() != own_key) return false;
    for (const auto& [name, c] : load_contacts())
        if (c.has_root && c.key == contact_key && equal_ct(c.root.view(), root.view())) return true;
    return false;
}

constexpr std::string_view kRefusedTail =
    "offline messages with this contact are refused until it is restored, since a new channel would use its keys "
    "again";

Task<Result<FileLock>> wait_for_lock(std::string path) { co_return lock_file_for(path); }

// The channel stored in `file`, opened and decoded for these keys.
std::optional<OfflineChannel> open_stored(const Key32& root, const PublicKey& own_key, const PublicKey& contact_key,
                                          ByteView file) {
    auto plain = open_at_rest(storage_key(), kOfflineChannelAtRestLabel, file);
    if (!plain) return std::nullopt;
    const SecretBytes stored(std::move(*plain));
    // Prekey secrets go only once no message sealed to them can arrive.
    const std::uint64_t now = offline_now_secs();
    const std::uint64_t drop_before = now > kPrekeyKeepAfterExpirySecs ? now - kPrekeyKeepAfterExpirySecs : 0;
    return decode_offline_channel(root, own_key, contact_key, drop_before, stored);
}

}  // namespace

std::string offline_owner_text(const PublicKey& own_key) { return without_spaces(short_fingerprint(own_key)); }

std::string offline_channel_path(std::string_view owner, const PublicKey& contact_key) {
    return profile_file_path(fmt::format("offline-{}-{}", owner, offline_owner_text(contact_key)));
}

Task<Result<FileLock>> lock_offline_channel(std::string owner, PublicKey contact_key) {
    std::string path = offline_channel_path(owner, contact_key);
    auto now = FileLock::try_acquire(lock_path_for(path));
    if (!now) co_return fail(std::move(now.error()));
    if (*now) co_return std::move(**now);
    Task<Result<FileLock>> wait = wait_for_lock(std::move(path));
    co_return co_await on_blocking_pool(std::move(wait));
}

Task<Result<std::vector<FileLock>>> lock_offline_channels(std::vector<std::pair<std::string, PublicKey>> channels) {
    std::vector<std::pair<std::string, std::size_t>> order;
    for (std::size_t i = 0; i < channels.size(); ++i)
        order.emplace_back(offline_channel_path(channels[i].first, channels[i].second), i);
    std::sort(order.begin(), order.end());
    order.erase(
        std::unique(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
        order.end());
    std::vector<FileLock> locks;
    for (const auto& [path, i] : order) {
        auto lock = co_await lock_offline_channel(channels[i].first, channels[i].second);
        if (!lock) co_return fail(std::move(lock.error()));
        locks.push_back(std::move(*lock));
    }
    co_return locks;
}

Result<OfflineChannel> load_offline_channel(const Key32& root, const PublicKey& own_key, const PublicKey& contact_key,
                                            std::string_view owner) {
    const std::string path = offline_channel_path(owner, contact_key);
    auto file = read_file(path);
    if (!file) {
        if (!nothing_at(path))
            return fail(fmt::format("offline channel file '{}' cannot be read ({}); {}", path, file.error().chain(),
                                    kRefusedTail));
        if (!keys_still_current(root, own_key, contact_key))
            return fail(
                fmt::format("an identity key changed while the offline channel '{}' was being opened (a "
                            "rotation in another process?); try again",
                            path));
        return new_offline_channel(root, own_key, contact_key);
    }
    if (auto channel = open_stored(root, own_key, contact_key, *file)) return std::move(*channel);
    return fail(
        fmt::format("offline channel file '{}' is damaged or does not open under the storage key; it was left "
                    "as it is, and {}",
                    path, kRefusedTail));
}

Result<void> save_offline_channel(const OfflineChannel& channel, std::string_view owner, const PublicKey& contact_key) {
    auto stored = encode_offline_channel(channel);
    if (!stored) return fail("offline channel too large to store");
    const Bytes sealed = seal_at_rest(storage_key(), kOfflineChannelAtRestLabel, *stored);
    stored->clear();
    return write_atomic(offline_channel_path(owner, contact_key), sealed);
}

Result<void> move_offline_channel(const Key32& root, const PublicKey& from_own, const PublicKey& from_contact,
                                  const PublicKey& to_own, const PublicKey& to_contact) {
    const std::string from = offline_channel_path(offline_owner_text(from_own), from_contact);
    const std::string to = offline_channel_path(offline_owner_text(to_own), to_contact);
    if (from == to) return {};
    if (!nothing_at(to))
        return fail(
            fmt::format("could not carry the offline channel '{}' over to '{}': that file exists already", from, to));
    auto file = read_file(from);
    if (!file && nothing_at(from)) {
        // Neither side may have sent or read anything yet, but the contact
        // keeps the chains that the old keys began: so does this side.
        const OfflineChannel fresh = new_offline_channel(root, from_own, from_contact);
        return save_offline_channel(fresh, offline_owner_text(to_own), to_contact);
    }
    std::optional<OfflineChannel> channel;
    if (file) channel = open_stored(root, from_own, from_contact, *file);
    if (!channel) {
        // Carried over as it is, so that it is refused under its new name as
        // it was under the old one.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
            return fail(
                Error::last_os().wrap(fmt::format("could not carry the offline channel '{}' over to '{}'", from, to)));
        return {};
    }
    // Envelopes still queued were sealed under the envelope key of the old
    // own key; the contact opens them under the new one.
    if (from_own != to_own) {
        const Key32 sealed_under = channel->send_env_key;
        channel->send_env_key = derive_channel_secret(root, kEnvelopeKeyLabel, to_own);
        reseal_outbox(*channel, sealed_under);
    }
    // The contact's prekeys were signed by the key it no longer has.
    if (from_contact != to_contact) channel->peer_prekeys.clear();
    if (auto saved = save_offline_channel(*channel, offline_owner_text(to_own), to_contact); !saved) return saved;
    // Nothing reads a file under the old names any more; one left behind
    // after a failed removal is only a stale copy.
    (void)::unlink(from.c_str());
    return {};
}

}  // namespace wendlar
