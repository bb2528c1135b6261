// The offline operations' clock set by the test for a scope.
#pragma once

#include <cstdint>
#include <utility>

#include "offline_client/offline_common.hpp"

namespace wendlar::test {

// The wall clock until at() sets a time; the clock that was in place comes
// back when the scope ends.
class OfflineClockScope {
public:
    OfflineClockScope() : saved_(replace_offline_clock({})) {}
    ~OfflineClockScope() { replace_offline_clock(std::move(saved_)); }
    OfflineClockScope(const OfflineClockScope&) = delete;
    OfflineClockScope& operator=(const OfflineClockScope&) = delete;

    // The offline clock stands at `secs` from now on.
    void at(std::uint64_t secs) {
        replace_offline_clock([secs] { return secs; });
    }

private:
    OfflineClock saved_;
};

}  // namespace wendlar::test
