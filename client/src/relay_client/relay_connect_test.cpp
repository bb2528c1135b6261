// Which way a relay request goes: the Tor paths through a scripted Tor
// network (attempts, pauses, the shared client, the status), direct TCP, and
// the fallback relay.
#include "relay_client/relay_connect.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "net/tcp.hpp"
#include "testsupport/relay_tor.hpp"
#include "testsupport/scopes.hpp"
#include "testsupport/stream_pair.hpp"

namespace wendlar {
namespace {

using test::EnvScope;
using namespace std::chrono_literals;

// A Tor network that records every stream attempt and opens those `accept`
// lets through.
struct ScriptedTor final : RelayTorNetwork, std::enable_shared_from_this<ScriptedTor> {
    struct Client final : RelayTorClient {
        explicit Client(std::shared_ptr<ScriptedTor> t) : tor(std::move(t)) {}
        std::shared_ptr<ScriptedTor> tor;
        Task<Result<ByteStreamPtr>> open_stream(std::string host, std::uint16_t port,
                                                std::optional<IsolationKey>) override {
            const std::string where = host + ":" + std::to_string(port);
            {
                // The attempt goes on record before `accept` decides, so refused ones count too.
                // The lock covers just the push and is gone before `accept` runs or the coroutine
                // returns.
                std::lock_guard g(tor->m);
                tor->attempts.push_back(where);
            }
            if (!tor->accept(where)) co_return fail("refused by the scripted network");
            auto pair = test::local_stream_pair();
            if (!pair) co_return fail(std::move(pair.error()));
            co_return std::move(pair->first);
        }
    };

    Task<Result<std::shared_ptr<RelayTorClient>>> bootstrap() override {
        // Counted before the failure check, so a failed bootstrap shows in the count as well.
        // shared_from_this() below needs the network to be owned by a shared_ptr, as the fixture's
        // is.
        ++bootstraps;
        if (bootstrap_fails) co_return fail("network down");
        co_return std::shared_ptr<RelayTorClient>(std::make_shared<Client>(shared_from_this()));
    }

    std::vector<std::string> taken() {
        std::lock_guard g(m);
        // Taking the list also empties it: each call gives the attempts since the call before, so
        // one test can check several connects in turn.
        return std::exchange(attempts, {});
    }

    std::mutex m;
    std::function<bool(const std::string&)> accept = [](const std::string&) { return true; };
    std::vector<std::string> attempts;
    int bootstraps = 0;
    bool bootstrap_fails = false;
};

class RelayConnect : public ::testing::Test {
protected:
    // The error text, or "ok". The stream goes with the runtime it belongs to.
    static Task<Result<void>> connect_and_drop(std::string relay, bool with_fallback) {
        Result<ByteStreamPtr> r = fail("not tried");
        if (with_fallback)
            r = co_await relay_connect_with_fallback(relay, std::nullopt);
        else
            r = co_await relay_connect(relay, std::nullopt);
        if (!r) co_return fail(std::move(r.error()));
        co_return Result<void>{};
    }
    std::string connect(const std::string& relay, bool with_fallback = false) {
        // `relay` is captured by reference but passed by value, so the coroutine owns its copy of
        // the address for as long as it runs.
        auto r = run_to_completion<void>([&]() { return connect_and_drop(relay, with_fallback); });
        return r ? "ok" : r.error().chain();
    }

