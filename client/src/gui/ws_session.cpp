/*
 * Passes an upgrade's descriptor, address family, executor and raw bytes to serve_ws_socket.
 */
#include "gui/ws_session.hpp"

#include "gui/ws_socket.hpp"

namespace wendlar::gui {

Task<void> api_ws(WsUpgrade upgrade) {
    co_await serve_ws_socket(upgrade.fd, upgrade.ipv6, std::move(upgrade.executor), std::move(upgrade.raw));
}

}  // namespace wendlar::gui
