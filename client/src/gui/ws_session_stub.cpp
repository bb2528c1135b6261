// Stands in for the WebSocket session while this build has none: the
// connection is closed without an upgrade, so the page falls back to
// store-and-forward messaging.
#include <unistd.h>

#include "gui/ws_session.hpp"

namespace wendlar::gui {

Task<void> api_ws(WsUpgrade upgrade) {
    if (upgrade.fd >= 0) ::close(upgrade.fd);
    co_return;
}

}  // namespace wendlar::gui
