// Two real processes chatting over an onion service of the private network:
// `tor-listen` in one profile, `tor-connect` from another (also through the
// obfs4 bridge); the listener's address stays the same from run to run, and
// no tor outlives its program, also when the program is killed.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/live_process.hpp"
#include "support/process.hpp"

namespace wendlar::test {
namespace {

using ::testing::HasSubstr;

constexpr auto kTorReady = std::chrono::seconds(90);
constexpr std::string_view kListenerReady = "✓ READY — onion service is reachable. Your peer can connect NOW.\n";
constexpr std::string_view kChatReady = "--- chat ready:";
constexpr std::string_view kOverTor = "post-quantum session established ✓ (X25519 + ML-KEM-768 — over Tor)\n";
constexpr std::string_view kNextPeer = "\n--- waiting for the next peer on the same .onion (Ctrl-C to stop) ---\n";

// One data directory, shared by the profiles of a test, on the private network.
RunOptions tor_options(const TempDir& dir, const std::string& profile, std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = isolated_env(dir);
    o.env["WENDLAR_PROFILE"] = profile;
    o.env["WENDLAR_TOR_EXTRA_CONFIG"] = TORNET_DIR "/client.torrc";
    o.cwd = dir.path();
    return o;
}

// The onion address in the listener's box.
std::string shown_address(const std::string& out) {
    return line_after(out, "your onion address (give this to your peer out-of-band) ─┐\n    ");
}

// Ended (a zombie nobody reaps counts: it runs no more) within the limit.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(") ");
        if (stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0)) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A listener up to its READY lines; its address.
std::string wait_until_ready(LiveProcess& listener) {
    EXPECT_TRUE(listener.wait_out(kListenerReady, 1, kTorReady)) << listener.out() << listener.err();
    const std::string address = shown_address(listener.out());
    EXPECT_EQ(address.size(), 62u) << listener.out();
    return address;
}

// `connector` (started with the message "hello") and `listener` chat both
// ways; then the connector's input ends, it ends with status 0 and takes
// its tor along, and the listener waits for the next peer.
void chat_and_hang_up(LiveProcess& listener, LiveProcess& connector, const std::string& address) {
    ASSERT_TRUE(connector.wait_out(kChatReady, 1, kTorReady)) << connector.out() << connector.err();
    ASSERT_TRUE(listener.wait_out("peer> hello\n")) << listener.out() << listener.err();
    const pid_t connector_tor = child_named(connector.pid(), "tor");
    EXPECT_GT(connector_tor, 0);

    EXPECT_THAT(connector.out(), HasSubstr("connected to peer's onion service\n" + std::string(kOverTor)));
    EXPECT_THAT(listener.out(), HasSubstr("peer connected over the onion service\n" + std::string(kOverTor)));
    const std::string safety = "safety check (compare with your peer out-of-band): ";
    EXPECT_EQ(line_after(connector.out(), safety), line_after(listener.out(), safety));
    EXPECT_EQ(line_after(connector.out(), "peer identity: "), line_after(listener.out(), "your identity: "));
    const std::string connector_fp = line_after(connector.out(), "your identity: ");
    EXPECT_THAT(connector.out(), HasSubstr("📌 new contact '" + address + "' pinned"));
    EXPECT_THAT(listener.out(), HasSubstr("📌 new contact '" + connector_fp + "' pinned"));
    EXPECT_LT(connector.out().find("you> hello\n"), connector.out().find(kChatReady));

    listener.send("hi back\n");
    EXPECT_TRUE(connector.wait_out("peer> hi back\n")) << connector.out();
    connector.send("and once more\n");
    EXPECT_TRUE(listener.wait_out("peer> and once more\n")) << listener.out();

    connector.close_stdin();
    EXPECT_EQ(connector.wait_exit(std::chrono::seconds(20)), 0) << connector.err();
    if (connector_tor > 0) {
        EXPECT_TRUE(gone_within(connector_tor, std::chrono::seconds(5)));
    }
    // The end reaches the listener at once, not when the circuit gives up.
    EXPECT_TRUE(listener.wait_out("\n[peer disconnected]\n" + std::string(kNextPeer), 1, std::chrono::seconds(5)))
        << listener.out();
}

TEST(TorChat, ListenAndConnectChatKeepTheAddressAndLeaveNoTor) {
    TempDir dir;
    std::string address;
    {
        LiveProcess listener = start_client(tor_options(dir, "alice", {"tor-listen"}));
        address = wait_until_ready(listener);
        ASSERT_FALSE(address.empty());
        const pid_t listener_tor = child_named(listener.pid(), "tor");
        ASSERT_GT(listener_tor, 0);

        LiveProcess connector = start_client(tor_options(dir, "bob", {"tor-connect", address, "hello"}));
        chat_and_hang_up(listener, connector, address);

        // Killed outright, the listener still takes its tor along.
        ::kill(listener.pid(), SIGKILL);
        EXPECT_EQ(listener.wait_exit(), 128 + SIGKILL);
        EXPECT_TRUE(gone_within(listener_tor, std::chrono::seconds(5)));
    }
    // Its next run shows the same address.
    LiveProcess again = start_client(tor_options(dir, "alice", {"tor-listen"}));
    EXPECT_EQ(wait_until_ready(again), address);
}

TEST(TorChat, ConnectThroughTheObfs4Bridge) {
    const std::string bridge = read_text(TORNET_DIR "/obfs4-bridge.line");
    ASSERT_FALSE(bridge.empty());
    TempDir dir;
    LiveProcess listener = start_client(tor_options(dir, "alice", {"tor-listen"}));
    const std::string address = wait_until_ready(listener);
    ASSERT_FALSE(address.empty());

    RunOptions o = tor_options(dir, "bob", {"tor-connect", address, "hello"});
    o.env["WENDLAR_TOR_BRIDGE"] = bridge;
    o.env["WENDLAR_PT_PATH"] = "/usr/bin/obfs4proxy";
    LiveProcess connector = start_client(o);
    ASSERT_TRUE(connector.wait_out("Tor: routing through an obfs4 bridge (DPI-resistant)\n", 1, kTorReady))
        << connector.out() << connector.err();
    // The bridge's helper runs under the connector's tor, and ends with it.
    pid_t helper = -1;
    for (int i = 0; i < 250 && helper < 0; ++i) {
        if (pid_t tor = child_named(connector.pid(), "tor"); tor > 0) helper = child_named(tor, "obfs4proxy");
        if (helper < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(helper, 0);
    chat_and_hang_up(listener, connector, address);
    if (helper > 0) {
        EXPECT_TRUE(gone_within(helper, std::chrono::seconds(5)));
    }
}

// Ctrl-C on the listener's terminal: the connector sees the peer go within
// a few seconds, and its chat ends.
TEST(TorChat, AnInterruptedPeerIsSeenGone) {
    TempDir dir;
    LiveProcess listener = start_client(tor_options(dir, "alice", {"tor-listen"}));
    const std::string address = wait_until_ready(listener);
    ASSERT_FALSE(address.empty());
    LiveProcess connector = start_client(tor_options(dir, "bob", {"tor-connect", address, "hello"}));
    ASSERT_TRUE(connector.wait_out(kChatReady, 1, kTorReady)) << connector.out() << connector.err();
    ASSERT_TRUE(listener.wait_out("peer> hello\n")) << listener.out();
    listener.send("hi back\n");
    ASSERT_TRUE(connector.wait_out("peer> hi back\n")) << connector.out();

    ::kill(-listener.pid(), SIGINT);
    EXPECT_TRUE(connector.wait_out("\n[peer disconnected]\n", 1, std::chrono::seconds(3))) << connector.out();
    EXPECT_EQ(listener.wait_exit(), 128 + SIGINT);
    EXPECT_EQ(connector.wait_exit(std::chrono::seconds(10)), 0) << connector.err();
}

// A tor that dies under a chat ends the command with an error that says so,
// not with the end of a peer.
TEST(TorChat, ADeadTorEndsBothCommandsWithAnError) {
    TempDir dir;
    LiveProcess listener = start_client(tor_options(dir, "alice", {"tor-listen"}));
    const std::string address = wait_until_ready(listener);
    ASSERT_FALSE(address.empty());
    LiveProcess connector = start_client(tor_options(dir, "bob", {"tor-connect", address, "hello"}));
    ASSERT_TRUE(connector.wait_out(kChatReady, 1, kTorReady)) << connector.out() << connector.err();
    ASSERT_TRUE(listener.wait_out("peer> hello\n")) << listener.out();

    const std::string died = "error: Tor stopped (tor was ended by signal 9)";
    const pid_t connector_tor = child_named(connector.pid(), "tor");
    ASSERT_GT(connector_tor, 0);
    ::kill(connector_tor, SIGKILL);
    EXPECT_EQ(connector.wait_exit(std::chrono::seconds(20)), 1) << connector.out() << connector.err();
    EXPECT_THAT(connector.err(), ::testing::StartsWith(died)) << connector.err();

    // The listener's peer is gone; the listener itself goes on until its
    // own tor dies.
    ASSERT_TRUE(listener.wait_out(kNextPeer, 1, std::chrono::seconds(30))) << listener.out();
    const pid_t listener_tor = child_named(listener.pid(), "tor");
    ASSERT_GT(listener_tor, 0);
    ::kill(listener_tor, SIGKILL);
    EXPECT_EQ(listener.wait_exit(std::chrono::seconds(20)), 1) << listener.out() << listener.err();
    EXPECT_THAT(listener.err(), ::testing::StartsWith(died)) << listener.err();
}

// A target that is no onion address never reaches tor: tor would hand it to
// an exit as a host name, and the exit's resolver would learn it.
TEST(TorChat, ATargetThatIsNoOnionAddressIsRefusedBeforeTorStarts) {
    TempDir dir;
    const std::string onion = "ayvwp3wcpaaei3mj5dr4x2iihbkif5j7b2xtkq5mredzzxqgexvyf7id";
    const std::string targets[] = {onion, onion + ".onion.",
                                   "ayvwp3wcpaaei3mj5dr4x2iihbkif5j7b2xtkq5mredzzxqgexvyf7ia.onion", "example.com",
                                   "127.0.0.1"};
    for (const auto& target : targets) {
        auto r = run_client(tor_options(dir, "bob", {"tor-connect", target, "hello"}));
        EXPECT_EQ(r.status, 1) << target;
        EXPECT_EQ(r.out, "") << target;
        EXPECT_THAT(r.err, ::testing::StartsWith("error: '" + target + "' is not ")) << target;
        EXPECT_THAT(r.err, ::testing::EndsWith("; refusing to send it to Tor\n")) << target;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "data/wendlar-tor-connect")) << "no tor was started";
}

}  // namespace
}  // namespace wendlar::test
