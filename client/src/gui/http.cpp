/*
 * Decides from a request's head where it goes, and builds the short replies for those that go
 * nowhere. Router::route runs its checks in a fixed order: Host, open routes, the gate, the
 * origin, WebSocket paths, then the route table. It returns either a finished refusal or a
 * decision that points into the router's own tables, so these must not change while requests are
 * served. The body plays no part in that decision; check_body judges it separately once the route
 * is known. The Host and origin checks share one port parser and one list of loopback names.
 */
#include "gui/http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "base/env.hpp"
#include "base/text.hpp"

namespace wendlar::gui {

namespace {

// Percent decoding ("%XY" is a byte; a broken escape stays as it is), with
// '+' as a space in query strings.
std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    // Decoding never lengthens the text, so this reservation is enough.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (plus_is_space && s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 &&
                   hex_digit_value(s[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter 'A', and the two digits are then skipped. A
            // '%' without two hex digits after it, as in "50%" or "%4", is copied as it stands.
            // The decoded bytes are not checked to be UTF-8.
            out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits a path into its segments after the leading '/'.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    // A path without a leading slash has no segments, whereas "/" has one empty segment and "/a/"
    // has two, "a" and an empty one. A trailing slash therefore changes the count and with it the
    // match. The views point into the caller's path.
    if (path.empty() || path.front() != '/') return out;
    path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// Matches a request path against a route pattern; "{name}" takes one
// non-empty segment.
bool path_matches(std::string_view pattern, std::string_view path,
                  std::map<std::string, std::string, std::less<>>* params) {
    // A pattern without placeholders is compared byte for byte with the path as sent, so a
    // percent-encoded spelling of the same path does not match.
    if (pattern.find('{') == std::string_view::npos) return pattern == path;
    const auto want = segments(pattern);
    const auto got = segments(path);
    if (want.size() != got.size()) return false;
    std::map<std::string, std::string, std::less<>> found;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto w = want[i];
        if (w.size() >= 2 && w.front() == '{' && w.back() == '}') {
            if (got[i].empty()) return false;
            // Decoded only after the split: "%2F" inside a segment ends up as a slash in the value
            // without adding a segment. Handlers must expect such values.
            found.emplace(std::string(w.substr(1, w.size() - 2)), percent_decode(got[i], false));
        } else if (w != got[i]) {
            return false;
        }
    }
    // Written only on a full match, so a pattern that fails halfway leaves the caller's map
    // untouched.
    if (params) *params = std::move(found);
    return true;
}

HttpResponse with_content_type(unsigned status, std::string_view type, std::string body) {
    HttpResponse r;
    r.status = status;
    r.headers.push_back({"Content-Type", std::string(type)});
    r.body = std::move(body);
    return r;
}

// A port in decimal: one or more ASCII digits, at most 65535 (a longer
// digit string is refused, never taken modulo 65536).
std::optional<std::uint16_t> parse_port(std::string_view digits) {
    // Signs, blanks and an empty string are all refused here. Leading zeros pass, so "0080" is
    // port 80.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint16_t parsed = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // from_chars reports a value out of range instead of wrapping it: 65616, which is 80 modulo
    // 65536, is refused.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return parsed;
}

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    // The view returned points into this request and lasts only as long as its headers do.
    for (const auto& h : headers)
        if (iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const auto eq = pair.find('=');
        // The pair is split before it is decoded, so "%26" or "%3D" within a name or value does
        // not act as a separator. In "a=1&b=x%20y+z" the value of b is "x y z".
        const std::string key = percent_decode(pair.substr(0, eq), true);
        if (key != name) continue;
        // The first pair of that name wins. A name without '=' yields an empty string, which
        // callers can tell from an absent parameter.
        return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    }
    return std::nullopt;
}

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char ch : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, fall below 0x20 and
        // be escaped as a control character.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20)
                    out += fmt::format("\\u{:04x}", c);
                else
                    out += ch;
        }
    }
    out += '"';
    return out;
}

HttpResponse json_response(std::string json) {
    HttpResponse r = with_content_type(200, "application/json", std::move(json));
    r.headers.push_back({"Cache-Control", "no-store"});
    return r;
}

HttpResponse plain_json(std::string json) { return with_content_type(200, "application/json", std::move(json)); }

HttpResponse api_error(std::string_view message) {
    return with_content_type(400, "application/json", "{\"error\":" + json_quote(message) + "}");
}

HttpResponse plain_text(unsigned status, std::string text) {
    return with_content_type(status, "text/plain; charset=utf-8", std::move(text));
}

HttpResponse origin_refusal() { return plain_text(403, "cross-origin request rejected"); }

