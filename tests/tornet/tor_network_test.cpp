// The Tor layer on the private network of tornet.sh: bootstrap, streams
// through the exit and to onion services (also through the obfs4 bridge), a
// stable onion address, and no tor child outliving its owner.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "net/asio_stream.hpp"
#include "support/process.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/tor_child.hpp"
#include "tor/client.hpp"
#include "tor/onion_service.hpp"
#include "tor/onion_session.hpp"

extern char** environ;

namespace wendlar {
namespace {

namespace asio = boost::asio;
using test::read_text;

// Ends the test coroutine with a failure when `cond` does not hold.
#define CO_REQUIRE(cond)                                   \
    do {                                                   \
        if (!(cond)) {                                     \
            ADD_FAILURE() << "requirement failed: " #cond; \
            co_return fail("requirement failed: " #cond);  \
        }                                                  \
    } while (0)

#define CO_TRY(var, expr)                                      \
    auto var = (expr);                                         \
    if (!var) {                                                \
        ADD_FAILURE() << #expr << ": " << var.error().chain(); \
        co_return fail(var.error().wrap(#expr));               \
    }

// Each test process gets its own data directory, and every tor child it
// starts is pointed at the private network.
class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "wendlar-tornet-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir_ = tmpl;
        test::apply_env(test::profile_env(dir_));
        ::setenv("WENDLAR_TOR_EXTRA_CONFIG", TORNET_DIR "/client.torrc", 1);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string dir_;
};
const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

struct Captured {
    std::string out, err;
    Console console() {
        return Console{[this](std::string_view t) { out += t; }, [this](std::string_view t) { err += t; }};
    }
};

// The onion connect retries after a short pause here, not after 12 s.
Pause short_pause() {
    return [](std::chrono::milliseconds) -> Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
        boost::system::error_code ignored;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    };
}

// Sends `text` one way and reads it back on the other end.
Task<Result<void>> carry(ByteStream& from, ByteStream& to, std::string_view text) {
    if (auto w = co_await from.write_all(as_bytes(text)); !w) co_return fail(w.error());
    Bytes got(text.size());
    if (auto r = co_await read_exact(to, got); !r) co_return fail(r.error());
    if (as_text(got) != text) co_return fail("the bytes changed on the way");
    co_return Result<void>{};
}

bool process_gone(int pid) {
    // A zombie nobody reaps counts as gone: it runs no more.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool wait_gone(int pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Echoes what a connection sends until it ends.
Task<void> echo(std::shared_ptr<ByteStream> stream) {
    std::array<std::uint8_t, 256> buf{};
    for (;;) {
        auto n = co_await stream->read_some(buf);
        if (!n || *n == 0) co_return;
        if (!co_await stream->write_all(ByteView(buf.data(), *n))) co_return;
    }
}

Task<void> bootstrap_into(std::optional<Result<TorClient>>& out, const char* role) {
    out.emplace(co_await bootstrapped_client(role, std::nullopt));
}

TEST(TorNetwork, StreamsThroughTheExitShareOneTorPerRole) {
    auto r = run_to_completion<int>([]() -> Task<Result<int>> {
        // An echo server on loopback, reached through the exit.
        test::LoopbackServer::Serve serve = [](std::shared_ptr<ByteStream> stream) { return echo(std::move(stream)); };
        auto echoing = co_await test::LoopbackServer::start(std::move(serve));
        const auto port = echoing.port();

        int pid = 0;
        {
            // Two clients of one role asked for at once wait for one tor.
            std::optional<Result<TorClient>> other;
            asio::co_spawn(runtime_executor(), bootstrap_into(other, "connect"), asio::detached);
            CO_TRY(first, co_await bootstrapped_client("connect", std::nullopt));
            for (int i = 0; i < 300 && !other; ++i) co_await short_pause()(std::chrono::milliseconds(0));
            CO_REQUIRE(other.has_value());
            auto& second = *other;
            CO_REQUIRE(second.has_value());
            const auto tors = test::tor_children(::getpid(), "connect");
            CO_REQUIRE(tors.size() == 1u);  // one tor child for the role
            pid = tors[0];

            CO_TRY(a, co_await first->connect("127.0.0.1", port));
            CO_TRY(b, co_await second->connect("127.0.0.1", port, StreamOptions{.isolated = true}));
            CO_TRY(ra, co_await carry(**a, **a, "through the exit"));
            CO_TRY(rb, co_await carry(**b, **b, "and again, isolated"));

            // A port nobody listens on is refused by the exit.
            auto refused = co_await first->connect("127.0.0.1", 1);
            EXPECT_FALSE(refused);

            const std::string role_dir = data_file_path("wendlar-tor-connect");
            EXPECT_EQ(mode_of(role_dir), 0700);
            EXPECT_EQ(mode_of(role_dir + "/state"), 0700);
            EXPECT_EQ(mode_of(role_dir + "/cache"), 0700);
        }
        // The last client of the role gone, its tor child is gone too.
        EXPECT_TRUE(process_gone(pid));
        co_await echoing.stop();
        co_return 0;
    });
    ASSERT_TRUE(r) << r.error().chain();
}

// The first stream of `service`, which accepts no more after it; none when
// the service stops first.
Task<std::optional<ByteStreamPtr>> first_stream(OnionService& service) {
    std::optional<ByteStreamPtr> first;
    StreamAcceptHandlers handlers;
    handlers.on_stream = [&](ByteStreamPtr stream, std::string) -> Task<void> {
        first = std::move(stream);
        service.close();
        co_return;
    };
    co_await service.accept_streams(std::move(handlers));
    co_return first;
}

// A listener ("listen" role, no bridge) and a peer that reaches it through
// `bridge` (or directly) carry bytes both ways.
Task<Result<int>> onion_round_trip(std::optional<std::string> bridge, bool relaunch) {
    Captured listener_out, connect_out;
    std::string address;
    {
        CO_TRY(listen, co_await bootstrapped_client("listen", std::nullopt));
        std::string published;
        CO_TRY(service, co_await open_onion_listener(*listen, listener_out.console(),
                                                     [&](const std::string& a) { published = a; }));
        CO_REQUIRE(service->onion_address().has_value());
        address = *service->onion_address();
        EXPECT_EQ(published, address);
        EXPECT_EQ(address.size(), 62u);
        EXPECT_NE(listener_out.out.find(onion_address_box(address)), std::string::npos);
        EXPECT_NE(listener_out.out.find("✓ READY"), std::string::npos);

        CO_TRY(peer, co_await bootstrapped_client("connect", bridge));
        CO_TRY(out, co_await connect_onion(*peer, address, connect_out.console(), short_pause()));
        auto in = co_await first_stream(*service);
        CO_REQUIRE(in.has_value());
        ByteStreamPtr accepted = std::move(*in);
        CO_TRY(there, co_await carry(**out, *accepted, "hello over the onion"));
        CO_TRY(back, co_await carry(*accepted, **out, "and back"));

        const std::string key = onion_key_path(data_file_path("wendlar-tor-listen/state"), kOnionNickname);
        EXPECT_EQ(mode_of(key), 0600);
    }
    if (relaunch) {
        // A later start of the listener keeps its address.
        CO_TRY(listen, co_await bootstrapped_client("listen", std::nullopt));
        CO_TRY(service, co_await listen->launch_onion_service(std::string(kOnionNickname)));
        EXPECT_EQ(service->onion_address(), address);
    }
    co_return 0;
}

TEST(TorNetwork, OnionServiceCarriesBytesAndKeepsItsAddress) {
    auto r = run_to_completion<int>(
        []() -> Task<Result<int>> { co_return co_await onion_round_trip(std::nullopt, true); });
    ASSERT_TRUE(r) << r.error().chain();
}

TEST(TorNetwork, OnionServiceThroughTheObfs4Bridge) {
    const std::string line = read_text(TORNET_DIR "/obfs4-bridge.line");
    ASSERT_FALSE(line.empty());
    ::setenv("WENDLAR_PT_PATH", "/usr/bin/obfs4proxy", 1);
    testing::internal::CaptureStdout();
    auto r = run_to_completion<int>([&]() -> Task<Result<int>> { co_return co_await onion_round_trip(line, false); });
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_NE(out.find("Tor: routing through an obfs4 bridge (DPI-resistant)\n"), std::string::npos);
}

TEST(TorNetwork, OnionServiceEndsWhenItsTorDies) {
    auto r = run_to_completion<int>([]() -> Task<Result<int>> {
        CO_TRY(listen, co_await bootstrapped_client("listen", std::nullopt));
        CO_TRY(service, co_await listen->launch_onion_service("ends"));
        const auto tors = test::tor_children(::getpid(), "listen");
        CO_REQUIRE(tors.size() == 1u);
        ::kill(tors[0], SIGKILL);
        // The accepting and the statuses end instead of waiting for ever.
        auto in = co_await first_stream(*service);
        EXPECT_FALSE(in.has_value());
        for (int i = 0; i < 10; ++i)
            if (!co_await service->next_status()) break;
        EXPECT_FALSE(co_await service->next_status());
        auto later = co_await listen->connect("127.0.0.1", 1);
        EXPECT_FALSE(later);
        co_return 0;
    });
    ASSERT_TRUE(r) << r.error().chain();
}

// A tor_owner child: its standard output, and the means to stop it.
struct Owner {
    pid_t pid = -1;
    int out = -1;

    // `tor_owner connect MODE [TIMEOUT_MS]` with `env` added to this
    // process's environment.
    static Owner start(const char* mode, test::EnvChanges env = {}, const char* timeout_ms = nullptr) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        std::vector<std::string> args{"connect", mode};
        if (timeout_ms != nullptr) args.emplace_back(timeout_ms);
        Owner o;
        o.pid = test::spawn_child({.program = TOR_OWNER_BIN,
                                   .args = std::move(args),
                                   .env = std::move(env),
                                   .in = test::kInheritStream,
                                   .out = fds[1],
                                   .err = test::kInheritStream,
                                   .own_group = false});
        ::close(fds[1]);
        o.out = fds[0];
        return o;
    }

    // The first line it prints that starts with "tor pid " or "error: "
    // (within the limit), or what it printed last.
    std::string line(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        std::string last;
        while (std::chrono::steady_clock::now() < until) {
            for (auto nl = all.find('\n', seen); nl != std::string::npos; nl = all.find('\n', seen)) {
                last = all.substr(seen, nl - seen);
                seen = nl + 1;
                if (last.starts_with("tor pid ") || last.starts_with("error: ")) return last;
            }
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0) break;
            all.append(buf, static_cast<std::size_t>(n));
        }
        return last;
    }
    std::string all;       // everything read so far
    std::size_t seen = 0;  // where line() goes on

    int wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(out);
        return status;
    }

