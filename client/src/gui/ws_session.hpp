// The hand-over of a browser connection that asks for the WebSocket path.
// The server has read the request head and passed the origin check; the
// WebSocket side takes the connection from here on.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <string>

#include "base/runtime.hpp"
#include "gui/http.hpp"

namespace wendlar::gui {

struct WsUpgrade {
    // The connected TCP socket's descriptor; owned by the receiver, which
    // closes it when done. Wrap it with
    //   tcp::socket s(executor); s.assign(ipv6 ? tcp::v6() : tcp::v4(), fd);
    int fd = -1;
    bool ipv6 = false;
    // The executor the connection was served on.
    boost::asio::any_io_executor executor;
    // The request as the routes see it (method GET; no body read).
    HttpRequest request;
    // Every byte read from the socket so far: the request head as received,
    // then whatever followed it. Suitable as the initial data of a
    // WebSocket accept, which then answers the upgrade itself.
    std::string raw;
};

// Serves one WebSocket connection until it ends. Runs as the connection's
// own task; nothing waits for it.
Task<void> api_ws(WsUpgrade upgrade);

}  // namespace wendlar::gui
