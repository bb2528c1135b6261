// The browser interface's server: the `gui` command's launcher (bind,
// banners, the browser, the background tasks) and the HTTP/1.1 serving loop
// over the route table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "gui/http.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar::gui {

inline constexpr std::string_view GUI_DEFAULT_BIND = "127.0.0.1:8090";

// Every route of the interface, in table order (gui/routes.cpp).
Router build_router();

// Starts "xdg-open" with the URL and does not wait for it (a thread of its
// own reaps it once it ends); a failure to start it is ignored. The child's
// process id, or -1 when none was started.
int open_browser(const std::string& url);

// The connections served at once (a WebSocket counts until its chat is
// over), and how long a connection may take to send its next request head
// before it is closed.
inline constexpr std::size_t GUI_MAX_CONNECTIONS = 256;
inline constexpr std::chrono::seconds GUI_IDLE_TIMEOUT{60};
struct ServeLimits {
    std::size_t max_connections = GUI_MAX_CONNECTIONS;
    std::chrono::steady_clock::duration idle_timeout = GUI_IDLE_TIMEOUT;
};
// The limits of the `gui` command: the cap is kept below the process's
// descriptor limit.
ServeLimits default_serve_limits();

// The launcher: binds `bind_text`; when the address is in use, hands the
// user to the running instance and succeeds; otherwise prints the banner,
// opens the browser, starts the background tasks and serves for good.
Task<Result<void>> gui_serve(std::string bind_text);

// Serves `router` on 127.0.0.1 on a port of the system's choosing within
// `limits`, with no banner, browser or background tasks: the form a program
// that embeds the interface runs (the tests' servers do). `on_ready` gets the
// port (0 when nothing could be bound) and a stop function that may be
// called from any thread while this runs: it closes the listener. Returns
// once the listener is closed and the connections still being served have
// ended (a few seconds at most), so their clients should be gone first.
Task<Result<void>> serve_loopback(std::shared_ptr<const Router> router, ServeLimits limits,
                                  std::function<void(std::uint16_t port, std::function<void()> stop)> on_ready);

}  // namespace wendlar::gui
