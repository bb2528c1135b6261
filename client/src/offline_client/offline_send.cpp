#include "offline_client/offline_send.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <utility>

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

std::atomic<std::uint64_t> g_last_real_send_secs{0};

std::mutex g_hook_mutex;
SendStepHook g_hook;

void reached(SendStep step) {
    SendStepHook hook;
    {
        std::lock_guard g(g_hook_mutex);
        hook = g_hook;
    }
    if (hook) hook(step);
}

// 128 random bits in decimal.
std::string random_decimal_128() {
    const auto drawn = random_array<16>();
    unsigned __int128 v = 0;
    for (const std::uint8_t b : drawn) v = (v << 8) | b;
    std::string digits;
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// The valid prekeys of the contact's batch of hour `epoch`, not `spent`
// already. The pull burns the whole batch.
Task<std::vector<PublicPrekey>> fetch_prekeys(const std::string& relay, const OfflineRelaySettings& settings,
                                              const Key32& root, const PublicKey& contact_key, std::uint64_t epoch,
                                              std::uint64_t now, const std::set<PrekeyId>& spent, RelayTally& tally) {
    auto blobs = co_await relay_pull(
        offline_target(relay, settings, prekey_locator(root, contact_key, epoch), IsolationKey(contact_key)));
    tally.note(blobs);
    std::vector<PublicPrekey> out;
    if (!blobs) co_return out;
    const Key32 seal_key = derive_prekey_seal_key(root, contact_key);
    for (const auto& blob : *blobs) {
        auto prekey = open_sealed_prekey(seal_key, blob);
        if (prekey && !spent.contains(prekey->id) && check_fetched_prekey(*prekey, contact_key, now))
            out.push_back(std::move(*prekey));
    }
    co_return out;
}

// Takes the prekey for one message out of the channel's kept ones and the
// ones just `fetched`: of those with more than kPeerPrekeyUseMarginSecs left,
// the one that expires first, so that fewer expire unused; else the fetched
// one that expires last. The rest with that much life left is kept (at most
// kMaxPeerPrekeys), each to serve one later message.
std::optional<PublicPrekey> take_prekey(OfflineChannel& channel, std::vector<PublicPrekey> fetched, std::uint64_t now) {
    std::vector<PublicPrekey> lasting, short_lived;
    std::set<PrekeyId> seen;
    for (auto* from : {&channel.peer_prekeys, &fetched})
        for (auto& p : *from) {
            if (!seen.insert(p.id).second) continue;
            (p.expiry > now + kPeerPrekeyUseMarginSecs ? lasting : short_lived).push_back(std::move(p));
        }
    channel.peer_prekeys.clear();
    std::optional<PublicPrekey> chosen;
    if (!lasting.empty()) {
        auto first = std::min_element(lasting.begin(), lasting.end(),
                                      [](const auto& a, const auto& b) { return a.expiry < b.expiry; });
        chosen = std::move(*first);
        lasting.erase(first);
    } else if (!short_lived.empty()) {
        chosen = std::move(*std::max_element(short_lived.begin(), short_lived.end(),
                                             [](const auto& a, const auto& b) { return a.expiry < b.expiry; }));
    }
    if (lasting.size() > kMaxPeerPrekeys) lasting.resize(kMaxPeerPrekeys);
    channel.peer_prekeys = std::move(lasting);
    return chosen;
}

}  // namespace

std::uint64_t last_real_send_secs() noexcept { return g_last_real_send_secs.load(); }

SendStepHook replace_send_step_hook(SendStepHook hook) {
    std::lock_guard g(g_hook_mutex);
    return std::exchange(g_hook, std::move(hook));
}

std::string new_message_id(std::uint64_t now_secs) { return fmt::format("{}-{}", now_secs, random_decimal_128()); }

Result<Contact> offline_contact(std::string_view contact) {
    const ContactBook book = load_contacts();
    const auto found = book.find(contact);
    if (found == book.end()) return fail(fmt::format("unknown contact '{}'", contact));
    if (!found->second.has_root)
        return fail(fmt::format("no pairwise root for '{}' yet — connect once first", contact));
    return found->second;
}

