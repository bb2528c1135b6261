// A browser connection that asked for the WebSocket path, turned into a
// WebSocket and served by one live session (gui/live_session.hpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <string>

#include "base/runtime.hpp"

namespace wendlar {

// Takes the connected TCP socket `fd` (closing it when done), answers the
// upgrade whose bytes start with `received` (what was already read from the
// socket) and runs the session until it ends. A request that is no valid
// upgrade gets the WebSocket library's refusal and no session.
Task<void> serve_ws_socket(int fd, bool ipv6, boost::asio::any_io_executor executor, std::string received);

}  // namespace wendlar
