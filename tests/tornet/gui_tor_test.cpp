// A browser chat over the private network: one `gui` process listens on a
// fresh onion service from its page's socket, another reaches it from its
// own; both pages see the set-up lines, the pinning line and each other's
// texts, and the listener's page hears of the peer leaving.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "../client/src/testsupport/page_client.hpp"
#include "support/gui_sign_in.hpp"
#include "support/live_process.hpp"
#include "support/process.hpp"

namespace wendlar::test {
namespace {

using ::testing::StartsWith;
using namespace std::chrono_literals;

using Page = PageClient;

// Options for a `gui` process with its own profile name and port. Calls with the same `dir` share
// one environment base and data directory, which is why the key files carry both profile and port
// in their names.
RunOptions gui_on_tornet(const TempDir& dir, const std::string& profile, int port) {
    const std::string bin = dir / "bin";
    std::filesystem::create_directories(bin);
    const std::string opener = bin + "/xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nexit 0\n";
    // A newly written file has no execute permission, and without it the PATH lookup would pass
    // over the script.
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    RunOptions o;
    o.args = {"gui", "127.0.0.1:" + std::to_string(port)};
    o.env = isolated_env(dir);
    const char* path = std::getenv("PATH");
    o.env["PATH"] = bin + ":" + (path ? path : "/usr/bin:/bin");
    o.env["WENDLAR_PROFILE"] = profile;
    o.env["WENDLAR_TOR_EXTRA_CONFIG"] = TORNET_DIR "/client.torrc";
    // A loopback address, so a request to this relay stays on the machine.
    o.env["WENDLAR_RELAY"] = "127.0.0.1:1";
    o.cwd = dir.path();
    return o;
}

TEST(GuiTor, ListenAndConnectFromTwoPages) {
    // Declared before the processes, so it is destroyed after them: both are killed before their
    // directory is removed.
    TempDir dir;
    const int alice_port = free_port(), bob_port = free_port();
    LiveProcess alice = start_client(gui_on_tornet(dir, "alice", alice_port));
    LiveProcess bob = start_client(gui_on_tornet(dir, "bob", bob_port));
    // sign_in tries just once and returns an empty string if the key file or the port is not there
    // yet, so the start-up text has to be awaited first.
    ASSERT_TRUE(alice.wait_out("(close this window to quit)")) << alice.err();
    ASSERT_TRUE(bob.wait_out("(close this window to quit)")) << bob.err();
    // Also remembers the cookie for the port, so it must come before a page is opened on that
    // port.
    ASSERT_NE(sign_in(alice_port, interface_key_file(dir / "data", "alice", alice_port)), "");
    ASSERT_NE(sign_in(bob_port, interface_key_file(dir / "data", "bob", bob_port)), "");

    Page listener(alice_port);
    listener.send("tor-listen");
    const auto setup = listener.until("sys\n✓ reachable");
    // Fatal on a mismatch, because the checks below index the messages. Each one is a kind, a new
    // line and then the text.
    ASSERT_EQ(setup.size(), 4u) << ::testing::PrintToString(setup) << alice.out() << alice.err();
    EXPECT_EQ(setup[0], "sys\nbootstrapping Tor … (30–90s on first run)");
    const std::string shown = "sys\nyour address (share it once — it never changes): ";
    ASSERT_THAT(setup[1], StartsWith(shown));
    // What follows the fixed words is the bare address: 56 characters plus ".onion", 62 in all.
    const std::string onion = setup[1].substr(shown.size());
    EXPECT_EQ(onion.size(), 62u);
    EXPECT_EQ(setup[2], "sys\npublishing to the Tor directory (the slow 1–3 min part)…");
    EXPECT_EQ(setup[3], "sys\n✓ reachable — waiting for a peer to connect…");

    Page connector(bob_port);
    // The extra spaces around the address are deliberate; the reply below must quote it without
    // them.
    connector.send("tor-connect  " + onion + " ");
    const auto reached = connector.until("sys\n✓ connected to ");
    ASSERT_GE(reached.size(), 3u) << ::testing::PrintToString(reached) << bob.out() << bob.err();
    EXPECT_EQ(reached[0], "sys\nbootstrapping Tor … (30–90s on first run)");
    EXPECT_EQ(reached[1], "sys\nTor ready; reaching the onion (rendezvous can take a moment)…");
    // The number of attempts varies, so everything between the two fixed lines and the final one
    // must be an attempt: with five messages this checks indexes 2 and 3, with three it checks
    // none.
    for (std::size_t i = 2; i + 1 < reached.size(); ++i) EXPECT_THAT(reached[i], StartsWith("sys\nattempt "));
    EXPECT_THAT(reached.back(), StartsWith("sys\n✓ connected to \"" + onion + "\" — NEW contact"));
    EXPECT_THAT(listener.next(30s), StartsWith("sys\n✓ connected to \""));
    // Both pages show this session's emoji, the same ones.
    const std::string emoji = connector.next(30s);
    EXPECT_THAT(emoji, StartsWith("sys\n🛡️ safety number of this session: "));
    EXPECT_EQ(listener.next(30s), emoji);

    connector.send("hello over tor");
    EXPECT_EQ(listener.next(30s), "peer\nhello over tor");
    // The sender's page gets a bare "sent". It has to be taken here, or the later next() would
    // return it in place of the peer's reply.
    EXPECT_EQ(connector.next(30s), "sent\n");
    listener.send("hi back");
    EXPECT_EQ(listener.next(30s), "sent\n");
    EXPECT_EQ(connector.next(30s), "peer\nhi back");
    connector.drop();
    EXPECT_EQ(listener.next(30s), "sys\n[peer disconnected]");
    // wait_out searches all output since the start, so it does not matter how much earlier the
    // line was printed.
    EXPECT_TRUE(bob.wait_out("(X25519 + ML-KEM-768 — over Tor (GUI))")) << bob.out();
}

// Whether `pid` has a running child named "tor".
bool has_tor_child(pid_t pid) { return child_named(pid, "tor") >= 0; }

// A page that goes while its onion service waits for a peer ends the wait:
// the service and its tor stop, and nobody who comes later is taken.
TEST(GuiTor, APageThatLeavesStopsItsOnionListener) {
    TempDir dir;
    const int port = free_port();
    LiveProcess alice = start_client(gui_on_tornet(dir, "alice", port));
    ASSERT_TRUE(alice.wait_out("(close this window to quit)")) << alice.err();
    ASSERT_NE(sign_in(port, interface_key_file(dir / "data", "alice", port)), "");
    {
        Page listener(port);
        listener.send("tor-listen");
        const auto setup = listener.until("sys\n✓ reachable");
        ASSERT_THAT(setup.back(), StartsWith("sys\n✓ reachable")) << ::testing::PrintToString(setup) << alice.err();
        // Without proof that tor was running, its absence later would show nothing.
        ASSERT_TRUE(has_tor_child(alice.pid()));
        listener.drop();
    }
    bool stopped = false;
    // Up to 500 checks 20 ms apart, about 10 seconds for tor to stop.
    for (int i = 0; i < 500 && !stopped; ++i) {
        stopped = !has_tor_child(alice.pid());
        if (!stopped) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(stopped) << "the onion service's tor still runs after its page went";
    // With a zero timeout wait_exit checks once without waiting, and -1 means the process is still
    // running.
    EXPECT_EQ(alice.wait_exit(0ms), -1) << "the interface keeps serving";
}

}  // namespace
}  // namespace wendlar::test
