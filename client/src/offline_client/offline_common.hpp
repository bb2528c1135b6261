// What the offline send, the offline poll and the cover traffic share: the
// clock they read, the relay settings of one operation, the relay addresses
// of a contact's mailbox and prekeys, the plaintext layout of an offline
// message, and the deposit of a channel's outbox.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "relay_client/relay_client.hpp"
#include "settings/settings.hpp"
#include "wendlar/core/bytes.hpp"
#include "wendlar/core/identity.hpp"
#include "wendlar/core/offline.hpp"
#include "wendlar/core/relay.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

inline constexpr std::string_view kPrekeyLocatorLabel = "wendlar/v1/prekey/loc";
inline constexpr std::string_view kMailboxLocatorLabel = "wendlar/v1/mbx/loc";

inline constexpr std::uint64_t kSecsPerEpoch = 3600;

// How long past its expiry a prekey's secret is kept: a sender may seal to
// it until it expires, and the envelope may then wait on the relay for as
// long as a relay keeps blobs.
inline constexpr std::uint64_t kPrekeyKeepAfterExpirySecs = kDefaultRelayTtlSecs;

// Kinds of an offline message.
inline constexpr std::uint8_t kOfflineKindText = 0x74;   // "t"
inline constexpr std::uint8_t kOfflineKindMedia = 0x6D;  // "m"
// Between the message id and the kind.
inline constexpr std::uint8_t kOfflinePayloadSeparator = 0x01;

// The wall clock of the offline operations in Unix seconds (0 before 1970).
std::uint64_t offline_now_secs();
inline std::uint64_t offline_epoch(std::uint64_t secs) { return secs / kSecsPerEpoch; }
// Milliseconds since the epoch for history stamps (0 before 1970).
std::int64_t offline_now_ms();

// The clock of offline_now_secs and offline_now_ms, in whole Unix seconds;
// an empty one is the wall clock. Relay requests keep their own clock.
using OfflineClock = std::function<std::uint64_t()>;
// Puts `clock` in place for the whole process; returns the one it replaces.
OfflineClock replace_offline_clock(OfflineClock clock);

// The access key and proof-of-work bits, read once per operation.
struct OfflineRelaySettings {
    std::optional<Key32> access_key;
    std::uint8_t pow_bits = 20;
};
OfflineRelaySettings read_offline_relay_settings();

RelayTarget offline_target(const std::string& relay, const OfflineRelaySettings& settings, const RelayToken& token,
                           std::optional<IsolationKey> isolation_key);

// The owner's prekeys of hour `epoch`, sealed under derive_prekey_seal_key.
RelayToken prekey_locator(const Key32& root, const PublicKey& owner, std::uint64_t epoch);
// The mailbox a sender deposits into for hour `epoch`.
RelayToken mailbox_locator(const Key32& root, const PublicKey& sender, std::uint64_t epoch);

// The plaintext of an offline message: id || 0x01 || kind || body.
Bytes encode_offline_payload(std::string_view id, std::uint8_t kind, ByteView body);

struct OfflinePayload {
    std::string id;  // empty when the payload carried none
    std::uint8_t kind = kOfflineKindText;
    Bytes body;
};
// Lenient: without a separator followed by a kind byte the whole payload is
// the body of a text without id. The id is read as UTF-8 with replacement.
OfflinePayload parse_offline_payload(ByteView payload);

// How the relay requests of one operation went, so that a relay that could
// not be reached is never taken for one that had nothing.
struct RelayTally {
    std::uint64_t requests = 0;
    std::uint64_t failed = 0;
    std::string first_failure;  // the text of the first failed request

    template <class T>
    void note(const Result<T>& outcome) {
        ++requests;
        if (outcome) return;
        if (failed++ == 0) first_failure = outcome.error().chain();
    }
    bool none_succeeded() const { return requests > 0 && failed == requests; }
};

// The outbox entries not yet delivered.
std::size_t undelivered_count(const OfflineChannel& channel);

// Deposits a copy of every undelivered outbox entry, oldest first, under
// `locator`; each accepted one leaves the outbox. Failed deposits are
// skipped and their entries stay. Returns how many were accepted; every
// request is noted in `tally`. The caller holds the contact's lock and
// saves the channel.
Task<std::uint64_t> deposit_outbox(OfflineChannel& channel, const std::string& relay,
                                   const OfflineRelaySettings& settings, const RelayToken& locator,
                                   const IsolationKey& isolation_key, RelayTally& tally);

}  // namespace wendlar
