#include "offline_client/offline_poll.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "histdb/disappear.hpp"
#include "histdb/history.hpp"
#include "histdb/media_crypto.hpp"
#include "histdb/media_files.hpp"
#include "net/relay_wire.hpp"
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

std::mutex g_hook_mutex;
PollStepHook g_hook;

void reached(PollStep step) {
    PollStepHook hook;
    {
        std::lock_guard g(g_hook_mutex);
        hook = g_hook;
    }
    if (hook) hook(step);
}

// The send time that a message id carries ("{unix seconds}-…"), in
// milliseconds and never later than `now_ms`; `now_ms` for an id without it.
std::int64_t sent_time_ms(std::string_view id, std::int64_t now_ms) {
    constexpr std::size_t kMostDigits = 12;
    const auto dash = id.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > kMostDigits) return now_ms;
    std::int64_t secs = 0;
    for (const char c : id.substr(0, dash)) {
        if (c < '0' || c > '9') return now_ms;
        secs = secs * 10 + (c - '0');
    }
    return std::min(secs * 1000, now_ms);
}

RelayBatchRequest request(std::uint8_t op, const RelayToken& token, Bytes body = {}) {
    return RelayBatchRequest{op, token, std::move(body)};
}

// What one poll carries from contact to contact.
struct PollRun {
    std::string relay;
    OfflineRelaySettings settings;
    const Identity& identity;
    std::string owner;
    HistoryDb& history;
    std::uint64_t now = 0;
    std::uint64_t n = 0;  // the current hour epoch
    std::int64_t now_ms = 0;
    OfflinePollProgress* progress = nullptr;
    RelayTally tally;
    OfflinePollResult result;
    // The earliest hour that the next poll must read again.
    std::optional<std::uint64_t> first_undrained;

    void undrained(std::uint64_t e) { first_undrained = std::min(first_undrained.value_or(e), e); }
};

// One contact's share of the poll.
struct ContactRun {
    const ContactToPoll& contact;
    OfflineChannel channel;
    std::uint64_t replies = 0;  // mailbox replies that held something
    std::uint64_t lost = 0;
    std::uint64_t discarded = 0;
    bool incomplete = false;
};

// Independent requests of one contact, counted in the tally and the
// progress.
Task<std::vector<Result<std::vector<Bytes>>>> batch(PollRun& run, const IsolationKey& isolation,
                                                    std::vector<RelayBatchRequest> requests) {
    OfflinePollProgress* progress = run.progress;
    if (progress) progress->total += requests.size();
    auto results = co_await relay_batch(offline_target(run.relay, run.settings, RelayToken{}, isolation),
                                        std::move(requests), [progress] {
                                            if (progress) ++progress->done;
                                        });
    for (const auto& r : results) run.tally.note(r);
    co_return results;
}

Task<Result<std::vector<Bytes>>> one(PollRun& run, const IsolationKey& isolation, RelayBatchRequest r) {
    std::vector<RelayBatchRequest> requests;
    requests.push_back(std::move(r));
    auto results = co_await batch(run, isolation, std::move(requests));
    co_return std::move(results.front());
}

Result<void> save(PollRun& run, const ContactRun& c) {
    return save_offline_channel(c.channel, run.owner, c.contact.key);
}

Error history_error(const Error& e) {
    return Error(fmt::format("the history database {} cannot be used ({}); what was not stored stays on the relay",
                             history_db_path(), e.chain()));
}

