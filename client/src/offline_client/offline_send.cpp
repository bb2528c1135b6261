#include "offline_client/offline_send.hpp"

#include <fmt/format.h>

#include <atomic>
#include <set>

#include "histdb/history.hpp"
#include "invite_client/friend_request.hpp"
#include "offline_client/channel_store.hpp"
#include "offline_client/offline_common.hpp"
#include "store/contact_store.hpp"
#include "store/identity_store.hpp"
#include "wendlar/concurrency/key_lock.hpp"
#include "wendlar/core/prekey.hpp"

namespace wendlar {

namespace {

std::atomic<std::uint64_t> g_message_seq{0};
std::atomic<std::uint64_t> g_last_real_send_secs{0};

// Of the contact's batch of hour `epoch`, the prekey that opens, checks out,
// is not `spent` already and expires last (the first such when several do):
// the contact drops a prekey's secret when it expires, and a message sealed
// to it is lost unless read before. The pull burns the whole batch.
Task<std::optional<PublicPrekey>> fetch_prekey(const std::string& relay, const OfflineRelaySettings& settings,
                                               const Key32& root, const PublicKey& contact_key, std::uint64_t epoch,
                                               std::uint64_t now, const std::set<PrekeyId>& spent,
                                               RelayTally& tally) {
    auto blobs = co_await relay_pull(offline_target(relay, settings, prekey_locator(root, contact_key, epoch),
                                                    IsolationKey(contact_key)));
    tally.note(blobs);
    if (!blobs) co_return std::nullopt;
    const Key32 seal_key = derive_prekey_seal_key(root, contact_key);
    std::optional<PublicPrekey> chosen;
    for (const auto& blob : *blobs) {
        auto prekey = open_sealed_prekey(seal_key, blob);
        if (!prekey || spent.contains(prekey->id) || !check_fetched_prekey(*prekey, contact_key, now)) continue;
        if (!chosen || prekey->expiry > chosen->expiry) chosen = std::move(*prekey);
    }
    co_return chosen;
}

}  // namespace

std::uint64_t last_real_send_secs() noexcept { return g_last_real_send_secs.load(); }

Result<Contact> offline_contact(std::string_view contact) {
    const ContactBook book = load_contacts();
    const auto found = book.find(contact);
    if (found == book.end()) return fail(fmt::format("unknown contact '{}'", contact));
    if (!found->second.has_root) return fail(fmt::format("no pairwise root for '{}' yet — connect once first", contact));
    return found->second;
}

Task<Result<OfflineSendResult>> offline_send(std::string relay, std::string contact, Bytes body, std::uint8_t kind,
                                             bool force) {
    const Identity identity = load_identity();
    const PublicKey& own_key = identity.public_key();
    const std::string owner = offline_owner_text(own_key);

    auto found = offline_contact(contact);
    if (!found) co_return fail(std::move(found.error()));
    const PublicKey contact_key = found->key;
    const Key32 root = found->root;
    const IsolationKey isolation(contact_key);
    // A contact added by an invite reads nothing before it accepted the
    // request: the root is then the requester's alone.
    std::string name = contact;
    Key32 checked_root = root;
    if (auto accepted = co_await check_contact_accepted(std::move(name), contact_key, std::move(checked_root));
        !accepted)
        co_return fail(std::move(accepted.error()));

    auto guard = co_await key_lock(contact_key)->lock();
    auto file_guard = co_await lock_offline_channel(owner, contact_key);
    if (!file_guard) co_return fail(std::move(file_guard.error()));

    const OfflineRelaySettings settings = read_offline_relay_settings();
    const std::uint64_t now = offline_now_secs();
    const std::uint64_t epoch = offline_epoch(now);

    auto loaded = load_offline_channel(root, own_key, contact_key, owner);
    if (!loaded) co_return fail(std::move(loaded.error()));
    OfflineChannel channel = std::move(*loaded);
    const RelayToken mailbox = mailbox_locator(root, own_key, epoch);

    // A full outbox is delivered first, as a poll would, so that "outbox
    // full" lasts only while the relay does not take it; and before a
    // prekey is pulled, which would burn the contact's batch for nothing.
    RelayTally deposits;
    std::uint64_t delivered = 0;
    if (undelivered_count(channel) >= OUTBOX_LIMIT) {
        delivered = co_await deposit_outbox(channel, relay, settings, mailbox, isolation, deposits);
        if (delivered > 0)
            if (auto saved = save_offline_channel(channel, owner, contact_key); !saved)
                co_return fail(std::move(saved.error()));
        if (undelivered_count(channel) >= OUTBOX_LIMIT) co_return fail(fmt::format("outbox full for '{}'", contact));
    }

    // The contact publishes the prekeys it still holds again, so a batch may
    // offer one that a message still waiting in the outbox has used: the
    // contact can open only one message with it.
    std::set<PrekeyId> spent;
    for (const OutboxEntry& e : channel.outbox)
        if (auto id = sent_envelope_prekey(channel, e.envelope)) spent.insert(*id);
    RelayTally prekey_pulls;
    std::optional<PublicPrekey> prekey =
        co_await fetch_prekey(relay, settings, root, contact_key, epoch, now, spent, prekey_pulls);
    if (!prekey && epoch > 0)
        prekey = co_await fetch_prekey(relay, settings, root, contact_key, epoch - 1, now, spent, prekey_pulls);
    // "no_prekey" says that the contact has published none: only when the
    // relay was asked and answered.
    if (!prekey && !force && prekey_pulls.failed > 0)
        co_return fail(fmt::format("could not reach the relay to fetch a one-time prekey of '{}' ({}); nothing was "
                                   "sent",
                                   contact, prekey_pulls.first_failure));
    if (!prekey && !force)
        co_return fail(fmt::format(
            "no_prekey: '{}' must come online to publish prekeys (or send with reduced security)", contact));

    const std::string id = fmt::format("{}-{}", now, g_message_seq.fetch_add(1));
    const SecretBytes payload(encode_offline_payload(id, kind, body));

    if (undelivered_count(channel) >= OUTBOX_LIMIT)
        co_return fail(fmt::format("outbox full for '{}'", contact));

    const std::uint64_t index = channel.send_counter;
    auto envelope = seal_async_message(channel, payload, prekey ? &*prekey : nullptr);
    if (!envelope) {
        co_return fail(envelope.error() == AsyncSealError::PlaintextTooLong
                           ? fmt::format("message too long for an offline envelope to '{}'", contact)
                           : fmt::format("the one-time prekey of '{}' cannot be used; try again", contact));
    }
    channel.outbox.push_back(OutboxEntry{std::move(*envelope), index, false});
    if (auto saved = save_offline_channel(channel, owner, contact_key); !saved) co_return fail(std::move(saved.error()));

    delivered += co_await deposit_outbox(channel, relay, settings, mailbox, isolation, deposits);

    if (auto saved = save_offline_channel(channel, owner, contact_key); !saved) co_return fail(std::move(saved.error()));
    if (delivered > 0) g_last_real_send_secs.store(offline_now_secs());
    co_return OfflineSendResult{id, delivered, undelivered_count(channel), std::move(deposits.first_failure)};
}

Task<Result<OfflineSendResult>> offline_send_and_record(std::string relay, std::string contact, std::string text,
                                                        bool force) {
    auto sent = co_await offline_send(std::move(relay), contact, to_bytes(text), OFFLINE_KIND_TEXT, force);
    if (sent) record_message(contact, true, offline_now_ms(), text);
    co_return sent;
}

}  // namespace wendlar
