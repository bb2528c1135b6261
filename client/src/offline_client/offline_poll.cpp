#include "offline_client/offline_poll.hpp"

#include "chat/display.hpp"
#include "histdb/disappear.hpp"
#include "histdb/history.hpp"
#include "mailbox/media_crypto.hpp"
#include "mailbox/media_files.hpp"
#include "mailbox/settings.hpp"
#include "main/env.hpp"
#include "main/files.hpp"
#include "offline_client/channel_store.hpp"
#include "offline_client/cover_traffic.hpp"
#include "offline_client/offline_common.hpp"
#include "oskeystore/storage_key.hpp"
#include "store/contact_store.hpp"
#include "store/identity_store.hpp"
#include "wendlar/concurrency/key_lock.hpp"
#include "wendlar/core/media.hpp"
#include "wendlar/core/prekey.hpp"

namespace wendlar {

namespace {

std::optional<std::uint64_t> read_poll_epoch() {
    auto file = read_file(profile_file_path(kPollEpochFileName));
    if (!file || file->size() != 8) return std::nullopt;
    return load_u64_be(file->data());
}

void write_poll_epoch(std::uint64_t epoch) {
    ByteWriter w(8);
    w.u64(epoch);
    (void)write_atomic(profile_file_path(kPollEpochFileName), w.view());
}

// The text of a media message: its chunks peeked (they stay for other
// readers), opened and stored under the message id.
Task<std::string> download_media(const std::string& relay, const std::string& id, ByteView header_bytes) {
    auto header = parse_media_header(header_bytes);
    if (!header || header->chunk_count < 1 || header->chunk_count > MAX_MEDIA_CHUNKS)
        co_return std::string(MEDIA_FAILED_TEXT);
    const OfflineRelaySettings settings = read_offline_relay_settings();
    std::vector<Bytes> chunks;
    chunks.reserve(header->chunk_count);
    for (std::uint32_t i = 0; i < header->chunk_count; ++i) {
        auto blobs = co_await relay_peek(
            offline_target(relay, settings, derive_media_chunk_token(header->salt, i), std::nullopt));
        if (!blobs || blobs->empty()) co_return std::string(MEDIA_FAILED_TEXT);
        chunks.push_back(std::move(blobs->front()));
    }
    auto content = decrypt_media_shared(*header, chunks);
    if (!content) co_return std::string(MEDIA_FAILED_TEXT);
    const SecretBytes plain(std::move(*content));
    store_media_at_rest(id, header->mime, plain);
    co_return media_marker(id, header->mime);
}

struct ContactToPoll {
    std::string name;
    PublicKey key{};
    Key32 root;
};

}  // namespace

Task<Result<std::vector<PolledMessage>>> offline_poll(std::string relay) {
    const Identity identity = load_identity();
    const PublicKey& own_key = identity.public_key();
    const std::string owner = offline_owner_text(own_key);
    std::vector<ContactToPoll> contacts;
    for (const auto& [name, c] : load_contacts())
        if (c.has_root) contacts.push_back(ContactToPoll{name, c.key, c.root});
    const OfflineRelaySettings settings = read_offline_relay_settings();

    const std::uint64_t now = offline_now_secs();
    const std::uint64_t n = offline_epoch(now);
    const std::uint64_t floor = n >= POLL_LOOKBACK_EPOCHS ? n - POLL_LOOKBACK_EPOCHS : 0;
    const auto stored = read_poll_epoch();
    const std::uint64_t start = stored ? std::max(*stored, floor) : n;
    bool complete = true;
    std::vector<PolledMessage> result;

    for (const auto& contact : contacts) {
        const IsolationKey isolation(contact.key);
        auto guard = co_await key_lock(contact.key)->lock();
        purge_expired_messages(contact.name);

        auto loaded = load_offline_channel(contact.root, own_key, contact.key, owner);
        if (!loaded) co_return fail(std::move(loaded.error()));
        OfflineChannel channel = std::move(*loaded);

        (void)co_await deposit_outbox(channel, relay, settings, mailbox_locator(contact.root, own_key, n), isolation);

        if (channel.prekeys.size() <= PREKEY_LOW_WATER) {
            auto fresh = generate_prekeys(channel.prekeys, identity, PREKEY_BATCH, now + PREKEY_LIFETIME_SECS);
            if (fresh) {
                if (auto saved = save_offline_channel(channel, owner, contact.key); !saved)
                    co_return fail(std::move(saved.error()));
                const Key32 seal_key = derive_prekey_seal_key(contact.root, own_key);
                const RelayToken locator = prekey_locator(contact.root, own_key, n);
                for (const auto& prekey : *fresh)
                    (void)co_await relay_deposit(offline_target(relay, settings, locator, isolation),
                                                 seal_prekey(seal_key, prekey));
            }
        }

        std::vector<Bytes> blobs;
        for (std::uint64_t e = start; e <= n; ++e) {
            auto pulled = co_await relay_pull(
                offline_target(relay, settings, mailbox_locator(contact.root, contact.key, e), isolation));
            if (!pulled) {
                complete = false;
                continue;
            }
            for (auto& b : *pulled) blobs.push_back(std::move(b));
        }

        for (const auto& blob : blobs) {
            auto opened = open_async_message(channel, blob);
            if (!opened) continue;
            const SecretBytes plain(std::move(*opened));
            OfflinePayload payload = parse_offline_payload(plain);
            std::string text;
            if (payload.kind == OFFLINE_KIND_MEDIA)
                text = co_await download_media(relay, payload.id, payload.body);
            else
                text = decode_utf8_lossy(payload.body);
            wipe(payload.body.data(), payload.body.size());
            record_message(contact.name, false, offline_now_ms(), text);
            result.push_back(PolledMessage{contact.name, std::move(payload.id), std::move(text)});
        }

        if (auto saved = save_offline_channel(channel, owner, contact.key); !saved)
            co_return fail(std::move(saved.error()));
    }

    if (is_truthy(env_text("WENDLAR_COVER_TRAFFIC"))) {
        const Key32& key = storage_key();
        (void)co_await relay_pull(offline_target(relay, settings, derive_cover_self_token(key, n), COVER_ISOLATION_KEY));
        if (n > 0)
            (void)co_await relay_pull(
                offline_target(relay, settings, derive_cover_self_token(key, n - 1), COVER_ISOLATION_KEY));
    }
    if (complete) write_poll_epoch(n);
    co_return result;
}

}  // namespace wendlar
