// Cover traffic: while the browser interface runs, small dummy blobs go to
// the relay at random intervals under a token only this profile can derive
// (its cover self token of the hour), which its offline poll burns again.
// No dummy goes out shortly after a real offline send.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/runtime.hpp"
#include "relay_client/relay_connect.hpp"

namespace wendlar {

inline constexpr std::uint64_t COVER_DELAY_MIN_MS = 15'000;
inline constexpr std::uint64_t COVER_DELAY_MAX_MS = 45'000;  // inclusive
inline constexpr std::uint64_t COVER_QUIET_SECS = 30;
inline constexpr std::size_t COVER_BLOB_LEN = 280;
// The isolation key of every cover request.
inline constexpr IsolationKey COVER_ISOLATION_KEY = [] {
    IsolationKey k{};
    for (auto& b : k) b = 0xC0;
    return k;
}();

// True when a cycle at `now` must leave out its dummy: a real send
// (`last_real_send`, 0 for none) less than COVER_QUIET_SECS ago.
bool cover_quiet(std::uint64_t last_real_send, std::uint64_t now) noexcept;

// The pauses between cycles, inclusive; the defaults are the ones above.
struct CoverPacing {
    std::chrono::milliseconds min{COVER_DELAY_MIN_MS};
    std::chrono::milliseconds max{COVER_DELAY_MAX_MS};
};

// The cover-traffic loop: pause, then (unless quiet) one dummy deposited
// under the current hour's cover self token; never returns. The access key
// and proof-of-work settings are read once at start. The `gui` command runs
// it for the process's whole life; it ends with its runtime.
Task<void> cover_traffic_task(std::string relay);
Task<void> cover_traffic_task(std::string relay, CoverPacing pacing);

}  // namespace wendlar
