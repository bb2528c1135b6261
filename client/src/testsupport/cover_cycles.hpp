// Counting how the cycles of the cover-traffic loop end, so that a test
// waits for the cycles themselves, and stopping the loop after a number of
// them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include "offline_client/cover_traffic.hpp"

namespace wendlar::test {

// Thrown out of the loop, which then ends.
struct CoverLoopStopped {};

// For the life of the scope, every cycle's end is counted by its kind, and
// the loop is stopped once `stop_after` cycles have ended as `stop_at`; the
// hook that was in place comes back when the scope ends.
class CoverCycleCounter {
public:
    CoverCycleCounter(CoverCycle stop_at, std::size_t stop_after)
        : counts_(std::make_shared<Counts>()),
          saved_(replace_cover_cycle_hook([counts = counts_, stop_at, stop_after](CoverCycle c) {
              if (++(*counts)[static_cast<std::size_t>(c)] >= stop_after && c == stop_at) throw CoverLoopStopped{};
          })) {}
    ~CoverCycleCounter() { replace_cover_cycle_hook(std::move(saved_)); }
    CoverCycleCounter(const CoverCycleCounter&) = delete;
    CoverCycleCounter& operator=(const CoverCycleCounter&) = delete;

    std::size_t count(CoverCycle c) const { return (*counts_)[static_cast<std::size_t>(c)].load(); }

private:
    using Counts = std::array<std::atomic<std::size_t>, 3>;
    std::shared_ptr<Counts> counts_;
    CoverCycleHook saved_;
};

}  // namespace wendlar::test