// Opens the envelopes of one reply on the channel (in memory) and stores,
// in one transaction, the messages of those the history does not know yet.
// An envelope it knows was stored before (a poll stopped before its pull,
// or a sender deposited it twice): it only moves the channel on, when it
// still opens. One that does not open is tried again once others of the
// reply have moved the channel on (a message sealed with a prekey opens only
// in its place); what still does not open is counted as lost or discarded.
// The channel is not saved here.
Task<Result<void>> take_in(PollRun& run, ContactRun& c, const std::vector<Bytes>& blobs) {
    std::vector<Digest> digests;
    digests.reserve(blobs.size());
    for (const auto& b : blobs) digests.push_back(hash_sha256(b));
    auto recorded = run.history.envelopes_recorded(digests);
    if (!recorded) co_return fail(history_error(recorded.error()));
    std::set<Digest> here;
    std::vector<bool> known(blobs.size());
    for (std::size_t i = 0; i < blobs.size(); ++i) known[i] = (*recorded)[i] || !here.insert(digests[i]).second;

    std::vector<std::pair<std::size_t, SecretBytes>> opened;
    std::vector<std::size_t> waiting(blobs.size());
    for (std::size_t i = 0; i < blobs.size(); ++i) waiting[i] = i;
    for (bool progress = true; progress && !waiting.empty();) {
        progress = false;
        std::vector<std::size_t> still;
        for (const std::size_t i : waiting) {
            auto plain = open_async_message(c.channel, blobs[i]);
            if (!plain) {
                still.push_back(i);
                continue;
            }
            progress = true;
            if (!known[i]) opened.emplace_back(i, SecretBytes(std::move(*plain)));
        }
        waiting = std::move(still);
    }
    for (const std::size_t i : waiting) {
        if (known[i]) continue;
        // Only the contact seals what opens under its envelope key; one whose
        // index the channel has passed is a copy of a message read before.
        const auto index = received_envelope_index(c.channel, blobs[i]);
        if (!index)
            ++c.discarded;
        else if (*index >= c.channel.recv_counter)
            ++c.lost;
    }

    // In the relay's order, however they opened.
    std::sort(opened.begin(), opened.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ReceivedMessage> fresh;
    std::vector<PolledMessage> polled;
    for (auto& [i, plain] : opened) {
        OfflinePayload payload = parse_offline_payload(plain);
        std::string text;
        if (payload.kind == kOfflineKindMedia)
            text = co_await download_media(run.relay, payload.body, run.tally, run.progress);
        else
            text = received_text_for_history(decode_utf8_lossy(payload.body));
        wipe(payload.body.data(), payload.body.size());
        fresh.push_back(ReceivedMessage{text, sent_time_ms(payload.id, run.now_ms), payload.id, digests[i]});
        polled.push_back(PolledMessage{c.contact.name, std::move(payload.id), std::move(text)});
    }
    if (fresh.empty()) co_return Result<void>{};
    auto stored = run.history.record_received(c.contact.name, fresh, run.now_ms);
    if (!stored) co_return fail(history_error(stored.error()));
    for (std::size_t i = 0; i < polled.size(); ++i)
        if ((*stored)[i]) run.result.messages.push_back(std::move(polled[i]));
    co_return Result<void>{};
}

// Reads hour `e` of the contact's mailbox to its end, one reply at a time,
// starting from what the first peek returned: each reply is stored and the
// channel saved before exactly those envelopes are pulled. Stops at the
// contact's bound of replies, or when the relay fails (the hour is read
// again by the next poll).
Task<Result<void>> drain_hour(PollRun& run, ContactRun& c, std::uint64_t e, std::vector<Bytes> blobs) {
    const IsolationKey isolation(c.contact.key);
    const RelayToken box = mailbox_locator(c.contact.root, c.contact.key, e);
    while (!blobs.empty()) {
        if (c.replies >= kMaxMailboxRepliesPerPoll) {
            run.result.more_waiting = true;
            run.undrained(e);
            co_return Result<void>{};
        }
        ++c.replies;
        reached(PollStep::Peeked);
        if (auto took = co_await take_in(run, c, blobs); !took) co_return took;
        reached(PollStep::Stored);
        if (auto saved = save(run, c); !saved) co_return fail(std::move(saved.error()));
        reached(PollStep::ChannelSaved);
        RelayBatchRequest pull = request(kRelayOpPull, box, pull_count_body(static_cast<std::uint32_t>(blobs.size())));
        auto pulled = co_await one(run, isolation, std::move(pull));
        if (!pulled) {
            c.incomplete = true;
            run.undrained(e);
            co_return Result<void>{};
        }
        // A relay that reads no count hands out what came after the peek
        // too: gone from the relay now, it is stored at once.
        std::multiset<Digest> peeked;
        for (const auto& b : blobs) peeked.insert(hash_sha256(b));
        std::vector<Bytes> beyond;
        for (auto& b : *pulled) {
            const auto it = peeked.find(hash_sha256(b));
            if (it != peeked.end())
                peeked.erase(it);
            else
                beyond.push_back(std::move(b));
        }
        if (!beyond.empty()) {
            if (auto took = co_await take_in(run, c, beyond); !took) co_return took;
            if (auto saved = save(run, c); !saved) co_return fail(std::move(saved.error()));
        }
        reached(PollStep::Pulled);
        RelayBatchRequest peek = request(kRelayOpPeek, box);
        auto next = co_await one(run, isolation, std::move(peek));
        if (!next) {
            c.incomplete = true;
            run.undrained(e);
            co_return Result<void>{};
        }
        blobs = std::move(*next);
    }
    co_return Result<void>{};
}

// The upkeep of this user's prekeys for the contact. Every prekey is
// published once, recorded in the channel before it leaves: a batch that
// no sender can see any more is taken back (what comes back never reached
// a sender, so its secrets go), and a fresh batch is published when the
// hours that senders look at offer PREKEY_LOW_WATER or fewer with enough
// life left. The secrets of prekeys a sender took stay until they expire
// and any message sealed to one could have arrived (load_offline_channel).
// Returns whether the channel changed since it was last saved.
Task<Result<bool>> keep_prekeys(PollRun& run, ContactRun& c, std::uint64_t from) {
    const PublicKey& own = run.identity.public_key();
    const IsolationKey isolation(c.contact.key);
    const Key32 seal_key = derive_prekey_seal_key(c.contact.root, own);
    bool changed = false;

    // The hour a batch went out in follows from its expiry.
    std::set<std::uint64_t> hours;
    const std::uint64_t low = from >= kPrekeyReclaimAfterEpochs ? from - kPrekeyReclaimAfterEpochs : 0;
    for (const auto& [id, secret] : c.channel.prekeys) {
        if (secret.expiry < PREKEY_LIFETIME_SECS) continue;
        const std::uint64_t p = offline_epoch(secret.expiry - PREKEY_LIFETIME_SECS);
        if (p >= low && p + kPrekeyReclaimAfterEpochs <= run.n) hours.insert(p);
    }
    if (!hours.empty()) {
        std::vector<RelayBatchRequest> pulls;
        for (const std::uint64_t p : hours)
            pulls.push_back(request(kRelayOpPull, prekey_locator(c.contact.root, own, p)));
        auto back = co_await batch(run, isolation, std::move(pulls));
        std::size_t i = 0;
        for (const std::uint64_t p : hours) {
            auto& got = back[i++];
            if (!got) {
                run.undrained(p + kPrekeyReclaimAfterEpochs);
                continue;
            }
            for (const auto& blob : *got)
                if (auto pub = open_sealed_prekey(seal_key, blob); pub && c.channel.prekeys.erase(pub->id) > 0)
                    changed = true;
        }
    }

    std::vector<RelayBatchRequest> looks{request(kRelayOpPeek, prekey_locator(c.contact.root, own, run.n))};
    if (run.n > 0) looks.push_back(request(kRelayOpPeek, prekey_locator(c.contact.root, own, run.n - 1)));
    auto seen = co_await batch(run, isolation, std::move(looks));
    std::size_t offered = 0;
    for (const auto& s : seen) {
        if (!s) co_return changed;  // what senders see is not known: nothing is added to it
        for (const auto& blob : *s) {
            auto pub = open_sealed_prekey(seal_key, blob);
            if (pub && c.channel.prekeys.contains(pub->id) && pub->expiry > run.now + kPrekeyOfferMarginSecs) ++offered;
        }
    }
    if (offered > PREKEY_LOW_WATER || c.channel.prekeys.size() + PREKEY_BATCH > kPrekeyHeldLimit) co_return changed;
    auto fresh = generate_prekeys(c.channel.prekeys, run.identity, PREKEY_BATCH, run.now + PREKEY_LIFETIME_SECS);
    if (!fresh) co_return changed;
    if (auto saved = save(run, c); !saved) co_return fail(std::move(saved.error()));
    std::vector<RelayBatchRequest> deposits;
    for (const auto& pub : *fresh)
        deposits.push_back(
            request(kRelayOpDeposit, prekey_locator(c.contact.root, own, run.n), seal_prekey(seal_key, pub)));
    (void)co_await batch(run, isolation, std::move(deposits));
    co_return false;
}

// One contact, under its lock: the own queued envelopes, every hour of its
// mailbox from `from` to now, the prekeys. A failure ends the whole poll.
Task<Result<void>> poll_contact(PollRun& run, const ContactToPoll& contact, std::uint64_t from) {
    const IsolationKey isolation(contact.key);
    auto guard = co_await key_lock(contact.key)->lock();
    auto file_guard = co_await lock_offline_channel(run.owner, contact.key);
    if (!file_guard) {
        run.result.refused.push_back(RefusedContact{contact.name, file_guard.error().chain()});
        run.undrained(from);
        co_return Result<void>{};
    }
    purge_expired_messages(contact.name);
    auto loaded = load_offline_channel(contact.root, run.identity.public_key(), contact.key, run.owner);
    if (!loaded) {
        // Its mailbox stays on the relay for when the file is restored.
        run.result.refused.push_back(RefusedContact{contact.name, loaded.error().chain()});
        run.undrained(from);
        co_return Result<void>{};
    }
    ContactRun c{contact, std::move(*loaded)};

    const RelayToken own_box = mailbox_locator(contact.root, run.identity.public_key(), run.n);
    bool changed = co_await deposit_outbox(c.channel, run.relay, run.settings, own_box, isolation, run.tally) > 0;

    // The first look at every hour goes out at once.
    std::vector<RelayBatchRequest> peeks;
    for (std::uint64_t e = from; e <= run.n; ++e)
        peeks.push_back(request(kRelayOpPeek, mailbox_locator(contact.root, contact.key, e)));
    auto first = co_await batch(run, isolation, std::move(peeks));
    for (std::uint64_t e = from; e <= run.n; ++e) {
        auto& peeked = first[e - from];
        if (!peeked) {
            c.incomplete = true;
            run.undrained(e);
            continue;
        }
        const std::uint64_t saved_before = c.replies;
        auto drained = co_await drain_hour(run, c, e, std::move(*peeked));
        if (!drained) co_return drained;
        if (c.replies > saved_before) changed = false;  // saved with each reply
    }
    // Keys of messages passed over are not kept: those that have not
    // arrived by now will not open when they do.
    c.lost += c.channel.recv_skipped.size();
    if (c.lost > 0) run.result.lost.push_back(ContactCount{contact.name, c.lost});
    if (c.discarded > 0) run.result.discarded.push_back(ContactCount{contact.name, c.discarded});
    if (c.incomplete) run.result.incomplete.push_back(contact.name);

    auto prekeys = co_await keep_prekeys(run, c, from);
    if (!prekeys) co_return fail(std::move(prekeys.error()));
    if (changed || *prekeys)
        if (auto saved = save(run, c); !saved) co_return fail(std::move(saved.error()));
    run.result.queued += undelivered_count(c.channel);
    co_return Result<void>{};
}

}  // namespace

