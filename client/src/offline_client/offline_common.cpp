/*
 * Supplies the offline operations with their time, relay targets, hourly addresses and message
 * layout, and empties a channel's outbox onto the relay. Addresses are derived from the contact's
 * root, a label, a public key and the hour, so both sides reach the same one without exchanging
 * it. The replaceable clock is the only state shared across the process; the outbox belongs to the
 * caller, who must lock and save it.
 */
#include "offline_client/offline_common.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "base/text.hpp"
#include "settings/settings.hpp"

namespace wendlar {

namespace {

std::mutex g_clock_mutex;
OfflineClock g_clock;

std::uint64_t wall_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A time before 1970 is negative and would turn into a huge number when cast to unsigned.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::array<std::uint8_t, 8> u64_be(std::uint64_t v) {
    std::array<std::uint8_t, 8> out{};
    store_u64_be(out.data(), v);
    return out;
}

// The channel secret of `label` for `key` and hour `epoch`, as a relay token.
RelayToken hourly_locator(const Key32& root, std::string_view label, const PublicKey& key, std::uint64_t epoch) {
    // The hour enters the derivation as eight big-endian bytes, so both sides must agree on the
    // hour as well as on the keys.
    const auto extra = u64_be(epoch);
    const Key32 k = derive_channel_secret(root, label, key, extra);
    RelayToken t;
    std::copy_n(k.data(), t.size(), t.begin());
    return t;
}

}  // namespace

std::uint64_t offline_now_secs() {
    {
        std::lock_guard g(g_clock_mutex);
        // The replacement clock runs with the mutex held, so it must not call
        // replace_offline_clock or read the offline time itself.
        if (g_clock) return g_clock();
    }
    return wall_secs();
}

std::int64_t offline_now_ms() {
    {
        std::lock_guard g(g_clock_mutex);
        // A replacement clock counts whole seconds, so its stamps end in 000: 1700 becomes
        // 1700000.
        if (g_clock) return static_cast<std::int64_t>(g_clock() * 1000);
    }
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

OfflineClock replace_offline_clock(OfflineClock clock) {
    std::lock_guard g(g_clock_mutex);
    return std::exchange(g_clock, std::move(clock));
}

OfflineRelaySettings read_offline_relay_settings() {
    return OfflineRelaySettings{relay_key_setting(), relay_pow_bits_setting()};
}

RelayTarget offline_target(const std::string& relay, const OfflineRelaySettings& settings, const RelayToken& token,
                           std::optional<IsolationKey> isolation_key) {
    RelayTarget t;
    t.relay = relay;
    t.token = token;
    t.access_key = settings.access_key;
    t.pow_bits = settings.pow_bits;
    t.isolation_key = std::move(isolation_key);
    return t;
}

RelayToken prekey_locator(const Key32& root, const PublicKey& owner, std::uint64_t epoch) {
    return hourly_locator(root, kPrekeyLocatorLabel, owner, epoch);
}

// Keyed by the sender, so the two directions of one contact use different mailboxes: the poll
// deposits under its own key and reads under the contact's.
RelayToken mailbox_locator(const Key32& root, const PublicKey& sender, std::uint64_t epoch) {
    return hourly_locator(root, kMailboxLocatorLabel, sender, epoch);
}

Bytes encode_offline_payload(std::string_view id, std::uint8_t kind, ByteView body) {
    // The 2 is for separator and kind. The id must not contain 0x01, because parsing cuts at the
    // first one.
    ByteWriter w(id.size() + 2 + body.size());
    w.text(id).u8(kOfflinePayloadSeparator).u8(kind).bytes(body);
    return std::move(w).take();
}

OfflinePayload parse_offline_payload(ByteView payload) {
    OfflinePayload out;
    const auto sep = std::find(payload.begin(), payload.end(), kOfflinePayloadSeparator);
    // A separator as the last byte has no kind after it, so the payload counts as plain text. This
    // check also guarantees that the reads below succeed. For "ab", 0x01, 0x74, "hi" the separator
    // is at 2, the id "ab" and the body "hi".
    if (sep == payload.end() || sep + 1 == payload.end()) {
        out.body.assign(payload.begin(), payload.end());
        return out;
    }
    ByteReader r(payload);
    const auto at = static_cast<std::size_t>(sep - payload.begin());
    out.id = decode_utf8_lossy(*r.bytes(at));
    (void)r.u8();
    out.kind = *r.u8();
    const ByteView rest = r.rest();
    out.body.assign(rest.begin(), rest.end());
    return out;
}

std::size_t undelivered_count(const OfflineChannel& channel) {
    return static_cast<std::size_t>(
        std::count_if(channel.outbox.begin(), channel.outbox.end(), [](const OutboxEntry& e) { return !e.delivered; }));
}

Task<std::uint64_t> deposit_outbox(OfflineChannel& channel, const std::string& relay,
                                   const OfflineRelaySettings& settings, const RelayToken& locator,
                                   const IsolationKey& isolation_key, RelayTally& tally) {
    // Works from copies, because the loop erases from the outbox and suspends at each deposit, so
    // references into it would not last.
    std::vector<std::pair<std::uint64_t, Bytes>> queued;
    for (const auto& e : channel.outbox)
        if (!e.delivered) queued.emplace_back(e.index, e.envelope);
    std::uint64_t delivered = 0;
    for (auto& [index, envelope] : queued) {
        auto done = co_await relay_deposit(offline_target(relay, settings, locator, isolation_key),
                                           std::move(envelope));
        tally.note(done);
        if (!done) continue;
        // Found again by index, as earlier erasures have shifted the positions. If the second of
        // three deposits fails, 2 is returned and that one entry stays queued for a later call.
        auto it = std::find_if(channel.outbox.begin(), channel.outbox.end(),
                               [index = index](const OutboxEntry& e) { return e.index == index; });
        if (it != channel.outbox.end()) it->delivered = true;
        std::erase_if(channel.outbox, [](const OutboxEntry& e) { return e.delivered; });
        ++delivered;
    }
    co_return delivered;
}

}  // namespace wendlar