Task<Result<OfflineSendResult>> offline_send(std::string relay, std::string contact, Bytes body, std::uint8_t kind,
                                             bool force, std::optional<std::string> history_text) {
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

    // The message goes into the history before it can reach the relay: known
    // to be writable before anything is sealed.
    HistoryDb* history = nullptr;
    if (history_text) {
        auto db = history_db();
        if (!db) co_return fail(fmt::format("nothing was sent: {}", db.error().chain()));
        if (auto writable = db->get().check_writable(); !writable)
            co_return fail(fmt::format("nothing was sent: the history database {} {}", history_db_path(),
                                       writable.error().chain()));
        history = &db->get();
    }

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

    // A prekey that a queued message used opens only that one message; the
    // kept ones go once the contact's key no longer signs them, or once
    // they near their expiry.
    std::set<PrekeyId> spent;
    for (const OutboxEntry& e : channel.outbox)
        if (auto id = sent_envelope_prekey(channel, e.envelope)) spent.insert(*id);
    std::erase_if(channel.peer_prekeys, [&](const PublicPrekey& p) {
        return spent.contains(p.id) || !check_fetched_prekey(p, contact_key, now + kPeerPrekeyUseMarginSecs);
    });
    // Only when none is kept is the relay asked: a pull burns a batch.
    std::vector<PublicPrekey> fetched;
    RelayTally prekey_pulls;
    if (channel.peer_prekeys.empty()) {
        fetched = co_await fetch_prekeys(relay, settings, root, contact_key, epoch, now, spent, prekey_pulls);
        if (fetched.empty() && epoch > 0)
            fetched = co_await fetch_prekeys(relay, settings, root, contact_key, epoch - 1, now, spent, prekey_pulls);
    }
    const bool pulled_some = !fetched.empty();
    std::optional<PublicPrekey> prekey = take_prekey(channel, std::move(fetched), now);
    // What the pull brought is gone from the relay: kept at once, whatever
    // becomes of this send.
    if (pulled_some)
        if (auto saved = save_offline_channel(channel, owner, contact_key); !saved)
            co_return fail(std::move(saved.error()));
    // "no_prekey" says that the contact has published none: only when the
    // relay was asked and answered.
    if (!prekey && !force && prekey_pulls.failed > 0)
        co_return fail(
            fmt::format("could not reach the relay to fetch a one-time prekey of '{}' ({}); nothing was "
                        "sent",
                        contact, prekey_pulls.first_failure));
    if (!prekey && !force)
        co_return fail(fmt::format(
            "no_prekey: '{}' must come online to publish prekeys (or send with reduced security)", contact));

    const std::string id = new_message_id(now);
    const SecretBytes payload(encode_offline_payload(id, kind, body));

    if (undelivered_count(channel) >= OUTBOX_LIMIT) co_return fail(fmt::format("outbox full for '{}'", contact));

    const std::uint64_t index = channel.send_counter;
    auto envelope = seal_async_message(channel, payload, prekey ? &*prekey : nullptr);
    if (!envelope) {
        co_return fail(envelope.error() == AsyncSealError::PlaintextTooLong
                           ? fmt::format("message too long for an offline envelope to '{}'", contact)
                           : fmt::format("the one-time prekey of '{}' cannot be used; try again", contact));
    }
    channel.outbox.push_back(OutboxEntry{std::move(*envelope), index, false});
    if (auto saved = save_offline_channel(channel, owner, contact_key); !saved)
        co_return fail(std::move(saved.error()));
    if (history) {
        if (auto recorded = history->record(contact, true, offline_now_ms(), *history_text); !recorded) {
            // Taken back before it can leave, so that the contact never
            // reads what the history does not hold.
            channel.outbox.pop_back();
            (void)save_offline_channel(channel, owner, contact_key);
            co_return fail(
                fmt::format("nothing was sent: the message could not be written into the history "
                            "database {} ({})",
                            history_db_path(), recorded.error().chain()));
        }
    }
    reached(SendStep::Queued);

    delivered += co_await deposit_outbox(channel, relay, settings, mailbox, isolation, deposits);
    reached(SendStep::Deposited);

    if (auto saved = save_offline_channel(channel, owner, contact_key); !saved)
        co_return fail(std::move(saved.error()));
    if (delivered > 0) g_last_real_send_secs.store(offline_now_secs());
    co_return OfflineSendResult{id, delivered, undelivered_count(channel), std::move(deposits.first_failure)};
}

Task<Result<OfflineSendResult>> offline_send_and_record(std::string relay, std::string contact, std::string text,
                                                        bool force) {
    Bytes body = to_bytes(text);
    co_return co_await offline_send(std::move(relay), std::move(contact), std::move(body), kOfflineKindText, force,
                                    std::move(text));
}

}  // namespace wendlar
