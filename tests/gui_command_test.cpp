// The `gui` command as a user starts it: the banner and the browser, the
// second start that hands over to the running instance, bind failures, a
// machine without a browser opener, and its end at a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "support/gui_sign_in.hpp"
#include "support/live_process.hpp"
#include "support/process.hpp"

namespace wendlar::test {
namespace {

// Another program on a loopback port: it takes connections and, when asked
// to, answers every request with a made-up proof of the interface's key.
class Squatter {
public:
    Squatter(int port, bool answers) : listener_(static_cast<std::uint16_t>(port), 4) {
        if (answers)
            answering_ = std::thread([this] {
                const std::string body = "{\"proof\":\"" + std::string(64, '0') + "\"}";
                const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                for (int c; (c = listener_.accept()) >= 0;) {
                    char buf[4096];
                    (void)::recv(c, buf, sizeof buf, 0);
                    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                    ::close(c);
                }
            });
    }
    ~Squatter() {
        listener_.shut_down();
        if (answering_.joinable()) answering_.join();
    }

private:
    LoopbackListener listener_;
    std::thread answering_;
};

// A GET from 127.0.0.1, with the interface's cookie once signed in, the
// reply read to its end; empty when nothing answers.
std::string http_get(int port, const std::string& path) {
    const auto cookie = cookie_for(static_cast<std::uint16_t>(port));
    return raw_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  (cookie ? "\r\nCookie: " + *cookie : "") + "\r\nConnection: close\r\n\r\n");
}

// A directory for PATH whose "xdg-open" notes each URL it is given.
std::string fake_opener(const TempDir& dir) {
    const std::string bin = dir / "bin";
    std::filesystem::create_directories(bin);
    const std::string script = bin + "/xdg-open";
    // It also notes how many sockets it was handed.
    std::ofstream(script) << "#!/bin/sh\n/bin/ls -l /proc/$$/fd | /bin/grep -c socket: > '" << dir / "sockets"
                          << "'\n"
                          << "echo \"$*\" >> '" << dir / "opened"
                          << "'\n";
    ::chmod(script.c_str(), 0755);
    return bin;
}

std::string opened_urls(const TempDir& dir) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(dir / "opened");
        std::stringstream s;
        s << in.rdbuf();
        if (!s.str().empty()) return s.str();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return {};
}

RunOptions gui_options(const TempDir& dir, std::vector<std::string> args, const std::string& path) {
    RunOptions o;
    o.args = std::move(args);
    o.env = isolated_env(dir);
    o.env["PATH"] = path;
    o.env["WENDLAR_TOR_BRIDGE"] = std::nullopt;
    o.env["WENDLAR_COVER_TRAFFIC"] = std::nullopt;
    o.cwd = dir.path();
    o.timeout = std::chrono::seconds(20);
    return o;
}

TEST(GuiCommand, ServesOpensTheBrowserAndHandsASecondStartOver) {
    TempDir dir;
    const std::string path = fake_opener(dir);
    const int port = free_port();
    const std::string bind = "127.0.0.1:" + std::to_string(port);
    const std::string url = "http://" + bind;

    const std::string page = sign_in_page_file(dir / "data", "default", port);

    LiveProcess first = start_client(gui_options(dir, {"gui", bind}, path));
    ASSERT_TRUE(first.wait_out("(close this window to quit)\n\n")) << first.out() << first.err();
    EXPECT_EQ(first.out(), "\n  wendlar GUI ready — opening your browser:\n      " + url +
                               "\n  (if no browser opens, open this file in one: " + page +
                               ")\n  (close this window to quit)\n\n");
    EXPECT_EQ(opened_urls(dir), page + "\n");
    std::ifstream sockets(dir / "sockets");
    std::string count;
    std::getline(sockets, count);
    EXPECT_EQ(count, "0");  // the opener holds no socket of ours
    ASSERT_NE(sign_in(port, interface_key_file(dir / "data", "default", port)), "");
    EXPECT_NE(http_get(port, "/api/config").find("\"version\":\"0.1.48\""), std::string::npos);

    std::filesystem::remove(dir / "opened");
    const RunResult second = run_client(gui_options(dir, {"gui", bind}, path));
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "wendlar is already running — opening it: " + url + "\n");
    EXPECT_EQ(opened_urls(dir), page + "\n");
    // The first instance goes on serving.
    EXPECT_NE(http_get(port, "/api/tor-status").find("\"state\":\"idle\""), std::string::npos);
    first.kill();
}

