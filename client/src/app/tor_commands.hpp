// The two anonymous terminal commands: `tor-listen` runs the onion service
// "wendlar-demo" and serves peers one after another; `tor-connect` dials a
// peer's onion service and chats. Both run the handshake and the terminal
// chat of the direct commands over Tor streams.
#pragma once

#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

// Shows the identity, bootstraps the "listen" client, launches the service,
// shows its address and waits until peers can reach it, then serves them.
// Ends with success only when the service stops taking streams.
Task<Result<void>> tor_listen();

// Shows the identity, bootstraps the "connect" client, reaches port
// ONION_PORT of `onion` (up to ONION_CONNECT_ATTEMPTS attempts), runs the
// handshake and the terminal chat; an empty `message` sends none. The peer
// is pinned as the contact `dialled` when a dial resolved the address, else
// as the contact holding its key, or a new one named by the onion address.
Task<Result<void>> tor_connect_session(std::string onion, std::string message,
                                       std::optional<std::string> dialled = std::nullopt);

}  // namespace wendlar
