// The HTTP server over real loopback connections: refusals, body rules,
// HEAD, keep-alive, failing handlers, the WebSocket hand-over and the stop.
#include "gui/server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testsupport/gui_server.hpp"
#include "testsupport/http_client.hpp"
#include "testsupport/page_client.hpp"
#include "testsupport/scopes.hpp"

namespace wendlar::gui {
namespace {

using test::http_call;
using test::own_origin;
using test::page_post;

Router echo_router() {
    Router r;
    r.get("/hello", sync_handler([](const HttpRequest&) { return plain_json("{\"hello\":true}"); }));
    r.post("/echo", sync_handler([](const HttpRequest& q) { return plain_text(200, q.body); }));
    r.post("/size", sync_handler([](const HttpRequest& q) { return plain_text(200, std::to_string(q.body.size())); }),
           BodyKind::Bytes, kMediaBodyLimit);
    r.post("/boom", sync_handler([](const HttpRequest&) -> HttpResponse { throw std::runtime_error("boom"); }));
    r.get("/split", sync_handler([](const HttpRequest&) {
              HttpResponse bad = plain_json("{}");
              bad.headers.push_back({"X-Kind", "a\r\nSet-Cookie: b=c"});
              return bad;
          }));
    r.websocket("/ws");
    return r;
}

TEST(GuiServer, RefusalsComeBeforeRoutesAndHandlers) {
    gui_testing::ServerThread server(echo_router());
    const auto port = server.port();

    auto missing = http_call(port, "GET", "/nowhere");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");

    auto wrong_method = http_call(port, "DELETE", "/hello", "", own_origin(port));
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_EQ(wrong_method.header("Allow"), "GET,HEAD");

    for (const auto* target : {"/echo", "/nowhere", "/hello"}) {
        auto foreign = http_call(port, "POST", target, "x", {{"Origin", "http://127.0.0.1:1"}});
        EXPECT_EQ(foreign.status, 403) << target;
        EXPECT_EQ(foreign.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(foreign.body, "cross-origin request rejected");
    }
    // A page of another site whose name resolves to this machine reads nothing.
    const int fd = test::connect_loopback(port);
    ASSERT_TRUE(test::send_all(fd, "GET /hello HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(test::parse_reply(test::recv_all(fd)).status, 403);
    ::close(fd);

    auto no_origin = http_call(port, "POST", "/echo", "x");
    EXPECT_EQ(no_origin.status, 403);

    auto ok = page_post(port, "/echo", "caf\xc3\xa9");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "caf\xc3\xa9");
}

// A request that cannot be read as one is answered 400, not served or
// dropped without a word; every reply, a refusal or an upgrade too, tells
// the browser not to guess its type.
TEST(GuiServer, MalformedRequestsAndTheHeadersOfEveryReply) {
    gui_testing::ServerThread server(echo_router());
    const auto port = server.port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string cookie = test::cookie_line(port);
    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
    const auto reply_to = [&](const std::string& raw) {
        const int fd = test::connect_loopback(port);
        EXPECT_TRUE(test::send_all(fd, raw));
        auto r = test::parse_reply(test::recv_all(fd));
        ::close(fd);
        return r;
    };
    for (const std::string& raw : {
             "GET /hello HTTP/1.1\r\n" + host + "Host: attacker.example\r\n" + cookie + "\r\n",
             "GET /hello HTTP/1.1\r\n" + host + host + cookie + "\r\n",
             "POST /echo HTTP/1.1\r\n" + host + cookie + origin + "Content-Length: 99999999999999999999999\r\n\r\nx",
             "POST /echo HTTP/1.1\r\n" + host + cookie + origin + "Content-Length: -1\r\n\r\nx",
             "POST /echo HTTP/1.1\r\n" + host + cookie + origin + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nxy",
         }) {
        const auto r = reply_to(raw);
        EXPECT_EQ(r.status, 400) << raw;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << raw;
    }

    const auto sniff = [](const test::HttpReply& r) {
        return r.status != 0 ? r.header("X-Content-Type-Options") : "?";
    };
    EXPECT_EQ(sniff(http_call(port, "GET", "/hello")), "nosniff");
    EXPECT_EQ(sniff(http_call(port, "GET", "/nowhere")), "nosniff");
    EXPECT_EQ(sniff(http_call(port, "GET", "/hello", "", test::no_cookie())), "nosniff");
    EXPECT_EQ(sniff(page_post(port, "/echo", "\xff")), "nosniff");
    EXPECT_EQ(sniff(http_call(port, "POST", "/echo", "x")), "nosniff");
    const int fd = test::connect_loopback(port);
    ASSERT_TRUE(test::send_all(fd, "GET /ws HTTP/1.1\r\n" + host + cookie + origin +
                                       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                                       "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    std::string head;
    char buf[1024];
    for (ssize_t n; head.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        head.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(sniff(test::parse_reply(head)), "nosniff") << head;
    EXPECT_EQ(test::parse_reply(head).status, 101) << head;
}

TEST(GuiServer, BodyLimitsAndUtf8) {
    gui_testing::ServerThread server(echo_router());
    const auto port = server.port();
    const std::string three_mb(3'000'000, 'a');

    auto big_text = page_post(port, "/echo", three_mb);
    EXPECT_EQ(big_text.status, 413);
    EXPECT_TRUE(big_text.body.starts_with("Failed to buffer the request body")) << big_text.body;

    auto big_media = page_post(port, "/size", three_mb);
    EXPECT_EQ(big_media.status, 200);
    EXPECT_EQ(big_media.body, "3000000");

    auto at_limit = page_post(port, "/size", std::string(kMediaBodyLimit + 1, 'b'));
    EXPECT_EQ(at_limit.status, 413);

    auto bad_utf8 = page_post(port, "/echo", "\xff\xfe");
    EXPECT_EQ(bad_utf8.status, 400);
    EXPECT_TRUE(bad_utf8.body.starts_with("Request body didn't contain valid UTF-8")) << bad_utf8.body;

    auto binary = page_post(port, "/size", std::string("\xff\x00\x01", 3));
    EXPECT_EQ(binary.body, "3");
}

// A client that waits for the go-ahead before sending its body gets it.
TEST(GuiServer, ExpectContinue) {
    gui_testing::ServerThread server(echo_router());
    const int fd = test::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::send_all(fd, "POST /size HTTP/1.1\r\n" + test::cookie_line(server.port()) +
                                       "Host: 127.0.0.1:" + std::to_string(server.port()) +
                                       "\r\nOrigin: http://localhost:" + std::to_string(server.port()) +
                                       "\r\nContent-Length: 5\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n"));
    char buf[64] = {};
    const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    EXPECT_TRUE(
        std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0).starts_with("HTTP/1.1 100 Continue\r\n"));
    ASSERT_TRUE(test::send_all(fd, "12345"));
    const std::string rest = test::recv_all(fd);
    ::close(fd);
    EXPECT_TRUE(rest.ends_with("\r\n\r\n5")) << rest;
}

TEST(GuiServer, HeadSendsHeadersOnly) {
    gui_testing::ServerThread server(echo_router());
    auto head = http_call(server.port(), "HEAD", "/hello");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "14");
    EXPECT_EQ(head.header("Content-Type"), "application/json");
    EXPECT_EQ(head.body, "");
}

// A reply header that would split the reply is never sent.
TEST(GuiServer, UnsoundReplyHeadersBecomeAnError) {
    gui_testing::ServerThread server(echo_router());
    auto r = http_call(server.port(), "GET", "/split");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "failed to parse header value");
    EXPECT_EQ(r.header("Set-Cookie"), std::nullopt);
}

// Several requests on one connection, a refusal among them; a failing
// handler ends its own connection without a reply and nothing else.
TEST(GuiServer, KeepAliveAndFailingHandlers) {
    gui_testing::ServerThread server(echo_router());
    const auto port = server.port();
    const int fd = test::connect_loopback(port);
    ASSERT_GE(fd, 0);
    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n" + test::cookie_line(port);
    std::string reqs = "GET /hello HTTP/1.1\r\n" + host + "\r\n";
    reqs += "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n";  // no Origin: refused
    reqs += "POST /echo HTTP/1.1\r\n" + host + origin + "Content-Length: 2\r\nConnection: close\r\n\r\nhi";
    ASSERT_TRUE(test::send_all(fd, reqs));
    const std::string raw = test::recv_all(fd);
    ::close(fd);
    const auto first = raw.find("HTTP/1.1 200");
    const auto second = raw.find("HTTP/1.1 403", first);
    const auto third = raw.find("HTTP/1.1 200", second);
    EXPECT_NE(first, std::string::npos) << raw;
    EXPECT_NE(second, std::string::npos) << raw;
    EXPECT_NE(third, std::string::npos) << raw;
    EXPECT_TRUE(raw.ends_with("\r\n\r\nhi")) << raw;

    auto boom = page_post(port, "/boom", "");
    EXPECT_EQ(boom.status, 0);
    EXPECT_EQ(http_call(port, "GET", "/hello").status, 200);
}

TEST(GuiServer, WebSocketPathIsCheckedThenHandedOver) {
    gui_testing::ServerThread server(echo_router());
    const auto port = server.port();
    const test::HeaderList upgrade = {{"Upgrade", "websocket"}};
    auto foreign = upgrade;
    foreign.push_back({"Origin", "http://example.com"});
    EXPECT_EQ(http_call(port, "GET", "/ws", "", upgrade).status, 403);
    EXPECT_EQ(http_call(port, "GET", "/ws", "", foreign).status, 403);
    EXPECT_EQ(http_call(port, "POST", "/ws", "", own_origin(port)).status, 405);
    // Handed over: no valid upgrade, so the WebSocket side refuses it.
    auto own = upgrade;
    own.push_back(own_origin(port)[0]);
    EXPECT_EQ(http_call(port, "GET", "/ws", "", own).status, 400);
}

// Every reply, a refusal or a miss included, forbids framing and embedding
// by other sites; a Host naming another port of this machine reads nothing.
TEST(GuiServer, RepliesRefuseFramingAndOtherSites) {
    gui_testing::ServerThread server(echo_router());
    const auto port = server.port();
    const test::HttpReply replies[] = {
        http_call(port, "GET", "/hello"),
        http_call(port, "GET", "/nowhere"),
        http_call(port, "POST", "/echo", "x", {{"Origin", "http://evil.example"}}),
        http_call(port, "DELETE", "/hello", "", own_origin(port)),
    };
    for (const auto& r : replies) {
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << r.status;
        EXPECT_EQ(r.header("Cross-Origin-Resource-Policy"), "same-origin") << r.status;
    }
    const int fd = test::connect_loopback(port);
    ASSERT_TRUE(test::send_all(
        fd, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port + 1) + "\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(test::parse_reply(test::recv_all(fd)).status, 403);
    ::close(fd);
}

// Connections that never send a request neither use up the server nor keep
// an honest request out: beyond the cap the one that has waited longest
// makes room, and an idle one is closed after the idle time.
TEST(GuiServer, IdleConnectionsAreCappedAndClosed) {
    gui_testing::ServerThread server(echo_router(), {.max_connections = 4, .idle_timeout = std::chrono::seconds(1)});
    const auto port = server.port();
    std::vector<int> silent;
    for (int i = 0; i < 40; ++i) silent.push_back(test::connect_loopback(port));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(http_call(port, "GET", "/hello").status, 200);
    // Waiting for room (no eviction) would take the idle time of nine
    // batches of four.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // Every silent connection is closed by the server, the last ones once
    // their idle time is up (without a cap and idle timeout, none would be).
    for (const int fd : silent) {
        char byte = 0;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
        ::close(fd);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
}

// Counts its start, then answers after `delay`.
Task<HttpResponse> answer_after(std::shared_ptr<std::atomic<int>> started, std::chrono::milliseconds delay) {
    started->fetch_add(1);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return plain_json("{\"done\":true}");
}

// A stop closes the listener and, at once, the connections that wait for
// their next request and the WebSockets; a request under way finishes
// within the grace, and one still running after it is answered with an
// error the page reads, not a dropped connection.
TEST(GuiServer, AStopAnswersTheRequestsUnderWayAndClosesTheRest) {
    constexpr auto kGrace = std::chrono::seconds(4);
    auto started = std::make_shared<std::atomic<int>>(0);
    Router router = echo_router();
    router.get("/soon", [started](HttpRequest) { return answer_after(started, std::chrono::milliseconds(500)); });
    router.get("/never", [started](HttpRequest) { return answer_after(started, std::chrono::hours(1)); });
    gui_testing::ServerThread server(std::move(router), {.stop_grace = kGrace});
    const auto port = server.port();

    // A connection kept alive after its first reply, and a WebSocket.
    const int kept = test::connect_loopback(port);
    ASSERT_TRUE(test::send_all(kept, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                                         test::cookie_line(port) + "\r\n"));
    std::string first;
    char buf[4096];
    while (!first.ends_with("{\"hello\":true}")) {
        const ssize_t n = ::recv(kept, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << first;
        first.append(buf, static_cast<std::size_t>(n));
    }
    test::PageClient page(port);

    auto soon = std::async(std::launch::async, [port] { return test::http_call(port, "GET", "/soon"); });
    auto never = std::async(std::launch::async, [port] { return test::http_call(port, "GET", "/never"); });
    for (int i = 0; i < 1000 && started->load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(started->load(), 2);

    const auto stop = std::chrono::steady_clock::now();
    server.request_stop();
    EXPECT_EQ(::recv(kept, buf, sizeof buf, 0), 0);
    ::close(kept);
    EXPECT_EQ(page.next(), test::PageClient::kClosed);
    EXPECT_LT(std::chrono::steady_clock::now() - stop, kGrace) << "closed only once the grace was over";
    EXPECT_EQ(test::connect_loopback(port), -1) << "still accepting";

    const auto finished = soon.get();
    EXPECT_EQ(finished.status, 200);
    EXPECT_EQ(finished.body, "{\"done\":true}");
    const auto cut = never.get();
    EXPECT_EQ(cut.status, 503);
    EXPECT_EQ(cut.header("Content-Type"), "application/json");
    EXPECT_EQ(cut.body, "{\"error\":\"wendlar is closing: this was stopped before it was done\"}");
}

// The browser opener is reaped once it ends: no zombie stays behind.
TEST(GuiServer, TheBrowserOpenerIsReaped) {
    test::ScratchDir dir;
    const std::string opener = dir / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\necho \"$1\" > '" << dir / "opened"
                          << "'\n";
    ::chmod(opener.c_str(), 0755);
    test::EnvScope path{{"PATH", dir.path().string()}};
    const int pid = open_browser("http://127.0.0.1:1");
    ASSERT_GT(pid, 0);
    const std::string proc = "/proc/" + std::to_string(pid);
    for (int i = 0; i < 500 && std::filesystem::exists(proc); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(std::filesystem::exists(proc)) << "the finished opener was not reaped";
    std::ifstream opened(dir / "opened");
    std::string url;
    std::getline(opened, url);
    EXPECT_EQ(url, "http://127.0.0.1:1");
}

}  // namespace
}  // namespace wendlar::gui