    std::shared_ptr<ScriptedTor> tor = std::make_shared<ScriptedTor>();
    // Declared after `tor`, because members are initialized in order and this one takes `tor`; it
    // is also destroyed first. The pauses of 1 ms keep tests with many refused tries short.
    test::RelayTorScope scripted{tor, RelayConnectPauses{1ms, 1ms}};
    using Attempts = std::vector<std::string>;
    static Attempts times(int n, const std::string& where) { return Attempts(static_cast<std::size_t>(n), where); }
};

TEST_F(RelayConnect, ClearnetOverTorServesOnlyTheConfiguredRelay) {
    EnvScope env{{"WENDLAR_RELAY", "conf.onion"},
                 {"WENDLAR_RELAY_TCP", " 'clear.example:8080' "},
                 {"WENDLAR_RELAY2", std::nullopt}};
    // Refuses the clearnet address on every try and accepts the onion service on its first, which
    // gives the list wanted below: RELAY_CONNECT_TRIES entries, then one. That list also shows the
    // blanks and quotes around the variable's value being stripped.
    tor->accept = [](const std::string& where) { return where.ends_with(".onion:9911"); };

    EXPECT_EQ(connect("conf.onion"), "ok");
    Attempts want = times(RELAY_CONNECT_TRIES, "clear.example:8080");
    want.push_back("conf.onion:9911");
    EXPECT_EQ(tor->taken(), want) << "clearnet first, then the onion service";

    // WENDLAR_RELAY_TCP is still set here, but it belongs to conf.onion: for another relay no
    // attempt at clear.example may show up.
    EXPECT_EQ(connect("other.onion"), "ok");
    EXPECT_EQ(tor->taken(), Attempts{"other.onion:9911"}) << "a relay named by the caller is reached only itself";
}

TEST_F(RelayConnect, PathFollowsTheAddress) {
    EnvScope env{{"WENDLAR_RELAY_TCP", std::nullopt}, {"WENDLAR_ALLOW_DIRECT_TCP", std::nullopt}};
    // An address without a port gets 9911 on the Tor paths; one with a port, such as the :80
    // below, keeps it.
    EXPECT_EQ(connect("x.onion"), "ok");
    EXPECT_EQ(tor->taken(), Attempts{"x.onion:9911"});
    EXPECT_EQ(connect("Upper.ONION:80"), "ok");
    EXPECT_EQ(tor->taken(), Attempts{"Upper.ONION:80"}) << "not an onion address: through an exit";
    EXPECT_EQ(connect("relay.example.org"), "ok");
    EXPECT_EQ(tor->taken(), Attempts{"relay.example.org:9911"});
    EXPECT_EQ(relay_status(), RelayStatus::Ready);

    // Loopback, or any host by opt-in: plain TCP, no Tor, status untouched
    // (port 1 on loopback refuses at once).
    set_relay_status(RelayStatus::Idle);
    EXPECT_EQ(connect("127.0.0.1:1"), "Connection refused (os error 111)");
    // Direct TCP adds no default port: where a Tor path would go to 9911, a bare host is an error
    // that names the form it needs.
    EXPECT_EQ(connect("localhost"),
              "invalid socket address 'localhost': it needs a port (host:port, such as 127.0.0.1:9000 or [::1]:9000)");
    {
        EnvScope opt_in{{"WENDLAR_ALLOW_DIRECT_TCP", " Yes "}};
        EXPECT_EQ(connect("0.0.0.0:1"), "Connection refused (os error 111)");
    }
    EXPECT_TRUE(tor->taken().empty());
    EXPECT_EQ(relay_status(), RelayStatus::Idle);
}

TEST_F(RelayConnect, FourTriesOneBootstrapAndABootstrapFailureIsNotKept) {
    EnvScope env{{"WENDLAR_RELAY_TCP", std::nullopt}};
    tor->bootstrap_fails = true;
    // The error comes back before a stream is tried: the list taken further down holds only the
    // four attempts of the next connect.
    EXPECT_EQ(connect("x.onion"), "Tor bootstrap failed: network down");
    tor->bootstrap_fails = false;
    tor->accept = [](const std::string&) { return false; };
    EXPECT_EQ(connect("x.onion"),
              "couldn't reach the relay over Tor (onion) after 4 tries (refused by the scripted network)");
    EXPECT_EQ(tor->taken(), times(4, "x.onion:9911"));
    EXPECT_EQ(connect("x.example:1"),
              "couldn't reach the relay over Tor (tor-exit) after 4 tries (refused by the scripted network)");
    // Three connects, two bootstraps: the first failed and was not repeated within its connect,
    // the second succeeded, and the x.example connect reused its client.
    EXPECT_EQ(tor->bootstraps, 2) << "bootstrapped again after the failure, then kept";
}

TEST_F(RelayConnect, FallbackOnlyForTheConfiguredRelayAndOnlyToAnotherOne) {
    EnvScope env{{"WENDLAR_RELAY", "a.onion"}, {"WENDLAR_RELAY2", "b.onion"}, {"WENDLAR_RELAY_TCP", std::nullopt}};
    tor->accept = [](const std::string& where) { return where == "b.onion:9911"; };
    EXPECT_EQ(connect("a.onion", true), "ok");
    Attempts want = times(4, "a.onion:9911");
    want.push_back("b.onion:9911");
    EXPECT_EQ(tor->taken(), want);

    // b.onion would accept here, so the failure shows that a relay other than the configured one
    // gets no fallback.
    EXPECT_NE(connect("c.onion", true), "ok");
    EXPECT_EQ(tor->taken(), times(4, "c.onion:9911"));

    tor->accept = [](const std::string&) { return false; };
    const std::string each =
        "couldn't reach the relay over Tor (onion) after 4 tries (refused by the scripted network)";
    EXPECT_EQ(connect("a.onion", true), "primary relay: " + each + "; relay2 fallback: " + each);
    // Drops the attempts of the connect above, so that the last check counts only its own.
    tor->taken();
    // With both variables naming the same relay there is no second round: four attempts instead of
    // eight, and the plain error without the "primary relay:" prefix.
    EnvScope same{{"WENDLAR_RELAY2", "a.onion"}};
    EXPECT_EQ(connect("a.onion", true), each);
    EXPECT_EQ(tor->taken(), times(4, "a.onion:9911"));
}

TEST_F(RelayConnect, PrimingEndsReadyOrAfterFourRoundsInError) {
    EnvScope env{{"WENDLAR_RELAY", "a.onion"}, {"WENDLAR_RELAY2", "b.onion"}, {"WENDLAR_RELAY_TCP", std::nullopt}};
    // The wrapper's result says only that priming ran to its end, which it does after failing too;
    // the outcome is read from relay_status().
    auto prime = [] {
        return run_to_completion<void>([]() -> Task<Result<void>> {
            co_await prime_relay_task();
            co_return Result<void>{};
        });
    };
    tor->accept = [](const std::string&) { return false; };
    ASSERT_TRUE(prime());
    EXPECT_EQ(relay_status(), RelayStatus::Error);
    EXPECT_EQ(tor->taken(), times(4 * 4, "a.onion:9911")) << "four rounds, no fallback";
    tor->accept = [](const std::string&) { return true; };
    // Priming again on the same network must replace the Error left by the first run.
    ASSERT_TRUE(prime());
    EXPECT_EQ(relay_status(), RelayStatus::Ready);
}

}  // namespace
}  // namespace wendlar
