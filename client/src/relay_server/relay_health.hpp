// The relay's optional health endpoint: on a loopback address, any request
// gets one JSON report of the relay's state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "relay_server/relay_server_state.hpp"

namespace wendlar {

inline constexpr std::size_t HEALTH_READ_LIMIT = 1024;
inline constexpr std::chrono::seconds kHealthTimeout{3};

struct HealthFigures {
    // Deposits are refused: the store cannot be written.
    bool refusing = false;
    std::uint64_t uptime_secs = 0;
    std::uint64_t blobs = 0;
    std::uint64_t occupied_tokens = 0;
    std::uint64_t capacity_blobs = 0;
    std::uint64_t deposits = 0;
    std::uint64_t pulls = 0;
    std::uint64_t peeks = 0;
    std::uint64_t rejects = 0;
};

// The one-line JSON body, keys in a fixed order, the used capacity with one
// decimal place.
std::string health_report_json(const HealthFigures& figures);
// The whole HTTP reply carrying `body`.
std::string health_http_reply(const std::string& body);
// The figures now: three reads under the store's lock, the counters one by one.
HealthFigures read_health_figures(RelayShared& shared);

// Binds `address` and answers every connection without end; a failed bind is
// reported on standard error and ends only this task.
Task<void> relay_health_listener(std::string address, std::shared_ptr<RelayShared> shared);

}  // namespace wendlar