// What answers on the address is this profile's interface only when it
// proves that it holds the key: a program that answers anything, one that
// answers nothing and another profile's interface are named, and the
// browser is not handed to them. The profile's own key file is there, left
// by an earlier run that ended without a word.
TEST(GuiCommand, AnAddressHeldByAnotherProgramIsNamedAndNotOpened) {
    TempDir dir;
    const std::string path = fake_opener(dir);
    const int port = free_port();
    const std::string bind = "127.0.0.1:" + std::to_string(port);
    // The interfaces that hold the address open no browser of their own.
    const std::string no_opener = dir / "no-opener";
    std::filesystem::create_directories(no_opener);
    {
        LiveProcess earlier = start_client(gui_options(dir, {"gui", bind}, no_opener));
        ASSERT_TRUE(earlier.wait_out("(close this window to quit)")) << earlier.err();
        earlier.kill();
    }
    ASSERT_TRUE(std::filesystem::exists(interface_key_file(dir / "data", "default", port)));

    const auto refused = [&](const char* holder) {
        const RunResult r = run_client(gui_options(dir, {"gui", bind}, path));
        EXPECT_EQ(r.status, 1) << holder;
        EXPECT_EQ(r.out, "") << holder;
        EXPECT_EQ(r.err, "error: the address " + bind + " is held by another program\n") << holder;
        EXPECT_FALSE(std::filesystem::exists(dir / "opened")) << holder;
    };
    {
        const Squatter answering(port, true);
        refused("a program that answers anything");
    }
    {
        const Squatter silent(port, false);
        refused("a program that answers nothing");
    }
    RunOptions other = gui_options(dir, {"gui", bind}, no_opener);
    other.env["WENDLAR_PROFILE"] = "other";
    LiveProcess other_profile = start_client(other);
    ASSERT_TRUE(other_profile.wait_out("(close this window to quit)")) << other_profile.err();
    refused("another profile's interface");
    other_profile.kill();
}

// Each start draws a key of its own, kept where only this user reads it: a
// browser signed in to the last run must sign in again.
TEST(GuiCommand, ARestartMakesTheLastRunsCookieUseless) {
    TempDir dir;
    const int port = free_port();
    const std::string bind = "127.0.0.1:" + std::to_string(port);
    const std::string key_file = interface_key_file(dir / "data", "default", port);
    std::string last;
    {
        LiveProcess first = start_client(gui_options(dir, {"gui", bind}, fake_opener(dir)));
        ASSERT_TRUE(first.wait_out("(close this window to quit)")) << first.err();
        last = sign_in(port, key_file);
        ASSERT_NE(last, "");
        first.kill();
    }
    LiveProcess again = start_client(gui_options(dir, {"gui", bind}, fake_opener(dir)));
    ASSERT_TRUE(again.wait_out("(close this window to quit)")) << again.err();
    remember_cookie(static_cast<std::uint16_t>(port), last);
    EXPECT_TRUE(http_get(port, "/api/whoami").starts_with("HTTP/1.1 401 ")) << http_get(port, "/api/whoami");
    const std::string fresh = sign_in(port, key_file);
    EXPECT_NE(fresh, last);
    EXPECT_TRUE(http_get(port, "/api/whoami").starts_with("HTTP/1.1 200 "));
    for (const std::string& file : {key_file, sign_in_page_file(dir / "data", "default", port)}) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    again.kill();
}

TEST(GuiCommand, OtherBindFailuresEndWithStatusOneAndNoBanner) {
    TempDir dir;
    for (const char* bind : {"192.0.2.1:8090", "no-port-here", "127.0.0.1:99999"}) {
        const RunResult r = run_client(gui_options(dir, {"gui", bind}, fake_opener(dir)));
        EXPECT_EQ(r.status, 1) << bind;
        EXPECT_EQ(r.out, "") << bind;
        EXPECT_TRUE(r.err.starts_with("error: ")) << bind << ": " << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "opened"));
}