    // Everything it printed, up to its end.
    std::string everything() {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0) break;
            all.append(buf, static_cast<std::size_t>(n));
        }
        return all;
    }
};

int tor_pid_of(const std::string& line) {
    constexpr std::string_view prefix = "tor pid ";
    return line.starts_with(prefix) ? std::atoi(line.c_str() + prefix.size()) : -1;
}

TEST(TorNetwork, NoTorOutlivesItsOwner) {
    // An owner that ends normally takes its tor with it.
    Owner quick = Owner::start("exit");
    const int quick_tor = tor_pid_of(quick.line());
    ASSERT_GT(quick_tor, 0);
    EXPECT_EQ(quick.wait(), 0);
    EXPECT_TRUE(process_gone(quick_tor));

    // While one owner holds the role, a second process is told who holds it.
    Owner holder = Owner::start("hold");
    const int held_tor = tor_pid_of(holder.line());
    ASSERT_GT(held_tor, 0);
    Owner second = Owner::start("exit");
    const std::string refused = second.line(std::chrono::seconds(20));
    EXPECT_NE(refused.find("is in use by another wendlar-client process (pid " + std::to_string(holder.pid) + ")"),
              std::string::npos)
        << refused;
    EXPECT_NE(second.wait(), 0);

    // Killed without a chance to clean up, the owner still takes its tor along.
    ::kill(holder.pid, SIGKILL);
    holder.wait();
    EXPECT_TRUE(wait_gone(held_tor, std::chrono::seconds(5)));
}

