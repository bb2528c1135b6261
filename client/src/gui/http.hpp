// The browser interface's HTTP layer as the route handlers see it: plain
// request and response records, the reply shapes every route shares, the
// origin check, and the route table with its dispatch rules. Nothing here
// depends on the HTTP library; only gui/server.cpp speaks the wire format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/runtime.hpp"

namespace wendlar::gui {

// Request bodies larger than this are refused with 413 before any handler runs.
inline constexpr std::size_t kBodyLimit = 2'097'152;
// The one larger limit: a media upload, whose handler applies its own size rule.
inline constexpr std::size_t kMediaBodyLimit = 16'843'010;

// The host names an accepted Origin (or Referer) may carry, compared bytewise.
inline constexpr std::string_view LOOPBACK_ORIGIN_HOSTS[] = {"127.0.0.1", "localhost", "[::1]"};

struct HttpHeader {
    std::string name;  // as received
    std::string value;
};

struct HttpRequest {
    std::string method;  // "GET", "POST", ... as received
    std::string target;  // the request target as received
    std::string path;    // the target up to '?'
    std::string query;   // after '?', still percent-encoded; empty without one
    std::vector<HttpHeader> headers;
    std::string body;  // read whole before the handler runs
    // Values of "{name}" segments of the route's path.
    std::map<std::string, std::string, std::less<>> params;

    // The first header of that name (ASCII case-insensitive), or absent.
    std::optional<std::string_view> header(std::string_view name) const;
    // A query parameter's decoded value ('+' as space), or absent.
    std::optional<std::string> query_param(std::string_view name) const;
};

// Headers every reply of the interface carries, whatever its route: no other
// site may frame its page or load its replies into its own.
struct FixedHeader {
    std::string_view name;
    std::string_view value;
};
inline constexpr FixedHeader kInterfaceReplyHeaders[] = {
    {"X-Frame-Options", "DENY"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"X-Content-Type-Options", "nosniff"},
};

struct HttpResponse {
    unsigned status = 200;
    std::vector<HttpHeader> headers;  // Content-Length is added when sent
    std::string body;
};

// The JSON string literal of `text`, quotes included: '"' '\\' and the
// control characters escaped, everything else copied byte for byte.
std::string json_quote(std::string_view text);

// 200, Content-Type application/json, Cache-Control no-store.
HttpResponse json_response(std::string json);
// 200, Content-Type application/json.
HttpResponse plain_json(std::string json);
// 400, Content-Type application/json, {"error":...}.
HttpResponse api_error(std::string_view message);
// 403 text/plain "cross-origin request rejected".
HttpResponse origin_refusal();
// A short text reply with Content-Type text/plain; charset=utf-8.
HttpResponse plain_text(unsigned status, std::string text);

// Whether a request may reach the routes of an interface listening on
// `port` (bound to `bind_host`): every request but GET, HEAD and OPTIONS,
// and every request for "/ws", needs an Origin (or, with no Origin header
// at all, a Referer) of this interface. A GET, HEAD or OPTIONS that says
// where it comes from must come from this interface too: an Origin or
// Referer of another origin, or a Sec-Fetch-Site other than "same-origin"
// or "none" (the user's own navigation), is refused, so that another
// site's images or links (whose browser sends the cookie along when the
// site shares this machine's name) reach nothing.
bool origin_allowed(const HttpRequest& head, std::uint16_t port, std::string_view bind_host = {});
// The Origin/Referer value rule alone: "http://", a loopback host name or
// `bind_host` (the loopback address or name the interface was bound to),
// and `port`.
bool is_own_origin(std::string_view value, std::uint16_t port, std::string_view bind_host = {});
// Whether the Host header names this interface: a loopback name, or
// `bind_host` (the host the interface was bound to), case aside, and `port`
// (80 when the header gives none). Keeps pages of other sites whose names
// resolve to a loopback address (DNS rebinding) from reading any route.
bool is_own_host(std::string_view host_header, std::string_view bind_host, std::uint16_t port);

// How a route takes its body.
enum class BodyKind {
    Text,    // valid UTF-8 required (400 otherwise)
    Bytes,   // taken as it is
    Ignored  // read within the limit and dropped
};

using Handler = std::function<Task<HttpResponse>(HttpRequest)>;

struct Route {
    std::string method;  // exact; a GET route also answers HEAD
    std::string path;    // exact, or with "{name}" segments
    Handler handler;
    BodyKind body = BodyKind::Text;
    std::size_t body_limit = kBodyLimit;
};

// Wraps a synchronous handler.
Handler sync_handler(std::function<HttpResponse(const HttpRequest&)> f);

// Who may use a router's routes (gui/access.hpp makes the interface's gate
// from its key): the routes open to every request (the sign-in and the
// proof), and whether any other request is admitted.
struct RouteGate {
    std::vector<Route> open_routes;
    std::function<bool(const HttpRequest&)> admits;
};

// The route table. Built once before serving; read-only afterwards.
class Router {
public:
    void add(Route route);
    void get(std::string path, Handler h);
    void post(std::string path, Handler h, BodyKind body = BodyKind::Text, std::size_t limit = kBodyLimit);
    // The path whose every request is handed over as a WebSocket upgrade.
    void websocket(std::string path);
    // A host name besides the loopback names that the Host header may carry.
    void also_accept_host(std::string host) { bind_host_ = std::move(host); }
    // The gate: its open routes, and the check every other request must
    // pass (401 otherwise). A router without one refuses every request.
    void require(RouteGate gate) { gate_ = std::move(gate); }

    // Where a request goes once its head has been read.
    struct ToHandler {
        const Route* route;
        std::map<std::string, std::string, std::less<>> params;
    };
    struct ToWebSocket {};
    using Decision = std::variant<HttpResponse, ToHandler, ToWebSocket>;

    // The Host check first; then the sign-in and the proof, which need no
    // cookie; then the cookie (401) and the origin check; then the path
    // (404, empty body), then the method (405 with Allow listing the path's
    // methods). "/ws" asked with any method but GET answers 405 too.
    Decision route(const HttpRequest& head, std::uint16_t port) const;

    // The check of a taken body against the route's rule: 400 for a text
    // body that is not UTF-8, else nothing.
    static std::optional<HttpResponse> check_body(const Route& route, const std::string& body);

    const std::vector<Route>& routes() const noexcept { return routes_; }

private:
    std::vector<Route> routes_;
    std::vector<std::string> websocket_paths_;
    std::string bind_host_;
    RouteGate gate_;
};

// 403 for a Host header that names another machine.
HttpResponse host_refusal();
// 401 for a request the gate does not admit: a browser not signed in.
HttpResponse key_refusal();
// 400 for a request that cannot be read as one HTTP request: a malformed
// head, a Content-Length that is no length, two Host headers.
HttpResponse bad_request();

// The reply to a body over the route's limit.
HttpResponse body_too_large();

// 503 with {"error":...} for a request whose handler was still running when
// a stop's grace ended: the page shows the error as it shows any other.
inline constexpr std::string_view kStoppedBeforeDoneText = "wendlar is closing: this was stopped before it was done";
HttpResponse stopped_before_done();

}  // namespace wendlar::gui