// An address the network can reach is refused before anything is bound:
// the interface serves the contact book and takes changes.
TEST(GuiCommand, RefusesAnAddressOtherThanLoopback) {
    TempDir dir;
    const std::string port = std::to_string(free_port());
    for (const std::string& bind : {"0.0.0.0:" + port, "[::]:" + port}) {
        const RunResult r = run_client(gui_options(dir, {"gui", bind}, fake_opener(dir)));
        EXPECT_EQ(r.status, 1) << bind;
        EXPECT_EQ(r.out, "") << bind;
        EXPECT_EQ(r.err, "error: refusing to serve the browser interface on " + bind +
                             ": it may listen on a loopback address only (one of 127.0.0.0/8, [::1], or a name such "
                             "as localhost that resolves to one), never on one the network can reach\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "opened"));
    EXPECT_EQ(http_get(std::stoi(port), "/api/whoami"), "");
}

TEST(GuiCommand, StartsWithoutABrowserOpener) {
    TempDir dir;
    const std::string empty = dir / "empty-bin";
    std::filesystem::create_directories(empty);
    const int port = free_port();
    LiveProcess gui = start_client(gui_options(dir, {"gui", "127.0.0.1:" + std::to_string(port)}, empty));
    ASSERT_TRUE(gui.wait_out("(close this window to quit)")) << gui.err();
    ASSERT_NE(sign_in(port, interface_key_file(dir / "data", "default", port)), "");
    EXPECT_TRUE(http_get(port, "/api/whoami").starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(gui.wait_exit(std::chrono::milliseconds(200)), -1);  // still serving
    gui.kill();
}

// With a bridge configured the relay circuit is primed in the background,
// and the page hears "connecting" before any relay request is made.
TEST(GuiCommand, WithABridgeTheTorStatusStartsAtConnecting) {
    TempDir dir;
    const int port = free_port();
    RunOptions o = gui_options(dir, {"gui", "127.0.0.1:" + std::to_string(port)}, fake_opener(dir));
    o.env["WENDLAR_TOR_BRIDGE"] = "obfs4 192.0.2.7:443 0123456789ABCDEF0123456789ABCDEF01234567 cert=x iat-mode=0";
    LiveProcess gui = start_client(o);
    ASSERT_TRUE(gui.wait_out("(close this window to quit)")) << gui.err();
    ASSERT_NE(sign_in(port, interface_key_file(dir / "data", "default", port)), "");
    const std::string reply = http_get(port, "/api/tor-status");
    EXPECT_NE(reply.find("{\"state\":\"connecting\",\"msg\":\"Connecting privately over Tor…\"}"), std::string::npos)
        << reply;
    gui.kill();
}

// SIGTERM while a poll waits for the relay: the interface takes no further
// connection, the poll still gets its whole answer once the relay gives
// one (here: the relay goes away), and then the program ends by the signal.
TEST(GuiCommand, ASigtermLetsThePollUnderWayAnswerAndThenEnds) {
    TempDir dir;
    // Bob met Alice live, so a poll of his reads her mailbox at the relay.
    const auto as = [&](const std::string& profile, std::vector<std::string> args) {
        RunOptions o = gui_options(dir, std::move(args), fake_opener(dir));
        o.env["WENDLAR_PROFILE"] = profile;
        o.env["WENDLAR_RELAY_POW"] = "0";
        return o;
    };
    const std::string bob_address = "127.0.0.1:" + std::to_string(free_port());
    {
        LiveProcess listen = start_client(as("bob", {"listen", bob_address}));
        ASSERT_TRUE(listen.wait_out("waiting for peers...\n")) << listen.err();
        const RunResult met = run_client(as("alice", {"connect", bob_address, "hello live"}));
        ASSERT_EQ(met.status, 0) << met.err;
        ASSERT_TRUE(listen.wait_out("peer> hello live\n")) << listen.err();
    }

    // A relay that takes the poll's connection and says nothing.
    std::optional<LoopbackListener> relay(std::in_place);
    auto relay_side = std::async(std::launch::async, [&relay] { return relay->accept(); });
    const int port = free_port();
    RunOptions o = as("bob", {"gui", "127.0.0.1:" + std::to_string(port)});
    o.env["WENDLAR_RELAY"] = "127.0.0.1:" + std::to_string(relay->port());
    LiveProcess gui = start_client(o);
    ASSERT_TRUE(gui.wait_out("(close this window to quit)")) << gui.err();
    const std::string cookie = sign_in(port, interface_key_file(dir / "data", "bob", port));
    ASSERT_NE(cookie, "");
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string poll = "POST /api/offline/poll HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                             "\r\nCookie: " + cookie + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    auto poll_reply = std::async(std::launch::async, [port, poll] { return raw_exchange(port, poll); });
    if (relay_side.wait_for(std::chrono::seconds(20)) != std::future_status::ready) relay->shut_down();
    const int held = relay_side.get();
    ASSERT_GE(held, 0) << "the poll never reached the relay";

    ASSERT_EQ(::kill(gui.pid(), SIGTERM), 0);
    bool refused = false;
    for (int i = 0; i < 1000 && !refused; ++i) {
        const int fd = connect_loopback(static_cast<std::uint16_t>(port));
        refused = fd < 0;
        if (fd >= 0) ::close(fd);
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(refused) << "still taking connections after SIGTERM";
    EXPECT_EQ(gui.wait_exit(std::chrono::milliseconds(0)), -1) << "ended before the poll was answered";

    relay.reset();
    ::close(held);
    const std::string reply = poll_reply.get();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
    EXPECT_NE(reply.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\n\r\n{\"error\":\""), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("\"}")) << reply;
    EXPECT_EQ(gui.wait_exit(), 128 + SIGTERM) << gui.err();
}

}  // namespace
}  // namespace wendlar::test
