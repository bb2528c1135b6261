// What the relay server's tasks share: the store behind its one lock, the
// writer of its database, the memory of accepted requests, the request
// counters and the start instant.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "relay_server/relay_keep.hpp"
#include "relay_server/relay_writer.hpp"
#include "wendlar/core/relay.hpp"

namespace wendlar {

struct RelayCounters {
    std::atomic<std::uint64_t> deposits{0};
    std::atomic<std::uint64_t> pulls{0};
    std::atomic<std::uint64_t> peeks{0};
    std::atomic<std::uint64_t> rejects{0};
};

// The memory of accepted request ids, apart from the store and its lock,
// in shards by id, each behind a lock of its own: requests look their ids
// up side by side, and take the store's lock only once that is done.
class ReplayShards {
public:
    explicit ReplayShards(std::uint64_t time_window_secs) {
        for (auto& s : shards_) s.memory.emplace(time_window_secs);
    }
    std::expected<void, RelayRejection> remember(const VerifiedRequest& verified, std::uint64_t now) {
        Shard& s = shards_[verified.id[0] % kShards];
        std::lock_guard g(s.lock);
        return s.memory->remember(verified, now);
    }

private:
    static constexpr std::size_t kShards = 16;
    struct Shard {
        std::mutex lock;
        std::optional<ReplayMemory> memory;
    };
    std::array<Shard, kShards> shards_;
};

struct RelayShared {
    explicit RelayShared(RelayStoreSettings settings) : replay(settings.time_window_secs), store(std::move(settings)) {}

    RelayKeeping keeping() { return {lock, store, *writer}; }

    // Requests are checked against it before the store's lock is taken (the
    // store's own replay memory stays empty).
    ReplayShards replay;
    // Held around every store operation and the queuing of its change for
    // the writer (the requests are verified before); never across a wait
    // for the network or the disk.
    std::mutex lock;
    RelayStore store;
    // Made once the store is read from its database, before anything is
    // served; goes before the store.
    std::unique_ptr<RelayWriter> writer;
    RelayCounters counters;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

}  // namespace wendlar