HttpResponse body_too_large() { return plain_text(413, "Failed to buffer the request body: length limit exceeded"); }

HttpResponse stopped_before_done() {
    HttpResponse r = api_error(kStoppedBeforeDoneText);
    // Only the status differs from an ordinary API error; the body keeps the same JSON shape.
    r.status = 503;
    return r;
}

bool is_own_origin(std::string_view value, std::uint16_t port, std::string_view bind_host) {
    if (value.empty()) return false;
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        // Anything but tab and printable ASCII refuses the whole value, before any part of it is
        // read.
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    constexpr std::string_view scheme = "http://";
    if (!value.starts_with(scheme)) return false;
    std::string_view rest = value.substr(scheme.size());

    std::string_view host;
    // The IPv6 name is taken as a whole, because the general cut at the first ':' would stop
    // inside its brackets.
    if (rest.starts_with("[::1]")) {
        host = rest.substr(0, 5);
    } else {
        // "localhost:8080/page" is cut to "localhost"; with neither ':' nor '/' the whole rest is
        // the host.
        host = rest.substr(0, rest.find_first_of(":/"));
    }
    // The loopback names must match exactly, in lower case, while the bound host is compared
    // without regard to case. An empty bound host adds no further name.
    if (std::find(std::begin(LOOPBACK_ORIGIN_HOSTS), std::end(LOOPBACK_ORIGIN_HOSTS), host) ==
            std::end(LOOPBACK_ORIGIN_HOSTS) &&
        (bind_host.empty() || !iequals(host, bind_host)))
        return false;
    rest.remove_prefix(host.size());

    // An http origin leaves out the port when it is 80.
    std::uint16_t given = 80;
    if (rest.starts_with(':')) {
        const std::string_view after = rest.substr(1);
        // A Referer goes on with a path, so ":8080/page" gives "8080". A colon with no digits
        // after it is refused.
        const auto parsed = parse_port(after.substr(0, after.find('/')));
        if (!parsed) return false;
        given = *parsed;
    } else if (!rest.empty() && !rest.starts_with('/')) {
        // Reached only when something other than a port or a path follows the bracketed name, as
        // in "[::1]x"; the other cut stops at ':' or '/' or takes everything.
        return false;
    }
    return given == port;
}

HttpResponse host_refusal() { return plain_text(403, "request for another host name rejected"); }

HttpResponse bad_request() { return plain_text(400, "bad request"); }

HttpResponse key_refusal() {
    return plain_text(401,
                      "this browser is not signed in to wendlar: open the page file that wendlar printed when it "
                      "started (it signs the browser in)");
}

