// Collecting what contacts sent through the relay since the last complete
// poll, with the upkeep of both directions: the own queued envelopes go out
// again, fresh one-time prekeys are published when few remain, received
// media is fetched, and the own cover-traffic dummies are burnt.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

inline constexpr std::uint64_t POLL_LOOKBACK_EPOCHS = 336;
inline constexpr std::size_t PREKEY_LOW_WATER = 3;
inline constexpr std::size_t PREKEY_BATCH = 10;
inline constexpr std::uint64_t PREKEY_LIFETIME_SECS = 1'209'600;
inline constexpr std::uint32_t MAX_MEDIA_CHUNKS = 1'365;
// The text of a media message that could not be fetched or opened.
inline constexpr std::string_view MEDIA_FAILED_TEXT = "📷 photo (couldn\u2019t be downloaded)";

// The profile file of the last hour epoch whose pulls all succeeded:
// 8 bytes, big-endian, not sealed.
inline constexpr std::string_view kPollEpochFileName = "offline-pollepoch";

struct PolledMessage {
    std::string contact;
    std::string id;    // empty when the message carried none
    std::string text;  // for media: the media marker or MEDIA_FAILED_TEXT
    friend bool operator==(const PolledMessage&, const PolledMessage&) = default;
};

// Envelopes of one contact that were pulled (and so are gone from the
// relay) but did not open on the channel.
struct UnopenedMessages {
    std::string contact;
    std::uint64_t count = 0;
    friend bool operator==(const UnopenedMessages&, const UnopenedMessages&) = default;
};

// A contact left out of this poll, and why (a channel file that cannot be
// read or opened).
struct RefusedContact {
    std::string contact;
    std::string error;
};

struct OfflinePollResult {
    std::vector<PolledMessage> messages;
    std::vector<UnopenedMessages> unopened;  // contacts with at least one
    std::vector<RefusedContact> refused;
    std::uint64_t requests = 0;  // relay requests made
    std::uint64_t failed = 0;    // of these, the ones the relay did not answer or refused
    std::string first_failure;
    std::uint64_t queued = 0;  // own envelopes still waiting for the relay afterwards
};

// The error of a poll in which no relay request succeeded: the relay could
// not be reached; absent otherwise.
std::optional<std::string> poll_unreachable_error(const OfflinePollResult& result);

// Counters a caller can show while a poll runs (read from any thread).
struct OfflinePollProgress {
    std::atomic<std::uint64_t> done{0};   // relay requests finished
    std::atomic<std::uint64_t> total{0};  // relay requests planned so far
};

// Polls every contact with a pairwise root, in name order, each under its
// lock; every message is recorded in the history as received before it is
// returned. A contact whose channel file cannot be read or opened is left
// out and listed in `refused`. Fails only when a channel cannot be saved
// (contacts polled before then keep what was recorded); failed relay
// requests keep the poll epoch where it was and are counted in the result.
Task<Result<OfflinePollResult>> offline_poll(std::string relay, OfflinePollProgress* progress = nullptr);

}  // namespace wendlar
