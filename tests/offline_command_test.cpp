// Offline messages from the command line: two profiles that met once in a
// live chat, a relay of this program, and `offline-send` / `offline-poll`
// with and without a one-time prekey.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/live_process.hpp"
#include "support/process.hpp"

namespace wendlar::test {
namespace {

std::string free_loopback_address() { return "127.0.0.1:" + std::to_string(free_port()); }

TEST(OfflineCommandLine, SendAndPollBetweenTwoProfiles) {
    TempDir dir;
    auto as = [&](const std::string& profile, std::vector<std::string> args) {
        RunOptions o;
        o.args = std::move(args);
        o.env = isolated_env(dir);
        o.env["WENDLAR_PROFILE"] = profile;
        o.env["WENDLAR_RELAY_POW"] = "0";
        o.env["WENDLAR_RELAY_KEY"] = std::nullopt;
        o.env["WENDLAR_RELAY"] = std::nullopt;
        o.env["WENDLAR_RELAY2"] = std::nullopt;
        o.env["WENDLAR_RELAY_DATA"] = dir / "relay-store.bin";
        o.cwd = dir.path();
        return o;
    };

    const std::string relay_addr = free_loopback_address();
    LiveProcess relay = start_client(as("relay", {"relay", relay_addr}));
    ASSERT_TRUE(relay.wait_out("msg(s) restored\n")) << relay.err();

    // Bob and Alice meet once live; each pins the other with their root.
    const std::string bob_addr = free_loopback_address();
    LiveProcess bob_listen = start_client(as("bob", {"listen", bob_addr}));
    ASSERT_TRUE(bob_listen.wait_out("waiting for peers...\n")) << bob_listen.err();
    auto met = run_client(as("alice", {"connect", bob_addr, "hello live"}));
    ASSERT_EQ(met.status, 0) << met.err;
    ASSERT_TRUE(bob_listen.wait_out("peer> hello live\n"));
    bob_listen.kill();
    const std::string alice_fp = line_after(met.out, "your identity: ");
    ASSERT_FALSE(alice_fp.empty()) << met.out;

    // Bob has published no prekey yet.
    auto refused = run_client(as("alice", {"offline-send", relay_addr, bob_addr, "first"}));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "error: no one-time prekey available for '" + bob_addr +
                               "' — post-compromise security cannot be guaranteed. Ask them to come online, or "
                               "re-run with --force-no-pcs.\n");

    auto empty = run_client(as("bob", {"offline-poll", relay_addr}));
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "no new messages.\n");

    const std::string deposited = "✓ 1 message(s) deposited for '" + bob_addr + "' (delivered when they next poll).\n";
    auto first = run_client(as("alice", {"offline-send", relay_addr, bob_addr, "first"}));
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, deposited);
    // The batch is burnt: the flag after the message forces the next one.
    auto second = run_client(as("alice", {"offline-send", relay_addr, bob_addr, "second", "--force-no-pcs"}));
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, deposited);

    // A message that reads as the flag is still the message, and forced.
    auto flag = run_client(as("alice", {"offline-send", relay_addr, bob_addr, "--force-no-pcs"}));
    EXPECT_EQ(flag.status, 0) << flag.err;
    EXPECT_EQ(flag.out, deposited);

    auto got = run_client(as("bob", {"offline-poll", relay_addr}));
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "[" + alice_fp + "] first\n[" + alice_fp + "] second\n[" + alice_fp +
                           "] --force-no-pcs\n✓ 3 new message(s).\n");

    auto history = run_client(as("bob", {"history", alice_fp}));
    EXPECT_NE(history.out.find("first"), std::string::npos) << history.out;
    EXPECT_NE(history.out.find("second"), std::string::npos) << history.out;
}

}  // namespace
}  // namespace wendlar::test