bool is_own_host(std::string_view host_header, std::string_view bind_host, std::uint16_t port) {
    std::string_view host = host_header;
    std::string_view after;
    if (host.starts_with('[')) {
        // The brackets stay part of the host, as in the list of loopback names: "[::1]:8080"
        // splits into "[::1]" and ":8080".
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        after = host.substr(close + 1);
        host = host.substr(0, close + 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        after = host.substr(colon);
        host = host.substr(0, colon);
    }
    if (host.empty()) return false;
    // As in is_own_origin, no port means 80. A colon without digits is not the same as no port and
    // is refused.
    std::uint16_t given = 80;
    if (!after.empty()) {
        if (!after.starts_with(':')) return false;
        const auto parsed = parse_port(after.substr(1));
        if (!parsed) return false;
        given = *parsed;
    }
    if (given != port) return false;
    for (const auto name : LOOPBACK_ORIGIN_HOSTS)
        if (iequals(host, name)) return true;
    return !bind_host.empty() && iequals(host, bind_host);
}

bool origin_allowed(const HttpRequest& head, std::uint16_t port, std::string_view bind_host) {
    auto value = head.header("Origin");
    // Referer counts only when there is no Origin header at all. An Origin that is present but
    // empty or "null" is still the value judged, and it fails.
    if (!value) value = head.header("Referer");
    const bool safe_method = head.method == "GET" || head.method == "HEAD" || head.method == "OPTIONS";
    // A WebSocket upgrade arrives as a GET, so its path is named here to hold it to the strict
    // rule, under which a missing origin refuses the request.
    if (!safe_method || head.path == "/ws") return value && is_own_origin(*value, port, bind_host);
    if (value && !is_own_origin(*value, port, bind_host)) return false;
    const auto site = head.header("Sec-Fetch-Site");
    // A client that does not send this header is let through. "same-site" and "cross-site" are
    // refused even when neither Origin nor Referer was sent.
    return !site || *site == "same-origin" || *site == "none";
}

namespace {
// A plain coroutine function rather than a coroutine lambda: its arguments
// live in its own frame.
Task<HttpResponse> run_sync(std::shared_ptr<const std::function<HttpResponse(const HttpRequest&)>> f, HttpRequest req) {
    co_return (*f)(req);
}
}  // namespace

Handler sync_handler(std::function<HttpResponse(const HttpRequest&)> f) {
    // Shared ownership lets each running coroutine hold the function through its own argument, so
    // a task still in progress stays valid after the Handler it came from is gone.
    auto shared = std::make_shared<const std::function<HttpResponse(const HttpRequest&)>>(std::move(f));
    return [shared](HttpRequest req) { return run_sync(shared, std::move(req)); };
}

// Adding a route may move the whole vector and leave Route pointers from earlier decisions
// dangling, so the table has to be complete before route is first called.
void Router::add(Route route) { routes_.push_back(std::move(route)); }

void Router::get(std::string path, Handler h) {
    add(Route{"GET", std::move(path), std::move(h), BodyKind::Ignored, kBodyLimit});
}

void Router::post(std::string path, Handler h, BodyKind body, std::size_t limit) {
    add(Route{"POST", std::move(path), std::move(h), body, limit});
}

void Router::websocket(std::string path) { websocket_paths_.push_back(std::move(path)); }

Router::Decision Router::route(const HttpRequest& head, std::uint16_t port) const {
    // Two Host headers may name two hosts, each read by another party.
    if (std::count_if(head.headers.begin(), head.headers.end(),
                      [](const HttpHeader& h) { return iequals(h.name, "Host"); }) > 1)
        return bad_request();
    const auto host = head.header("Host");
    // This comes ahead of even the open routes, so a request for another host name cannot reach
    // the sign-in. A missing Host header is refused as well.
    if (!host || !is_own_host(*host, bind_host_, port)) return host_refusal();
    // The sign-in comes from a page of the data directory, whose origin is
    // no web origin; its authority is the key it carries.
    for (const auto& r : gate_.open_routes) {
        // Open routes are compared by exact path and never as patterns, which is why their params
        // are empty.
        if (r.path != head.path) continue;
        if (r.method == head.method || (r.method == "GET" && head.method == "HEAD")) return ToHandler{&r, {}};
        // The first open route with this path settles the request: another method ends here with
        // 405 and does not go on to the gate or the table.
        HttpResponse wrong;
        wrong.status = 405;
        wrong.headers.push_back({"Allow", r.method == "GET" ? "GET,HEAD" : r.method});
        return wrong;
    }
    // An unset check refuses too, so a router that was never given a gate serves nothing from its
    // table.
    if (!gate_.admits || !gate_.admits(head)) return key_refusal();
    if (!origin_allowed(head, port, bind_host_)) return origin_refusal();

    // Looked up before the table, so a WebSocket path hides a route added under the same path.
    if (std::find(websocket_paths_.begin(), websocket_paths_.end(), head.path) != websocket_paths_.end()) {
        if (head.method != "GET") return plain_text(405, "Request method must be `GET`");
        return ToWebSocket{};
    }

    std::vector<std::string> allowed;
    // Routes are tried in the order they were added and the first with a fitting path and method
    // wins; an exact path therefore has to be added before a pattern that would also take it.
    for (const auto& r : routes_) {
        std::map<std::string, std::string, std::less<>> params;
        if (!path_matches(r.path, head.path, &params)) continue;
        if (r.method == head.method || (r.method == "GET" && head.method == "HEAD"))
            return ToHandler{&r, std::move(params)};
        // The path fits but the method does not, so the search goes on, since a later route may
        // serve the same path with this method. If none does, a path with GET and POST routes
        // answers a PUT with "GET,HEAD,POST".
        allowed.push_back(r.method);
        if (r.method == "GET") allowed.push_back("HEAD");
    }
    HttpResponse r;
    if (allowed.empty()) {
        r.status = 404;
        return r;
    }
    r.status = 405;
    std::string allow;
    for (const auto& m : allowed) {
        if (!allow.empty()) allow += ',';
        allow += m;
    }
    r.headers.push_back({"Allow", std::move(allow)});
    return r;
}

std::optional<HttpResponse> Router::check_body(const Route& route, const std::string& body) {
    // Only text routes are checked; bodies of the Bytes and Ignored kinds pass whatever they
    // contain.
    if (route.body == BodyKind::Text && !is_valid_utf8(body))
        return plain_text(400, "Request body didn't contain valid UTF-8");
    return std::nullopt;
}

}  // namespace wendlar::gui
