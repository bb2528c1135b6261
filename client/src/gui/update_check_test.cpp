/*
 * Tests the update check from its pure parsing steps up to the HTTP route. The network tests start
 * a loopback server that answers one connection with a canned reply, optionally late or byte by
 * byte, and run the real fetch against it; the outcome is compared as finished JSON or as error
 * text. The last test goes through a running GUI server instead, with the address passed in the
 * environment.
 */
#include "gui/update_check.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "gui/server.hpp"
#include "testsupport/gui_server.hpp"
#include "testsupport/http_client.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/scopes.hpp"

namespace wendlar::gui {
namespace {

using namespace std::chrono_literals;

// Keeps the head of the request on `stream`, then sends `reply` (after
// `silent`; a byte every `drip` when given) and closes.
Task<void> answer_once(std::shared_ptr<ByteStream> stream, std::string reply, std::chrono::milliseconds silent,
                       std::chrono::milliseconds drip, std::promise<std::string>* request) {
    // The head may arrive in several pieces, so it is collected until its blank line; a closed or
    // failed connection ends the loop early.
    std::string head;
    std::array<std::uint8_t, 1024> buffer{};
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = co_await stream->read_some(buffer);
        if (!n || *n == 0) break;
        head.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    // Set even when the head is incomplete, so that a test waiting in request() gets what arrived
    // instead of blocking.
    request->set_value(head);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    if (silent > 0ms) {
        timer.expires_after(silent);
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    std::string_view rest = reply;
    while (!rest.empty()) {
        if (drip > 0ms) {
            timer.expires_after(drip);
            co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        // With a drip each round sends one byte after its own wait; without one the first round
        // sends the whole reply.
        const std::size_t n = drip > 0ms ? 1 : rest.size();
        const ByteView piece = as_bytes(rest.substr(0, n));
        // A client that stopped at its read limit or timed out may have closed the connection,
        // which simply ends the reply.
        if (!co_await stream->write_all(piece)) break;
        rest.remove_prefix(n);
    }
    stream->close();
}

// A one-shot HTTP server on a loopback port: answers its first connection as
// answer_once does (and closes any later one at once).
class OneShotServer {
public:
    explicit OneShotServer(std::string reply, std::chrono::milliseconds silent = 0ms,
                           std::chrono::milliseconds drip = 0ms)
        : server_(test::LoopbackServer::start_on(
              pool_.get_executor(),
              [this, reply = std::move(reply), silent, drip](std::shared_ptr<ByteStream> stream) -> Task<void> {
                  // Only the first connection gets through: the promise can be fulfilled just
                  // once, and a second set_value would throw.
                  if (answered_.exchange(true)) return close_at_once(std::move(stream));
                  // The handler is a plain lambda that returns the coroutine's task; `reply` is
                  // copied into a by-value parameter, so the coroutine doesn't depend on the
                  // captured string.
                  return answer_once(std::move(stream), reply, silent, drip, &request_);
              })) {}
    // Stopped while the pool, the promise and the flag still exist, since the handler uses them
    // through `this`.
    ~OneShotServer() { server_.stop_on(pool_.get_executor()); }
    std::string url(std::string_view path = "/v.json") const {
        return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
    }
    // Blocks until the head has been read. A promise gives out its future once, so call this at
    // most once per server.
    std::string request() { return request_.get_future().get(); }

private:
    static Task<void> close_at_once(std::shared_ptr<ByteStream> stream) {
        stream->close();
        co_return;
    }

    // The order of the members matters: the server is built with the pool's executor and its
    // handler uses the promise and the flag, so it is declared last and destroyed first.
    boost::asio::thread_pool pool_{1};
    std::promise<std::string> request_;
    std::atomic<bool> answered_{false};
    test::LoopbackServer server_;
};

std::string http_reply(std::string_view body, std::string_view status = "200 OK") {
    return "HTTP/1.0 " + std::string(status) + "\r\nContent-Type: application/json\r\n\r\n" + std::string(body);
}

// Fetches on the calling thread and compares with a fixed version, so these tests don't depend on
// GUI_VERSION.
Result<std::string> check(const std::string& url, std::chrono::milliseconds timeout = kUpdateTimeout,
                          std::chrono::milliseconds deadline = kUpdateDeadline) {
    return update_check_json(fetch_update_info(url, timeout, deadline), "0.1.48");
}

TEST(UpdateCheck, AddressesSplitIntoHostPortAndPath) {
    struct Case {
        std::string_view address;
        bool ok;
        std::string_view host;
        std::uint16_t port;
        std::string_view path;
    };
    // The path is cut off at the first slash before the port is looked for, so the colon in
    // "/a/b:c" is harmless. The port follows the last colon, which keeps "[::1]" whole, and may
    // have a leading '+'; 65536 is one above the largest port.
    const Case cases[] = {
        {"http://example.org", true, "example.org", 80, "/"},
        {"http://example.org:8080/v.json", true, "example.org", 8080, "/v.json"},
        {"http://example.org:+81/a/b:c", true, "example.org", 81, "/a/b:c"},
        {"http://[::1]:8081/v", true, "[::1]", 8081, "/v"},
        {"https://example.org/v.json", false, "", 0, ""},
        {"HTTP://example.org/", false, "", 0, ""},
        {"http://example.org:/v", false, "", 0, ""},
        {"http://example.org:+/v", false, "", 0, ""},
        {"http://example.org:-1/v", false, "", 0, ""},
        {"http://example.org:65536/v", false, "", 0, ""},
        {"http://example.org:80x/v", false, "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto a = parse_update_address(c.address);
        ASSERT_EQ(a.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->port, c.port);
        EXPECT_EQ(a->path, c.path);
    }
}

TEST(UpdateCheck, VersionsCompareComponentByComponent) {
    EXPECT_EQ(parse_version(" v1.2.3\n"), (std::vector<std::uint64_t>{1, 2, 3}));
    // The component "2-beta" is not a plain number, so it counts as 0 as a whole rather than as 2.
    EXPECT_EQ(parse_version("vv1.2-beta"), (std::vector<std::uint64_t>{1, 0}));
    EXPECT_EQ(parse_version(""), (std::vector<std::uint64_t>{0}));
    // An empty component counts as 0, and so does the last one, which doesn't fit in 64 bits.
    EXPECT_EQ(parse_version("1..+4.99999999999999999999"), (std::vector<std::uint64_t>{1, 0, 4, 0}));
    const auto current = parse_version("0.1.48");
    const std::pair<std::string_view, bool> cases[] = {
        {"0.1.49", true}, {"0.1.48", false},     {"v0.1.48", false}, {"0.1.48.0", false},
        {"0.2", true},    {"0.1.48-rc1", false}, {"0.1.47", false},  {"0.1.48.1", true},
        {"1", true},      {"0.1.100", true},     {"0.0.99", false},  {"18446744073709551615", true},
    };
    for (const auto& [latest, newer] : cases) {
        SCOPED_TRACE(latest);
        EXPECT_EQ(compare_versions(parse_version(latest), current), newer);
    }
}

TEST(UpdateCheck, StringFieldsAreFoundAndTheirEscapesDecoded) {
    // A raw string, so the backslashes reach the lookup as written. "notes" ends in an escaped
    // backslash: the scan skips both characters and still finds the closing quote.
    const std::string_view file =
        R"({"version" : "0.2", "url":"http:\/\/x\/a", "notes":"say \"hi\"\nline 2 \u00e9\\", "bad":"a\qb", "n": 5})";
    EXPECT_EQ(json_string_field(file, "version"), "0.2");
    EXPECT_EQ(json_string_field(file, "url"), "http://x/a");
    EXPECT_EQ(json_string_field(file, "notes"), "say \"hi\"\nline 2 é\\");
    EXPECT_EQ(json_string_field(file, "bad"), "a\\qb");  // not JSON: as written
    EXPECT_EQ(json_string_field(file, "sha256"), std::nullopt);
    // Here no quote opens a value after the colon; in the next case none closes it.
    EXPECT_EQ(json_string_field(R"({"version":)", "version"), std::nullopt);
    EXPECT_EQ(json_string_field(R"({"version":"open)", "version"), std::nullopt);
    // The status line is 15 characters long, so the blank line's sequence starts at index 15.
    EXPECT_EQ(find_header_end("HTTP/1.0 200 OK\r\n\r\nbody"), 15u);
    EXPECT_EQ(find_header_end("HTTP/1.0 200 OK\r\n"), std::nullopt);
}

TEST(UpdateCheck, SendsOnePlainGetAndReportsANewerRelease) {
    OneShotServer server(http_reply(
        R"({"version":"0.1.49","url":"http://dl.example/w-0.1.49","sha256":"ab12","notes":"Fixes \/ \"x\"\nmore"})"));
    const auto reply = check(server.url("/v.json"));
    ASSERT_TRUE(reply) << reply.error().message;
    // The fields are decoded and quoted anew: the escaped slash comes back plain, while the quotes
    // and the newline are escaped again.
    EXPECT_EQ(*reply, R"({"current":"0.1.48","latest":"0.1.49","newer":true,"url":"http://dl.example/w-0.1.49",)"
                      R"("sha256":"ab12","notes":"Fixes / \"x\"\nmore"})");
    EXPECT_EQ(server.request(),
              "GET /v.json HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\nUser-Agent: wendlar\r\n\r\n");
}

TEST(UpdateCheck, SameOrOlderVersionsAreNotNewerAndMissingFieldsAreEmpty) {
    for (const std::string_view v : {"0.1.48", "v0.1.48", "0.1.47"}) {
        SCOPED_TRACE(v);
        OneShotServer server(http_reply(R"({"version":")" + std::string(v) + "\"}"));
        const auto reply = check(server.url());
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(*reply, R"({"current":"0.1.48","latest":")" + std::string(v) +
                              R"(","newer":false,"url":"","sha256":"","notes":""})");
    }
}

TEST(UpdateCheck, BodiesWithoutAVersionAndBrokenResponses) {
    {  // any status counts; without the field there is nothing to report
        OneShotServer server(http_reply("<html>not here</html>", "404 Not Found"));
        const auto reply = check(server.url());
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message, kUpdateNoVersion);
    }
    {
        OneShotServer server(http_reply(R"({"version":""})"));
        EXPECT_EQ(check(server.url()).error().message, kUpdateNoVersion);
    }
    {  // no blank line after the head
        // The head ends with a single line break, so no body can be located and the fetch itself
        // fails: the error is "unreachable", not "no version".
        OneShotServer server("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n");
        EXPECT_EQ(check(server.url()).error().message, kUpdateUnreachable);
    }
    // Both addresses fail to parse, the first for its scheme and the second for its port, so no
    // socket is opened.
    EXPECT_EQ(check("https://127.0.0.1:1/v.json").error().message, kUpdateUnreachable);
    EXPECT_EQ(check("http://127.0.0.1:99999/v.json").error().message, kUpdateUnreachable);
}

TEST(UpdateCheck, ReadsAtMostTheLimit) {
    const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    {  // a field beyond the limit is never seen
        // The limit covers the head too: its 19 bytes and the padding already exceed 65536, so the
        // field is cut off.
        const std::string padding(kUpdateReadLimit, ' ');
        OneShotServer server(head + padding + R"({"version":"9.9"})");
        EXPECT_EQ(check(server.url()).error().message, kUpdateNoVersion);
    }
    {  // a field inside the limit is read although the reply goes on
        const std::string tail(3 * kUpdateReadLimit, 'x');
        OneShotServer server(head + R"({"version":"9.9"} )" + tail);
        const auto reply = check(server.url());
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_NE(reply->find(R"("newer":true)"), std::string::npos);
    }
}

TEST(UpdateCheck, ASilentServerTimesOut) {
    // The reply comes after 1500 ms but a read waits only 200 ms; finishing within 1200 ms shows
    // that the client did not wait for the reply.
    OneShotServer server(http_reply(R"({"version":"9.9"})"), 1500ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(check(server.url(), 200ms).error().message, kUpdateUnreachable);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
}

// A server that answers a byte at a time, each well within the read
// timeout, is given up at the deadline of the whole check.
TEST(UpdateCheck, ATricklingServerMeetsTheDeadline) {
    // The reply has 68 bytes, so at 40 ms each it would take about 2.7 s. No single wait nears the
    // 1000 ms timeout, so only the 600 ms deadline can end the fetch.
    OneShotServer server(http_reply(R"({"version":"9.9"})"), 0ms, 40ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(check(server.url(), 1000ms, 600ms).error().message, kUpdateUnreachable);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound rules out an early failure for some other reason, such as a refused
    // connection.
    EXPECT_GE(took, 550ms);
    EXPECT_LT(took, 1200ms);
}

TEST(UpdateCheck, RouteAnswersJsonForBothOutcomes) {
    gui_testing::ServerThread gui;
    {
        OneShotServer server(http_reply(R"({"version":"0.2","url":"http://dl.example/x"})"));
        // The address is read from the environment on each request, so one running GUI server can
        // serve both cases.
        test::EnvScope env({{"WENDLAR_UPDATE_URL", server.url()}});
        const auto r = test::http_call(gui.port(), "GET", "/api/update-check");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        // The route compares with GUI_VERSION, so "current" here has to change along with it.
        EXPECT_EQ(
            r.body,
            R"({"current":"0.1.48","latest":"0.2","newer":true,"url":"http://dl.example/x","sha256":"","notes":""})");
    }
    {  // refused before any connection
        test::EnvScope env({{"WENDLAR_UPDATE_URL", "https://127.0.0.1:1/v.json"}});
        const auto r = test::http_call(gui.port(), "GET", "/api/update-check");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.body, R"({"error":"could not reach the update server"})");
    }
}

}  // namespace
}  // namespace wendlar::gui