TEST(TorNetwork, DebugLogAndTerminalDiagnostics) {
    const std::string data = std::string(std::getenv("WENDLAR_DATA_DIR"));
    const std::string log = data + "/wendlar-tor.log";

    // With the debug log on, tor's lines (debug detail for circuits) go to
    // the file beside our own, and none of them to the terminal.
    Owner logged = Owner::start("exit", {{"WENDLAR_TOR_DEBUG_LOG", "yes"}});
    EXPECT_TRUE(tor_pid_of(logged.line()) > 0);
    const std::string logged_out = logged.everything();
    EXPECT_EQ(logged.wait(), 0);
    EXPECT_EQ(logged_out.find("[notice]"), std::string::npos);
    const std::string text = read_text(log);
    EXPECT_EQ(mode_of(log), 0600);
    const auto own = {"[wendlar] --- bootstrapped_client(role=connect) ---\n",
                      "[wendlar] NO bridge configured (will use public relays directly)\n",
                      "[wendlar] starting bootstrap (timeout 180s)…\n", "[wendlar] bootstrap OK ✓"};
    std::size_t at = 0;
    for (const char* line : own) {
        at = text.find(line, at);
        EXPECT_NE(at, std::string::npos) << line;
    }
    EXPECT_NE(text.find("[debug] {CIRC}"), std::string::npos);
    EXPECT_EQ(text.find("\x1b["), std::string::npos);

    // The deadline passing is logged after the start of the bootstrap.
    std::ofstream(data + "/nowhere.torrc")
        << "TestingTorNetwork 1\nDirAuthority a orport=1 v3ident=0000000000000000000000000000000000000000 "
           "127.0.0.1:1 0000000000000000000000000000000000000000\n";
    Owner late = Owner::start(
        "exit", {{"WENDLAR_TOR_DEBUG_LOG", "1"}, {"WENDLAR_TOR_EXTRA_CONFIG", data + "/nowhere.torrc"}}, "800");
    EXPECT_EQ(late.line(), "error: " + bootstrap_timeout_error().message);
    late.wait();
    const std::string after = read_text(log);
    const auto start = after.rfind("[wendlar] starting bootstrap (timeout 180s)…");
    EXPECT_NE(start, std::string::npos);
    EXPECT_NE(after.find("[wendlar] BOOTSTRAP TIMED OUT after 180s", start), std::string::npos);

    // Without it, the filter of WENDLAR_LOG picks tor's lines for the
    // terminal, coloured unless NO_COLOR is set.
    for (const bool colour : {true, false}) {
        test::EnvChanges env = {{"WENDLAR_LOG", "notice"}, {"NO_COLOR", colour ? "" : "1"}};
        Owner shown = Owner::start("exit", env);
        EXPECT_TRUE(tor_pid_of(shown.line()) > 0);
        const std::string out = shown.everything();
        shown.wait();
        EXPECT_NE(out.find("Bootstrapped 100%"), std::string::npos) << out;
        EXPECT_EQ(out.find("\x1b[1;32m[notice]\x1b[0m") != std::string::npos, colour) << out;
    }
}

}  // namespace
}  // namespace wendlar