std::optional<std::string> poll_unreachable_error(const OfflinePollResult& result) {
    if (result.requests == 0 || result.failed < result.requests) return std::nullopt;
    return fmt::format("the relay could not be reached ({}); {} message(s) of yours stay queued", result.first_failure,
                       result.queued);
}

PollStepHook replace_poll_step_hook(PollStepHook hook) {
    std::lock_guard g(g_hook_mutex);
    return std::exchange(g_hook, std::move(hook));
}

Task<Result<OfflinePollResult>> offline_poll(std::string relay, OfflinePollProgress* progress) {
    const Identity identity = load_identity();
    // The contact book and the history are known to be usable before
    // anything is taken from the relay.
    constexpr std::string_view kCannotPoll = "cannot poll (nothing was taken from the relay)";
    auto book = read_contacts();
    if (!book) co_return fail(fmt::format("{}: {}", kCannotPoll, book.error().chain()));
    auto history = history_db();
    if (!history) co_return fail(fmt::format("{}: {}", kCannotPoll, history.error().chain()));
    if (auto writable = history->get().check_writable(); !writable)
        co_return fail(
            fmt::format("{}: the history database {} {}", kCannotPoll, history_db_path(), writable.error().chain()));

    std::vector<ContactToPoll> contacts;
    for (const auto& [name, c] : *book)
        if (c.has_root) contacts.push_back(ContactToPoll{name, c.key, c.root});

    const std::uint64_t now = offline_now_secs();
    PollRun run{.relay = std::move(relay),
                .settings = read_offline_relay_settings(),
                .identity = identity,
                .owner = offline_owner_text(identity.public_key()),
                .history = history->get(),
                .now = now,
                .n = offline_epoch(now),
                .now_ms = offline_now_ms(),
                .progress = progress,
                .tally = {},
                .result = {},
                .first_undrained = std::nullopt};
    run.history.forget_envelopes_before(run.now_ms - kReceivedEnvelopeMemoryMs);

    const std::uint64_t floor = run.n >= POLL_LOOKBACK_EPOCHS ? run.n - POLL_LOOKBACK_EPOCHS : 0;
    const auto stored = read_poll_epoch_locked();
    // Always the hour before the current one too: a sender whose clock is
    // behind, or whose send crossed the hour, deposited there.
    const std::uint64_t previous = run.n > 0 ? run.n - 1 : 0;
    const std::uint64_t from = std::min(stored ? std::max(*stored, floor) : run.n, previous);

    for (const auto& contact : contacts)
        if (auto polled = co_await poll_contact(run, contact, from); !polled) co_return fail(std::move(polled.error()));

    if (is_truthy(env_text("WENDLAR_COVER_TRAFFIC"))) {
        const Key32& key = storage_key();
        std::vector<RelayBatchRequest> burns;
        for (const std::uint64_t e : {run.n, run.n - 1}) {
            if (e > run.n) continue;  // no hour before hour 0
            for (std::uint64_t slot = 0; slot < kCoverTokensPerEpoch; ++slot)
                burns.push_back(request(kRelayOpPull, cover_token(key, e, slot)));
        }
        (void)co_await batch(run, COVER_ISOLATION_KEY, std::move(burns));
    }
    write_poll_epoch(run.first_undrained.value_or(run.n), stored);
    OfflinePollResult result = std::move(run.result);
    result.requests = run.tally.requests;
    result.failed = run.tally.failed;
    result.first_failure = std::move(run.tally.first_failure);
    co_return result;
}

}  // namespace wendlar
