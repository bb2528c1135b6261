// Dialling by identity over the private network: two profiles that met once
// over direct TCP; the listener's onion service publishes its address
// through a relay on loopback as soon as it is up, and `dial` finds it there
// and reaches the listener over Tor, as the contact it dialled.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/live_process.hpp"
#include "support/process.hpp"

namespace wendlar::test {
namespace {

using ::testing::HasSubstr;

constexpr auto kTorReady = std::chrono::seconds(90);

std::string slurp(const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
}

RunOptions as(const TempDir& dir, const std::string& profile, std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = isolated_env(dir);
    o.env["WENDLAR_PROFILE"] = profile;
    o.env["WENDLAR_TOR_EXTRA_CONFIG"] = TORNET_DIR "/client.torrc";
    o.env["WENDLAR_RELAY_POW"] = "0";
    o.cwd = dir.path();
    return o;
}

TEST(TorDial, TheListenerPublishesItselfAndDialReachesItOverTor) {
    TempDir dir;
    const std::string relay = "127.0.0.1:" + std::to_string(free_port());
    LiveProcess relay_process = start_client(as(dir, "relay", {"relay", relay}));
    ASSERT_TRUE(relay_process.wait_out("msg(s) restored\n")) << relay_process.err();

    // Met once: bob knows alice by the address he reached her at.
    const std::string met_at = "127.0.0.1:" + std::to_string(free_port());
    {
        LiveProcess listener = start_client(as(dir, "alice", {"listen", met_at}));
        ASSERT_TRUE(listener.wait_out("listening on " + met_at)) << listener.err();
        LiveProcess connector = start_client(as(dir, "bob", {"connect", met_at}));
        ASSERT_TRUE(connector.wait_out("--- chat ready:")) << connector.out() << connector.err();
        ASSERT_TRUE(listener.wait_out("--- chat ready:")) << listener.out();
        connector.close_stdin();
        ASSERT_EQ(connector.wait_exit(), 0) << connector.err();
    }

    RunOptions listen = as(dir, "alice", {"tor-listen"});
    listen.env["WENDLAR_RELAY"] = relay;
    listen.env["WENDLAR_TOR_DEBUG_LOG"] = "1";
    LiveProcess listener = start_client(listen);
    ASSERT_TRUE(listener.wait_out("✓ READY — onion service is reachable.", 1, kTorReady))
        << listener.out() << listener.err();
    const std::string onion = line_after(listener.out(),
                                         "your onion address (give this to your peer out-of-band) ─┐\n    ");
    ASSERT_EQ(onion.size(), 62u) << listener.out();
    const std::string log = dir / "data/wendlar-tor.log";
    const std::string published = "[wendlar] directory: auto-published address to 1 contact(s)\n";
    for (int i = 0; i < 500 && slurp(log).find(published) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_THAT(slurp(log), HasSubstr(published));

    LiveProcess dialer = start_client(as(dir, "bob", {"dial", relay, met_at}));
    ASSERT_TRUE(dialer.wait_out("--- chat ready:", 1, kTorReady)) << dialer.out() << dialer.err();
    EXPECT_TRUE(dialer.out().starts_with("dialing '" + met_at + "' by identity over Tor → " + onion + "\n"))
        << dialer.out();
    // Whoever answered is checked against the dialled contact's pin: it is
    // that contact, and no new one is made for the onion address.
    EXPECT_THAT(dialer.out(),
                HasSubstr("✓ known contact '" + met_at + "' — identity matches the pin (not yet verified)\n"));
    EXPECT_THAT(dialer.out(), ::testing::Not(HasSubstr("📌")));
    ASSERT_TRUE(listener.wait_out("--- chat ready:", 1, std::chrono::seconds(20))) << listener.out();
    dialer.send("hello by identity\n");
    EXPECT_TRUE(listener.wait_out("peer> hello by identity\n")) << listener.out();
    dialer.close_stdin();
    EXPECT_EQ(dialer.wait_exit(std::chrono::seconds(20)), 0) << dialer.err();
    EXPECT_THAT(run_client(as(dir, "bob", {"history", met_at})).out, HasSubstr("hello by identity"));
    EXPECT_THAT(run_client(as(dir, "bob", {"contacts"})).out, ::testing::Not(HasSubstr(onion)));

    // A record that points at someone else's onion service: whoever answers
    // there is the dialled contact's changed key, and since bob verified
    // alice, nothing he types goes out.
    listener.kill();
    TempDir other;
    RunOptions stranger_listen = as(other, "carol", {"tor-listen"});
    LiveProcess stranger = start_client(stranger_listen);
    ASSERT_TRUE(stranger.wait_out("✓ READY — onion service is reachable.", 1, kTorReady)) << stranger.err();
    const std::string elsewhere = line_after(stranger.out(),
                                             "your onion address (give this to your peer out-of-band) ─┐\n    ");
    ASSERT_EQ(run_client(as(dir, "alice", {"dir-publish", relay, elsewhere})).status, 0);
    ASSERT_EQ(run_client(as(dir, "bob", {"verify", met_at})).status, 0);
    LiveProcess misled = start_client(as(dir, "bob", {"dial", relay, met_at}));
    ASSERT_TRUE(misled.wait_out("--- chat ready:", 1, kTorReady)) << misled.out() << misled.err();
    EXPECT_THAT(misled.out(),
                HasSubstr("⚠️  WARNING: identity for '" + met_at + "' has CHANGED since you pinned it!\n"));
    EXPECT_THAT(misled.out(), HasSubstr("HIGH RISK"));
    EXPECT_THAT(misled.out(), ::testing::Not(HasSubstr("📌")));
    ASSERT_TRUE(stranger.wait_out("--- chat ready:", 1, std::chrono::seconds(20))) << stranger.out();
    misled.send("for alice only\n");
    misled.close_stdin();
    EXPECT_EQ(misled.wait_exit(std::chrono::seconds(20)), 0) << misled.err();
    EXPECT_THAT(stranger.out(), ::testing::Not(HasSubstr("for alice only")));
    const std::string book = run_client(as(dir, "bob", {"contacts"})).out;
    EXPECT_THAT(book, HasSubstr("  " + met_at + "  ->  "));
    EXPECT_THAT(book, HasSubstr("[✓ verified]"));
    EXPECT_THAT(book, ::testing::Not(HasSubstr(elsewhere)));
}

}  // namespace
}  // namespace wendlar::test
