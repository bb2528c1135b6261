// What the relay server's tasks share: the store behind its one lock, the
// persistence beside it, the request counters and the start instant.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "relay_server/relay_persistence.hpp"
#include "wendlar/core/relay.hpp"

namespace wendlar {

struct RelayCounters {
    std::atomic<std::uint64_t> deposits{0};
    std::atomic<std::uint64_t> pulls{0};
    std::atomic<std::uint64_t> peeks{0};
    std::atomic<std::uint64_t> rejects{0};
};

struct RelayShared {
    RelayShared(RelayStoreSettings settings, std::string snapshot_path)
        : store(std::move(settings)), persistence(std::move(snapshot_path)) {}

    // Held around every store operation and the queuing of the journal
    // record of it (the requests are verified before); never across a wait
    // for the network or a disk sync, nor while a fold copies the files.
    StoreLock lock;
    RelayStore store;
    RelayPersistence persistence;
    RelayCounters counters;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

}  // namespace wendlar
