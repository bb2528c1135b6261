#include "offline_client/offline_poll.hpp"

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "chat/display.hpp"
#include "histdb/disappear.hpp"
#include "histdb/history.hpp"
#include "histdb/media_crypto.hpp"
#include "histdb/media_files.hpp"
#include "offline_client/channel_store.hpp"
#include "offline_client/cover_traffic.hpp"
#include "offline_client/offline_common.hpp"
#include "oskeystore/storage_key.hpp"
#include "settings/settings.hpp"
#include "store/contact_store.hpp"
#include "store/identity_store.hpp"
#include "wendlar/concurrency/key_lock.hpp"
#include "wendlar/core/media.hpp"
#include "wendlar/core/prekey.hpp"

namespace wendlar {

namespace {

std::string poll_epoch_path() { return profile_file_path(kPollEpochFileName); }

std::optional<std::uint64_t> read_poll_epoch() {
    auto file = read_file(poll_epoch_path());
    if (!file || file->size() != 8) return std::nullopt;
    return load_u64_be(file->data());
}

// The epoch as it was when the poll began, read under the file's lock.
std::optional<std::uint64_t> read_poll_epoch_locked() {
    auto lock = lock_file_for(poll_epoch_path());
    (void)lock;  // without the lock the read is still the best there is
    return read_poll_epoch();
}

// Advances the epoch to `epoch` under the file's lock. Another poll of the
// profile may have written it since `seen` was read: the later hour of the
// two is kept then, so that a slower poll never moves it back.
void write_poll_epoch(std::uint64_t epoch, std::optional<std::uint64_t> seen) {
    auto lock = lock_file_for(poll_epoch_path());
    const auto now_stored = read_poll_epoch();
    if (now_stored && now_stored != seen) epoch = std::max(epoch, *now_stored);
    ByteWriter w(8);
    w.u64(epoch);
    (void)write_atomic(poll_epoch_path(), w.view());
}

// The text of a media message: its chunks peeked (they stay for other
// readers), opened and stored under an id of this profile's own, never
// the one the sender chose.
Task<std::string> download_media(const std::string& relay, ByteView header_bytes, RelayTally& tally,
                                 OfflinePollProgress* progress) {
    auto header = parse_media_header(header_bytes);
    if (!header || header->chunk_count < 1 || header->chunk_count > MAX_MEDIA_CHUNKS)
        co_return std::string(MEDIA_FAILED_TEXT);
    const OfflineRelaySettings settings = read_offline_relay_settings();
    std::vector<Bytes> chunks;
    chunks.reserve(header->chunk_count);
    if (progress) progress->total += header->chunk_count;
    for (std::uint32_t i = 0; i < header->chunk_count; ++i) {
        auto blobs = co_await relay_peek(
            offline_target(relay, settings, derive_media_chunk_token(header->salt, i), std::nullopt));
        tally.note(blobs);
        if (progress) ++progress->done;
        if (!blobs || blobs->empty()) co_return std::string(MEDIA_FAILED_TEXT);
        chunks.push_back(std::move(blobs->front()));
    }
    auto content = decrypt_media_shared(*header, chunks);
    if (!content) co_return std::string(MEDIA_FAILED_TEXT);
    const SecretBytes plain(std::move(*content));
    auto id = store_new_media(header->mime, plain);
    // A marker naming no file would only show a picture that never loads.
    if (!id) co_return std::string(MEDIA_FAILED_TEXT);
    co_return media_marker(*id, header->mime);
}

struct ContactToPoll {
    std::string name;
    PublicKey key{};
    Key32 root;
};

// Independent requests of one contact, counted in the tally and the
// progress.
Task<std::vector<Result<std::vector<Bytes>>>> batch(const std::string& relay, const OfflineRelaySettings& settings,
                                                   const IsolationKey& isolation,
                                                   std::vector<RelayBatchRequest> requests, RelayTally& tally,
                                                   OfflinePollProgress* progress) {
    if (progress) progress->total += requests.size();
    auto results = co_await relay_batch(offline_target(relay, settings, RelayToken{}, isolation), std::move(requests),
                                        [progress] {
                                            if (progress) ++progress->done;
                                        });
    for (const auto& r : results) tally.note(r);
    co_return results;
}

RelayBatchRequest request(std::uint8_t op, const RelayToken& token, Bytes body = {}) {
    return RelayBatchRequest{op, token, std::move(body)};
}

// Keeps a usable prekey of this user's on the relay for every hour in which
// it polls. A sender pulls (and so burns) the batch of its current or
// previous hour and uses one prekey of it, and a batch is only replenished
// at the low-water mark, so the prekeys still held are published again
// under this hour whenever the two hours a sender looks at hold none (a
// peek, which burns nothing), and whenever this poll used a prekey up: the
// batches of those two hours are burnt first then, since they may offer the
// one that is gone.
Task<void> keep_prekeys_published(const std::string& relay, const OfflineRelaySettings& settings,
                                  const ContactToPoll& contact, const Identity& identity, const OfflineChannel& channel,
                                  std::uint64_t n, bool fresh_batch, bool used_one, RelayTally& tally,
                                  OfflinePollProgress* progress) {
    const PublicKey& own_key = identity.public_key();
    const IsolationKey isolation(contact.key);
    const RelayToken here = prekey_locator(contact.root, own_key, n);
    const RelayToken before = prekey_locator(contact.root, own_key, n > 0 ? n - 1 : 0);
    bool publish = fresh_batch || used_one;
    if (!publish || used_one) {
        const std::uint8_t op = used_one ? kRelayOpPull : kRelayOpPeek;
        std::vector<RelayBatchRequest> looks{request(op, here)};
        if (n > 0) looks.push_back(request(op, before));
        auto seen = co_await batch(relay, settings, isolation, std::move(looks), tally, progress);
        if (!used_one) {
            publish = true;
            for (const auto& s : seen) publish = publish && s && s->empty();
        }
    }
    if (!publish || channel.prekeys.empty()) co_return;
    const Key32 seal_key = derive_prekey_seal_key(contact.root, own_key);
    std::vector<RelayBatchRequest> deposits;
    for (const auto& [id, secret] : channel.prekeys)
        if (auto pub = public_prekey_of(secret, identity))
            deposits.push_back(request(kRelayOpDeposit, here, seal_prekey(seal_key, *pub)));
    (void)co_await batch(relay, settings, isolation, std::move(deposits), tally, progress);
}

}  // namespace

std::optional<std::string> poll_unreachable_error(const OfflinePollResult& result) {
    if (result.requests == 0 || result.failed < result.requests) return std::nullopt;
    return fmt::format("the relay could not be reached ({}); {} message(s) of yours stay queued", result.first_failure,
                       result.queued);
}

Task<Result<OfflinePollResult>> offline_poll(std::string relay, OfflinePollProgress* progress) {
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
    const auto stored = read_poll_epoch_locked();
    const std::uint64_t start = stored ? std::max(*stored, floor) : n;
    bool complete = true;
    OfflinePollResult result;
    RelayTally tally;

    for (const auto& contact : contacts) {
        const IsolationKey isolation(contact.key);
        auto guard = co_await key_lock(contact.key)->lock();
        auto file_guard = co_await lock_offline_channel(owner, contact.key);
        if (!file_guard) {
            result.refused.push_back(RefusedContact{contact.name, file_guard.error().chain()});
            complete = false;
            continue;
        }
        purge_expired_messages(contact.name);

        auto loaded = load_offline_channel(contact.root, own_key, contact.key, owner);
        if (!loaded) {
            // Its mailbox stays on the relay for when the file is restored.
            result.refused.push_back(RefusedContact{contact.name, loaded.error().chain()});
            complete = false;
            continue;
        }
        OfflineChannel channel = std::move(*loaded);

        (void)co_await deposit_outbox(channel, relay, settings, mailbox_locator(contact.root, own_key, n), isolation,
                                      tally);

        bool fresh_batch = false;
        if (channel.prekeys.size() <= PREKEY_LOW_WATER) {
            if (generate_prekeys(channel.prekeys, identity, PREKEY_BATCH, now + PREKEY_LIFETIME_SECS)) {
                if (auto saved = save_offline_channel(channel, owner, contact.key); !saved)
                    co_return fail(std::move(saved.error()));
                fresh_batch = true;
            }
        }

        std::vector<RelayBatchRequest> pulls;
        for (std::uint64_t e = start; e <= n; ++e)
            pulls.push_back(request(kRelayOpPull, mailbox_locator(contact.root, contact.key, e)));
        auto pulled = co_await batch(relay, settings, isolation, std::move(pulls), tally, progress);
        std::vector<Bytes> blobs;
        for (auto& p : pulled) {
            if (!p) {
                complete = false;
                continue;
            }
            for (auto& b : *p) blobs.push_back(std::move(b));
        }

        const std::size_t prekeys_before = channel.prekeys.size();
        std::uint64_t unopened = 0;
        for (const auto& blob : blobs) {
            auto opened = open_async_message(channel, blob);
            if (!opened) {
                ++unopened;
                continue;
            }
            const SecretBytes plain(std::move(*opened));
            OfflinePayload payload = parse_offline_payload(plain);
            std::string text;
            if (payload.kind == OFFLINE_KIND_MEDIA)
                text = co_await download_media(relay, payload.body, tally, progress);
            else
                text = received_text_for_history(decode_utf8_lossy(payload.body));
            wipe(payload.body.data(), payload.body.size());
            record_message(contact.name, false, offline_now_ms(), text);
            result.messages.push_back(PolledMessage{contact.name, std::move(payload.id), std::move(text)});
        }
        if (unopened > 0) result.unopened.push_back(UnopenedMessages{contact.name, unopened});

        co_await keep_prekeys_published(relay, settings, contact, identity, channel, n, fresh_batch,
                                        channel.prekeys.size() < prekeys_before, tally, progress);

        if (auto saved = save_offline_channel(channel, owner, contact.key); !saved)
            co_return fail(std::move(saved.error()));
        result.queued += undelivered_count(channel);
    }

    if (is_truthy(env_text("WENDLAR_COVER_TRAFFIC"))) {
        const Key32& key = storage_key();
        std::vector<RelayBatchRequest> burns{request(kRelayOpPull, derive_cover_self_token(key, n))};
        if (n > 0) burns.push_back(request(kRelayOpPull, derive_cover_self_token(key, n - 1)));
        (void)co_await batch(relay, settings, COVER_ISOLATION_KEY, std::move(burns), tally, progress);
    }
    if (complete) write_poll_epoch(n, stored);
    result.requests = tally.requests;
    result.failed = tally.failed;
    result.first_failure = std::move(tally.first_failure);
    co_return result;
}

}  // namespace wendlar
