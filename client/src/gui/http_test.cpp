// The origin rule, the JSON string literal and the router's decisions, without
// a network.
#include "gui/http.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gui/access.hpp"

namespace wendlar::gui {
namespace {

TEST(OriginCheck, OwnOriginValues) {
    struct Case {
        const char* value;
        std::uint16_t port;
        bool accepted;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8090", 8090, true},
        {"http://localhost:8090", 8090, true},
        {"http://[::1]:8090", 8090, true},
        {"http://localhost:8090/", 8090, true},
        {"http://127.0.0.1:8090/chat?x=1", 8090, true},
        {"http://localhost", 80, true},
        {"http://localhost/", 80, true},
        {"http://localhost", 8090, false},
        {"http://127.0.0.1:8091", 8090, false},
        {"http://127.0.0.2:8090", 8090, false},
        {"https://127.0.0.1:8090", 8090, false},
        {"http://localhost.example:8090", 8090, false},
        {"http://localhostx:8090", 8090, false},
        {"http://LOCALHOST:8090", 8090, false},
        {"http://[::1]x:8090", 8090, false},
        {"http://localhost:", 8090, false},
        {"http://localhost:+8090", 8090, false},
        {"http://localhost:8090x", 8090, false},
        {"http://localhost:808090", 8090, false},
        // Digit strings that would wrap to the port modulo 2^16 or 2^64.
        {"http://localhost:73626", 8090, false},
        {"http://localhost:18446744073709559706", 8090, false},
        {"http://localhost:8090\x7f", 8090, false},
        {"http://localhost:8090/\xc3\xa9", 8090, false},
        {"null", 8090, false},
        {"", 8090, false},
        {"http:/", 8090, false},
    };
    // The value and port go into the message because all rows fail on the same source line;
    // without them a failure would not say which row broke.
    for (const auto& c : cases) EXPECT_EQ(is_own_origin(c.value, c.port), c.accepted) << c.value << " port " << c.port;

    // An interface bound to another loopback address or name takes its own origin too.
    EXPECT_TRUE(is_own_origin("http://127.0.0.2:8090", 8090, "127.0.0.2"));
    // The bind name is matched without regard to case, so "Debian" takes the origin "debian".
    EXPECT_TRUE(is_own_origin("http://debian:8090/", 8090, "Debian"));
    // The bind host adds to the accepted names and does not replace them: localhost still passes
    // when the interface is bound to 127.0.0.2.
    EXPECT_TRUE(is_own_origin("http://localhost:8090", 8090, "127.0.0.2"));
    EXPECT_FALSE(is_own_origin("http://127.0.0.3:8090", 8090, "127.0.0.2"));
    EXPECT_FALSE(is_own_origin("http://127.0.0.2:8091", 8090, "127.0.0.2"));
}

// What a request says of where it comes from: a GET may say nothing, but
// one from another page (its Origin, its Referer, or the browser's
// Sec-Fetch-Site) is refused like a POST from there.
TEST(OriginCheck, RequestsThatSayWhereTheyComeFrom) {
    struct Case {
        const char* method;
        std::vector<HttpHeader> headers;
        bool allowed;
    };
    // The rows split on the method. A GET is refused only for a header that points elsewhere,
    // while a POST must carry an Origin or a Referer of its own: Sec-Fetch-Site "same-origin"
    // alone does not let it through.
    const Case cases[] = {
        {"GET", {}, true},
        {"GET", {{"Sec-Fetch-Site", "same-origin"}, {"Referer", "http://127.0.0.1:8090/"}}, true},
        {"GET", {{"Sec-Fetch-Site", "none"}}, true},
        {"HEAD", {{"Origin", "http://localhost:8090"}}, true},
        {"GET", {{"Sec-Fetch-Site", "same-site"}}, false},
        {"GET", {{"Sec-Fetch-Site", "cross-site"}}, false},
        {"GET", {{"Referer", "http://127.0.0.1:3000/page"}}, false},
        {"GET", {{"Origin", "null"}}, false},
        {"OPTIONS", {{"Origin", "http://evil.example"}}, false},
        {"POST", {{"Origin", "http://127.0.0.1:8090"}}, true},
        {"POST", {{"Origin", "http://127.0.0.2:8090"}}, true},  // the bind address below
        {"POST", {}, false},
        {"POST", {{"Sec-Fetch-Site", "same-origin"}}, false},
    };
    for (const auto& c : cases) {
        HttpRequest r;
        r.method = c.method;
        // An ordinary path matters here, since "/ws" demands an Origin even from a GET and the
        // rows without one would then fail.
        r.path = "/api/contacts";
        r.headers = c.headers;
        EXPECT_EQ(origin_allowed(r, 8090, "127.0.0.2"), c.allowed)
            << c.method << " " << testing::PrintToString(c.headers.size());
    }
}

// Builds a request that passes the Host check on port 8090. The query stays empty, so a test that
// needs one sets it afterwards.
HttpRequest req(std::string method, std::string path, std::vector<HttpHeader> headers = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    // Copied from r.path, not from the parameter, which has been moved from by now.
    r.target = r.path;
    r.headers = std::move(headers);
    // Host goes in last, after the caller's headers; the router test relies on that when it
    // changes or removes it through headers.back().
    r.headers.push_back({"Host", "127.0.0.1:8090"});
    return r;
}

TEST(HostCheck, OnlyNamesAndThePortOfThisInterface) {
    struct Case {
        const char* host;
        const char* bind_host;
        std::uint16_t port;
        bool accepted;
    };
    // As with origins, a missing port means 80. Unlike an origin, the host may be in mixed case,
    // as "LocalHost:8090" shows. An empty bind host must not make an empty Host header, or one
    // with only a port, count as a match.
    const Case cases[] = {
        {"127.0.0.1:8090", "127.0.0.1", 8090, true},
        {"localhost:8090", "127.0.0.1", 8090, true},
        {"LocalHost:8090", "127.0.0.1", 8090, true},
        {"[::1]:8090", "127.0.0.1", 8090, true},
        {"localhost", "127.0.0.1", 80, true},
        {"[::1]", "127.0.0.1", 80, true},
        {"127.0.0.2:8090", "127.0.0.2", 8090, true},
        {"127.0.0.2:8090", "127.0.0.1", 8090, false},
        {"evil.example:8090", "127.0.0.1", 8090, false},
        {"localhost.evil.example", "127.0.0.1", 80, false},
        {"127.0.0.1.nip.io:8090", "127.0.0.1", 8090, false},
        {"[::1", "127.0.0.1", 8090, false},
        {"", "", 8090, false},
        {":8090", "", 8090, false},
        // Another port of this machine, or none where the interface is not on 80.
        {"127.0.0.1:8091", "127.0.0.1", 8090, false},
        {"localhost", "127.0.0.1", 8090, false},
        {"[::1]:8091", "127.0.0.1", 8090, false},
        {"[::1]x:8090", "127.0.0.1", 8090, false},
        {"127.0.0.1:", "127.0.0.1", 8090, false},
        {"127.0.0.1:+8090", "127.0.0.1", 8090, false},
        {"127.0.0.1:73626", "127.0.0.1", 8090, false},
    };
    // The argument order differs from is_own_origin: here the bind host comes before the port.
    for (const auto& c : cases) EXPECT_EQ(is_own_host(c.host, c.bind_host, c.port), c.accepted) << c.host;
}

TEST(OriginCheck, WhichRequestsAreCheckedAndWhichHeaderCounts) {
    const HttpHeader own{"Origin", "http://localhost:8090"};
    const HttpHeader own_referer{"Referer", "http://localhost:8090/"};
    struct Case {
        HttpRequest request;
        bool allowed;
        const char* what;
    };
    // An Origin that is present decides alone, even when it is "null" or empty: a good Referer is
    // consulted only when there is no Origin header at all. "/ws" is the one path here where a GET
    // must name its origin.
    const Case cases[] = {
        {req("GET", "/api/contacts"), true, "GET without Origin"},
        {req("HEAD", "/"), true, "HEAD without Origin"},
        {req("OPTIONS", "/api/verify"), true, "OPTIONS without Origin"},
        {req("GET", "/ws"), false, "GET /ws without Origin"},
        {req("GET", "/ws", {{"Origin", "http://evil.example:8090"}}), false, "GET /ws foreign"},
        {req("GET", "/ws", {own}), true, "GET /ws own"},
        {req("POST", "/api/verify"), false, "POST without Origin or Referer"},
        {req("POST", "/api/verify", {own}), true, "POST own"},
        {req("POST", "/api/verify", {{"origin", "http://localhost:8090"}}), true, "header names are case-blind"},
        {req("POST", "/api/verify", {own_referer}), true, "POST with only a Referer"},
        {req("POST", "/api/verify", {{"Origin", "null"}, own_referer}), false, "bad Origin, good Referer"},
        {req("POST", "/api/verify", {{"Origin", ""}, own_referer}), false, "empty Origin, good Referer"},
        {req("DELETE", "/api/contacts"), false, "DELETE without Origin"},
    };
    for (const auto& c : cases) EXPECT_EQ(origin_allowed(c.request, 8090), c.allowed) << c.what;
}

TEST(JsonQuote, EscapesQuotesBackslashesAndControlCharacters) {
    EXPECT_EQ(json_quote(""), "\"\"");
    // The literal is split after \x01 because a hex escape takes every hex digit that follows:
    // "\x01f" would be the single byte 0x1f.
    EXPECT_EQ(json_quote("a\"b\\c\td\ne\x01"
                         "f"),
              "\"a\\\"b\\\\c\\td\\ne\\u0001f\"");
    EXPECT_EQ(json_quote("\r\x1b\x1f"), "\"\\r\\u001b\\u001f\"");
    // Only quotes, backslashes and bytes below 0x20 are escaped; 0x7f and the UTF-8 bytes of the
    // accented letter come through unchanged.
    EXPECT_EQ(json_quote("caf\xc3\xa9 \x7f"), "\"caf\xc3\xa9 \x7f\"");
    // Every byte below 0x20 comes out as something a JSON parser reads back.
    std::string all;
    // Stops at 0x7f because a lone byte from 0x80 up is not valid UTF-8, which the parser would
    // reject. Byte 0 is included, so an embedded NUL must survive the round trip too.
    for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
    EXPECT_EQ(nlohmann::json::parse(json_quote(all)).get<std::string>(), all);
}

TEST(Replies, ShapesAndHeaders) {
    // Gives "(none)" for a missing header, so that absence can be checked with EXPECT_EQ as well.
    // The return type is spelled out because the two returns differ in type.
    const auto header = [](const HttpResponse& r, std::string_view name) -> std::string {
        for (const auto& h : r.headers)
            if (h.name == name) return h.value;
        return "(none)";
    };
    const auto j = json_response("{\"ok\":true}");
    EXPECT_EQ(j.status, 200u);
    EXPECT_EQ(header(j, "Content-Type"), "application/json");
    EXPECT_EQ(header(j, "Cache-Control"), "no-store");

    // plain_json differs from json_response in leaving out Cache-Control.
    const auto p = plain_json("{}");
    EXPECT_EQ(p.status, 200u);
    EXPECT_EQ(header(p, "Content-Type"), "application/json");
    EXPECT_EQ(header(p, "Cache-Control"), "(none)");

    const auto e = api_error("say \"hi\"\n");
    EXPECT_EQ(e.status, 400u);
    EXPECT_EQ(header(e, "Content-Type"), "application/json");
    // Parsing the body back shows that the quotes and the line break in the message were escaped.
    EXPECT_EQ(nlohmann::json::parse(e.body)["error"], "say \"hi\"\n");

    const auto o = origin_refusal();
    EXPECT_EQ(o.status, 403u);
    EXPECT_EQ(header(o, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(o.body, "cross-origin request rejected");
}

TEST(RouterDecisions, PathsMethodsAndTheWebSocketPath) {
    Router r;
    // One handler serves all routes, because the test looks at which decision the router takes and
    // not at a handler's reply.
    const auto none = sync_handler([](const HttpRequest&) { return plain_json("{}"); });
    r.get("/api/contacts", none);
    r.post("/api/verify", none);
    r.get("/api/media/{id}", none);
    r.websocket("/ws");
    // The gate and the cookie below must come from the same key, or the requests sent through
    // status_of would not get past the gate.
    const auto key = std::make_shared<const InterfaceKey>(InterfaceKey::generate(8090));
    r.require(interface_gate(key));
    const HttpHeader own{"Origin", "http://127.0.0.1:8090"};
    const HttpHeader cookie{"Cookie", key->cookie_name() + "=" + key->cookie_value()};

    // Turns a decision into one number: a refusal gives its own status, while 101 and 200 are
    // labels chosen here for the WebSocket and for a handler. The request is taken by value, so
    // the added cookie never reaches the caller's copy.
    const auto status_of = [&](HttpRequest q) -> unsigned {
        q.headers.push_back(cookie);
        auto d = r.route(q, 8090);
        if (auto* resp = std::get_if<HttpResponse>(&d)) return resp->status;
        return std::holds_alternative<Router::ToWebSocket>(d) ? 101 : 200;
    };
    // Calls the router directly, because status_of would add the cookie whose absence is tested.
    EXPECT_EQ(std::get<HttpResponse>(r.route(req("GET", "/api/contacts"), 8090)).status, 401u);
    EXPECT_EQ(status_of(req("GET", "/api/contacts")), 200u);
    // HEAD is served by the route registered for GET.
    EXPECT_EQ(status_of(req("HEAD", "/api/contacts")), 200u);
    // Paths match exactly: a trailing slash or a change of case makes another path.
    EXPECT_EQ(status_of(req("GET", "/api/contacts/")), 404u);
    EXPECT_EQ(status_of(req("GET", "/API/contacts")), 404u);
    EXPECT_EQ(status_of(req("GET", "/nowhere")), 404u);
    EXPECT_EQ(status_of(req("POST", "/nowhere")), 403u);  // the origin check comes first
    EXPECT_EQ(status_of(req("POST", "/nowhere", {own})), 404u);
    EXPECT_EQ(status_of(req("GET", "/api/verify")), 405u);
    EXPECT_EQ(status_of(req("GET", "/ws", {own})), 101u);
    EXPECT_EQ(status_of(req("POST", "/ws", {own})), 405u);
    // An empty segment does not match {id}.
    EXPECT_EQ(status_of(req("GET", "/api/media/")), 404u);
    HttpRequest rebound = req("GET", "/api/contacts");
    rebound.headers.back().value = "attacker.example:8090";
    EXPECT_EQ(status_of(rebound), 403u);
    // The Host is still the last header, since status_of added its cookie to a copy.
    rebound.headers.pop_back();
    EXPECT_EQ(status_of(rebound), 403u);  // no Host at all

    // Carries both the own origin and the cookie, so that it gets as far as the method check; with
    // either missing it would be refused earlier with another status.
    auto d = r.route(req("DELETE", "/api/contacts", {own, cookie}), 8090);
    const auto& refusal = std::get<HttpResponse>(d);
    EXPECT_EQ(refusal.status, 405u);
    // An ASSERT, so that the test stops before indexing into an empty list.
    ASSERT_EQ(refusal.headers.size(), 1u);
    EXPECT_EQ(refusal.headers[0].name, "Allow");
    EXPECT_EQ(refusal.headers[0].value, "GET,HEAD");

    // The parameter reaches the handler percent-decoded: %2D becomes "-".
    auto m = r.route(req("GET", "/api/media/ab%2Dcd", {cookie}), 8090);
    EXPECT_EQ(std::get<Router::ToHandler>(m).params.at("id"), "ab-cd");
}

TEST(RouterDecisions, QueryParameters) {
    HttpRequest q = req("GET", "/api/invite/qr");
    // The query is split before it is decoded, so %26 yields an "&" inside the value and starts no
    // new piece. The first of two "text" pieces wins, and a name without "=" gives an empty value,
    // which differs from an absent one.
    q.query = "size=2&text=a+b%26c%3D&empty&text=second";
    EXPECT_EQ(q.query_param("text"), "a b&c=");
    EXPECT_EQ(q.query_param("empty"), "");
    EXPECT_EQ(q.query_param("missing"), std::nullopt);
}

}  // namespace
}  // namespace wendlar::gui
