// Cover traffic: while the browser interface runs, dummy blobs go to the
// relay at random intervals under tokens only this profile can derive (its
// cover tokens of the hour), which its offline poll burns again. A relay
// sees them as it sees real offline messages: of the size of a short text's
// envelope, a handful under each of several tokens an hour, as a user's
// messages to a few contacts are. No dummy goes out shortly after a real
// offline send.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/runtime.hpp"
#include "relay_client/relay_connect.hpp"
#include "wendlar/core/offline.hpp"
#include "wendlar/core/relay.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

inline constexpr std::uint64_t COVER_DELAY_MIN_MS = 15'000;
inline constexpr std::uint64_t COVER_DELAY_MAX_MS = 45'000;  // inclusive
inline constexpr std::uint64_t COVER_QUIET_SECS = 30;
// A dummy is as long as the envelope of a short text sealed with a prekey,
// the envelope most real sends make: its plaintext holds the message id
// (about 50 bytes) and a text of up to some 60.
inline constexpr std::size_t kCoverLikePlaintextSize = 64;
inline constexpr std::size_t COVER_BLOB_LEN = async_envelope_size(kCoverLikePlaintextSize, true);
static_assert(COVER_BLOB_LEN == 1304);
// Each dummy goes under one of this many tokens of the hour, drawn at random.
inline constexpr std::uint64_t kCoverTokensPerEpoch = 8;
// The isolation key of every cover request.
inline constexpr IsolationKey COVER_ISOLATION_KEY = [] {
    IsolationKey k{};
    for (auto& b : k) b = 0xC0;
    return k;
}();

// Cover token `slot` (below kCoverTokensPerEpoch) of hour `epoch`, from the
// storage key.
RelayToken cover_token(const Key32& storage_key, std::uint64_t epoch, std::uint64_t slot);

// True when a cycle at `now` must leave out its dummy: a real send
// (`last_real_send`, 0 for none) less than COVER_QUIET_SECS ago.
bool cover_quiet(std::uint64_t last_real_send, std::uint64_t now) noexcept;

// The pauses between cycles, inclusive; the defaults are the ones above.
struct CoverPacing {
    std::chrono::milliseconds min{COVER_DELAY_MIN_MS};
    std::chrono::milliseconds max{COVER_DELAY_MAX_MS};
};

// How one cycle of the loop ended, for a test that waits for cycles.
enum class CoverCycle : std::uint8_t { Quiet, Deposited, Refused };
using CoverCycleHook = std::function<void(CoverCycle)>;
// Puts `hook` in place for the whole process; returns the one it replaces.
CoverCycleHook replace_cover_cycle_hook(CoverCycleHook hook);

// The cover-traffic loop: pause, then (unless quiet) one dummy deposited
// under one of the current hour's cover tokens; never returns. The access key
// and proof-of-work settings are read once at start. The `gui` command runs
// it for the process's whole life; it ends with its runtime.
Task<void> cover_traffic_task(std::string relay);
Task<void> cover_traffic_task(std::string relay, CoverPacing pacing);

}  // namespace wendlar
