// The directory and passphrase-mailbox commands as a user runs them: two
// profiles meet once over direct TCP, then publish, look up and leave each
// other messages through a relay on loopback.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/live_process.hpp"
#include "support/process.hpp"

namespace wendlar::test {
namespace {

// An address that tor itself made.
const std::string kOnion = "ayvwp3wcpaaei3mj5dr4x2iihbkif5j7b2xtkq5mredzzxqgexvyf7id.onion";

RunOptions as(const TempDir& dir, const std::string& profile, std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = isolated_env(dir);
    o.env["WENDLAR_PROFILE"] = profile;
    o.env["WENDLAR_RELAY_POW"] = "0";
    o.cwd = dir.path();
    return o;
}

TEST(DirectoryCommands, MeetOncePublishLookUpAndLeaveAMessage) {
    TempDir dir;
    const std::string relay = "127.0.0.1:" + std::to_string(free_port());
    LiveProcess relay_process = start_client(as(dir, "relay", {"relay", relay}));
    ASSERT_TRUE(relay_process.wait_out("msg(s) restored\n")) << relay_process.err();

    // An onion address that a dial would refuse is refused at once.
    auto no_onion = run_client(as(dir, "alice", {"dir-publish", relay, "alice.onion"}));
    EXPECT_EQ(no_onion.status, 1);
    EXPECT_EQ(no_onion.err,
              "error: 'alice.onion' is not an onion address (56 letters and digits 2-7, then "
              "\".onion\"); refusing to send it to Tor\n");
    // Before they have met, nobody is there to publish to or look up.
    auto early = run_client(as(dir, "alice", {"dir-publish", relay, kOnion}));
    EXPECT_EQ(early.status, 0) << early.err;
    EXPECT_EQ(early.out, "no contacts with an established pairwise root yet — connect to someone once, then re-run.\n");
    const std::string no_contact = "error: no pinned contact named 'nobody' (run 'contacts' to list them)\n";
    for (const char* command : {"dial", "dir-lookup"}) {
        auto unknown = run_client(as(dir, "bob", {command, "127.0.0.1:1", "nobody"}));
        EXPECT_EQ(unknown.status, 1) << command;
        EXPECT_EQ(unknown.out, "") << command;
        EXPECT_EQ(unknown.err, no_contact) << command;
    }

    // One direct chat gives both a pairwise root.
    const std::string addr = "127.0.0.1:" + std::to_string(free_port());
    {
        LiveProcess listener = start_client(as(dir, "alice", {"listen", addr}));
        ASSERT_TRUE(listener.wait_out("listening on " + addr)) << listener.err();
        LiveProcess connector = start_client(as(dir, "bob", {"connect", addr}));
        ASSERT_TRUE(connector.wait_out("--- chat ready:")) << connector.out() << connector.err();
        ASSERT_TRUE(listener.wait_out("--- chat ready:")) << listener.out();
        connector.close_stdin();
        EXPECT_EQ(connector.wait_exit(), 0) << connector.err();
    }
    const std::string alice_fp = line_after(run_client(as(dir, "alice", {"whoami"})).out, "your identity:   ");
    ASSERT_EQ(alice_fp.size(), 19u);

    // A fourth argument is ignored; the third is the direct address.
    auto published = run_client(as(dir, "alice", {"dir-publish", relay, kOnion, addr, "ignored"}));
    EXPECT_EQ(published.status, 0) << published.err;
    EXPECT_EQ(published.out, "✓ published your address to 1 contact(s) — they can now find you by identity.\n");

    auto found = run_client(as(dir, "bob", {"dir-lookup", relay, addr}));
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out, "📇 '" + addr + "' (" + alice_fp + ") — current address(es):\n   onion:  " + kOnion +
                             "\n   direct: " + addr + "  (calls — reveals IP to you)\n");
    // Looking up only peeks: the record is still there.
    EXPECT_EQ(run_client(as(dir, "bob", {"dir-lookup", relay, addr})).out, found.out);

    auto stranger = run_client(as(dir, "carol", {"dir-lookup", relay, addr}));
    EXPECT_EQ(stranger.status, 1);
    EXPECT_EQ(stranger.err, "error: no pinned contact named '" + addr + "' (run 'contacts' to list them)\n");

    auto dead = run_client(as(dir, "bob", {"dir-lookup", "127.0.0.1:1", addr}));
    EXPECT_EQ(dead.status, 1);
    EXPECT_TRUE(dead.err.starts_with("error: ")) << dead.err;
    EXPECT_EQ(dead.out, "");

    // The passphrase mailbox needs no contact at all.
    auto sent = run_client(as(dir, "bob", {"send", relay, "our phrase", "see you at nine"}));
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(sent.out.ends_with("  your peer pulls it with:  recv " + relay + " <same passphrase>\n")) << sent.out;
    EXPECT_EQ(run_client(as(dir, "carol", {"recv", relay, "not our phrase"})).out,
              "(no messages waiting for this queue)\n");
    auto got = run_client(as(dir, "carol", {"recv", relay, "our phrase"}));
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "📬 see you at nine\n--- 1 message(s) pulled and burned from the relay ---\n");
    EXPECT_EQ(run_client(as(dir, "alice", {"recv", relay, "our phrase"})).out,
              "(no messages waiting for this queue)\n");
}

}  // namespace
}  // namespace wendlar::test
