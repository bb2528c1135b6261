// Collecting what contacts sent through the relay since the last complete
// poll, with the upkeep of both directions: the own queued envelopes go out
// again, fresh one-time prekeys are published when few remain, received
// media is fetched, and the own cover-traffic dummies are burnt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "main/runtime.hpp"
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

// Polls every contact with a pairwise root, in name order, each under its
// lock; every message is recorded in the history as received before it is
// returned. Fails only when a channel cannot be loaded or saved (contacts
// polled before then keep what was recorded); failed relay requests only
// keep the poll epoch where it was.
Task<Result<std::vector<PolledMessage>>> offline_poll(std::string relay);

}  // namespace wendlar
