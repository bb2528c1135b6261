// The browser interface's server: the `gui` command's launcher (bind,
// banners, the browser, the background tasks), the loopback listener and
// the HTTP/1.1 serving loop over the route table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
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
// over), how long a connection may take to send its next request head
// before it is closed, and how long a stopped server lets the requests
// under way finish.
inline constexpr std::size_t kGuiMaxConnections = 256;
inline constexpr std::chrono::seconds kGuiIdleTimeout{60};
inline constexpr std::chrono::seconds kGuiStopGrace{10};
struct ServeLimits {
    std::size_t max_connections = kGuiMaxConnections;
    std::chrono::steady_clock::duration idle_timeout = kGuiIdleTimeout;
    std::chrono::steady_clock::duration stop_grace = kGuiStopGrace;
};
// The limits of the `gui` command: the cap is kept below the process's
// descriptor limit.
ServeLimits default_serve_limits();

// The launcher: binds `bind_text`; when the address is in use, hands the
// user to the running instance and succeeds; otherwise prints the banner,
// opens the browser, starts the background tasks and serves for good.
Task<Result<void>> gui_serve(std::string bind_text);

// The interface's listening socket, on a loopback address.
class HttpListener {
public:
    struct Socket;
    explicit HttpListener(std::unique_ptr<Socket> socket) noexcept;
    HttpListener(HttpListener&&) noexcept;
    HttpListener& operator=(HttpListener&&) noexcept;
    ~HttpListener();

    std::uint16_t port() const;
    Socket& socket() noexcept { return *socket_; }

private:
    std::unique_ptr<Socket> socket_;
};

// Why a bind text gave no listener.
struct HttpBindFailure {
    bool in_use = false;  // something listens there already (perhaps this program)
    Error error;
};

// Every address `bind_text` resolves to, in turn, until one can be bound.
// A text that resolves to any address other than a loopback one is refused
// before anything is bound: the interface serves the contact book and takes
// changes, so it must never face the network.
Task<std::expected<HttpListener, HttpBindFailure>> bind_http_listener(std::string bind_text);

// Ends a serve_http; asked from any thread, also before the serving has
// begun.
class ServeStop {
public:
    void request();
    // The serving's side: `stop` runs on a request (at once when one came
    // first); empty once the serving no longer listens.
    void on_request(std::function<void()> stop);

private:
    std::mutex mutex_;
    bool requested_ = false;
    std::function<void()> stop_;
};

// Serves `router` on `listener` within `limits`, one task per connection
// with keep-alive, until `stop` is asked (for the `gui` command, at SIGINT
// or SIGTERM). Then the listener is closed, the connections that wait for a
// request and the WebSockets are shut down, and the requests under way get
// `limits.stop_grace` to finish, each reply the last of its connection;
// those still running then are answered with stopped_before_done() (their
// handlers run on, detached). Returns how many connections were still open
// after that.
Task<std::size_t> serve_http(HttpListener listener, std::shared_ptr<const Router> router, ServeLimits limits,
                             std::shared_ptr<ServeStop> stop);

}  // namespace wendlar::gui
