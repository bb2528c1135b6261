// The relay connection's Tor network played by the test for a scope.
#pragma once

#include <memory>
#include <utility>

#include "relay_client/relay_connect.hpp"

namespace wendlar::test {

// Relay connections take their Tor client from `network`, with `pauses`
// between attempts, until the scope ends; what was in place comes back then.
class RelayTorScope {
public:
    explicit RelayTorScope(std::shared_ptr<RelayTorNetwork> network, RelayConnectPauses pauses = {})
        : saved_(replace_relay_tor_source({std::move(network), pauses})) {}
    ~RelayTorScope() { replace_relay_tor_source(std::move(saved_)); }
    RelayTorScope(const RelayTorScope&) = delete;
    RelayTorScope& operator=(const RelayTorScope&) = delete;

private:
    RelayTorSource saved_;
};

}  // namespace wendlar::test
