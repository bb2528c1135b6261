// The invite commands as a user runs them: two profiles and a relay, each
// step its own process.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>

#include "../client/src/testsupport/relay_process.hpp"
#include "support/live_process.hpp"
#include "support/process.hpp"

namespace wendlar::test {
namespace {

// Builds one command run for a profile. State carries from one process to the next only through
// the same dir and profile name, so every step of a test must pass the same TempDir, and two names
// in it act as two separate people.
RunOptions as_profile(const TempDir& dir, const std::string& profile, std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    // This assignment replaces the whole map, so it has to come before the single settings below
    // or it would drop them.
    o.env = isolated_env(dir);
    o.env["WENDLAR_PROFILE"] = profile;
    // The relay settings are given no value here, so a test that needs one sets it on the returned
    // options, for that one command only. A later command of the same profile starts without it
    // again and must name the relay as an argument.
    o.env["WENDLAR_RELAY"] = std::nullopt;
    o.env["WENDLAR_RELAY_KEY"] = std::nullopt;
    o.env["WENDLAR_RELAY_POW"] = "0";
    o.env["WENDLAR_RELAY_TCP"] = std::nullopt;
    o.env["WENDLAR_RELAY2"] = std::nullopt;
    o.env["WENDLAR_TOR_BRIDGE"] = std::nullopt;
    o.cwd = dir.path();
    return o;
}

// The invite text: the line after the header and its empty line.
std::string invite_of(const std::string& out) {
    // Both ends of the output are compared exactly, so extra text such as the access key warning
    // makes this helper report a failure. The checks are EXPECT because gtest's ASSERT macros
    // cannot be used in a function that returns a value.
    const std::string head = "Share this single-use invite with ONE person (out-of-band — QR/link):\n\n";
    EXPECT_TRUE(out.starts_with(head)) << out;
    const auto end = out.find('\n', head.size());
    // If no newline follows the header, end is npos and substr throws std::out_of_range, which
    // gtest reports as a failure of the calling test.
    EXPECT_EQ(out.substr(end), "\n\nThen run:  wendlar-client invite-accept <relay>   (after they send a request)\n");
    return out.substr(head.size(), end - head.size());
}

TEST(InviteCommands, CreateRequestAccept) {
    TempDir dir;
    // Declared after dir and therefore destroyed before it, so the relay is gone by the time its
    // directory is.
    RelayProcess relay({.dir = dir.path()});
    ASSERT_TRUE(relay.started()) << relay.err();

    auto create = as_profile(dir, "alice", {"invite-create"});
    // Only the creating command gets the relay through the environment. That is how the address
    // ends up in the invite, where Bob's request with an empty relay argument finds it.
    create.env["WENDLAR_RELAY"] = relay.address();
    auto created = run_client(create);
    ASSERT_EQ(created.status, 0) << created.err;
    const std::string invite = invite_of(created.out);

    // Runs while the invite is open but nobody has used it. The answer differs from the one at the
    // end of this test, where no invite is left, and the request that follows shows that looking
    // did not use the invite up.
    auto none = run_client(as_profile(dir, "alice", {"invite-accept", relay.address()}));
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "no pending friend requests found.\n");

    // The requester has no relay of its own: the one in the invite serves.
    auto requested = run_client(as_profile(dir, "bob", {"invite-request", "", invite, "alice"}));
    ASSERT_EQ(requested.status, 0) << requested.err;
    const auto alice_fp = run_client(as_profile(dir, "alice", {"whoami"}));
    // The label is 17 characters long and the fingerprint 19. Were the label missing, npos + 17
    // would wrap round to 16 and cut out unrelated text, which the comparison below would then
    // reject.
    const std::string fp = alice_fp.out.substr(alice_fp.out.find("your identity:   ") + 17, 19);
    EXPECT_NE(requested.out.find("📌 added contact 'alice' (" + fp + ")\n"), std::string::npos) << requested.out;
    EXPECT_TRUE(
        requested.out.ends_with("✓ friend request sent — they'll add you when they next run 'invite-accept'.\n"));
    const std::string safety_line = "safety number (compare out-of-band to be sure it's really them): ";
    const auto at = requested.out.find(safety_line);
    ASSERT_NE(at, std::string::npos);
    // Takes the rest of the line after the label, which is 65 characters long: with the label at
    // 100 and the newline at 180, the text starts at 165 and is 180 - 100 - 65 = 15 bytes long.
    const std::string emoji = requested.out.substr(at + safety_line.size(),
                                                   requested.out.find('\n', at) - at - safety_line.size());

    auto accepted = run_client(as_profile(dir, "alice", {"invite-accept", relay.address()}));
    ASSERT_EQ(accepted.status, 0) << accepted.err;
    const auto bob_who = run_client(as_profile(dir, "bob", {"whoami"}));
    const std::string bob_fp = bob_who.out.substr(bob_who.out.find("your identity:   ") + 17, 19);
    // The same emoji must appear on Alice's side as on Bob's, since comparing them is what the
    // safety number is for. Alice never typed a name for Bob, so his fingerprint stands in as the
    // contact's name, here and in her contact list.
    EXPECT_TRUE(accepted.out.ends_with("✓ accepted '" + bob_fp + "' — safety number: " + emoji +
                                       "\n--- 1 new contact(s) added ---\n"))
        << accepted.out;
    auto contacts = run_client(as_profile(dir, "alice", {"contacts"}));
    EXPECT_NE(contacts.out.find("  " + bob_fp + "  ->  " + bob_fp + "  [pinned (unverified)]\n"), std::string::npos)
        << contacts.out;

    // The invite is used up.
    auto again = run_client(as_profile(dir, "alice", {"invite-accept", relay.address()}));
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "no pending invites for this profile (run 'invite-create' first).\n");
}

// One invite, three people who use it: the first request that the inviter
// meets is the one pairing. Until then every requester's messages wait for
// an acceptance, and afterwards the others are told the invite went to
// someone else; nobody is told a message was deposited that the inviter
// cannot read.
TEST(InviteCommands, ASecondInviteeIsToldTheTruth) {
    TempDir dir;
    RelayProcess relay({.dir = dir.path()});
    ASSERT_TRUE(relay.started()) << relay.err();
    auto create = as_profile(dir, "alice", {"invite-create"});
    create.env["WENDLAR_RELAY"] = relay.address();
    const std::string invite = invite_of(run_client(create).out);
    const std::string safety_line = "safety number (compare out-of-band to be sure it's really them): ";

    auto bob_request = run_client(as_profile(dir, "bob", {"invite-request", relay.address(), invite, "alice"}));
    ASSERT_EQ(bob_request.status, 0) << bob_request.err;
    const std::string bob_emoji = line_after(bob_request.out, safety_line);
    // Carol's request succeeds although Bob's is already waiting, because an invite counts as used
    // only once Alice accepts. Bob must come first for the acceptance below to be his.
    auto carol_request = run_client(as_profile(dir, "carol", {"invite-request", relay.address(), invite, "alice"}));
    EXPECT_EQ(carol_request.status, 0) << carol_request.err;

    auto send = [&](const std::string& who, const std::string& text) {
        return run_client(as_profile(dir, who, {"offline-send", relay.address(), "alice", text, "--force-no-pcs"}));
    };
    // Sent before Alice runs invite-accept. The empty output matters as much as the status:
    // nothing may claim that the message was deposited.
    auto early = send("bob", "too early");
    EXPECT_EQ(early.status, 1);
    EXPECT_EQ(early.out, "");
    EXPECT_THAT(early.err, ::testing::HasSubstr("'alice' has not accepted your friend request yet"));

    auto accepted = run_client(as_profile(dir, "alice", {"invite-accept", relay.address()}));
    ASSERT_EQ(accepted.status, 0) << accepted.err;
    // Two requests are waiting, yet the count must be 1, and Bob's emoji directly before it shows
    // which of them was taken.
    EXPECT_THAT(accepted.out,
                ::testing::HasSubstr("— safety number: " + bob_emoji + "\n--- 1 new contact(s) added ---\n"));

    auto carol_send = send("carol", "hello?");
    EXPECT_EQ(carol_send.status, 1);
    EXPECT_EQ(carol_send.out, "");
    EXPECT_THAT(carol_send.err, ::testing::HasSubstr("'alice' accepted someone else's friend request made with the "
                                                     "invite you used"));
    // Dave differs from Carol in that he comes after the acceptance, so the request itself fails,
    // and it must leave no contact behind in his profile.
    auto dave_request = run_client(as_profile(dir, "dave", {"invite-request", relay.address(), invite, "alice"}));
    EXPECT_EQ(dave_request.status, 1);
    EXPECT_EQ(dave_request.out, "");
    EXPECT_THAT(dave_request.err, ::testing::HasSubstr("this invite was already used"));
    EXPECT_THAT(run_client(as_profile(dir, "dave", {"contacts"})).out, ::testing::Not(::testing::HasSubstr("alice")));

    // Bob's retry is the same request: the same emoji, already accepted.
    auto retry = run_client(as_profile(dir, "bob", {"invite-request", relay.address(), invite, "alice"}));
    EXPECT_EQ(retry.status, 0) << retry.err;
    EXPECT_EQ(line_after(retry.out, safety_line), bob_emoji);
    EXPECT_THAT(retry.out, ::testing::HasSubstr("✓ 'alice' has already accepted your friend request.\n"));
    // The same command that failed for Bob before the acceptance. Alice's poll then shows that the
    // message can be read, not merely that it was deposited.
    auto sent = send("bob", "now it goes");
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_THAT(sent.out, ::testing::HasSubstr("deposited"));
    EXPECT_THAT(run_client(as_profile(dir, "alice", {"offline-poll", relay.address()})).out,
                ::testing::HasSubstr("] now it goes\n"));
}

// An invite that hands out the relay's access key says so under the text.
TEST(InviteCommands, CreateWarnsWhenTheInviteCarriesTheAccessKey) {
    TempDir dir;
    auto create = as_profile(dir, "dora", {"invite-create"});
    // No relay runs in this test, so creating an invite must succeed without one answering at this
    // address.
    create.env["WENDLAR_RELAY"] = "127.0.0.1:9";
    create.env["WENDLAR_RELAY_KEY"] = std::string(64, 'b');
    auto created = run_client(create);
    ASSERT_EQ(created.status, 0) << created.err;
    // Searches the raw output instead of calling invite_of, which accepts no text between the
    // invite and the closing line. The leading empty line ties the warning to the end of the
    // invite.
    EXPECT_NE(created.out.find("\n\n⚠ This invite also carries your relay's access key, in plain text: anyone who "
                               "sees it (or its QR code) can use your relay. Share it only with the person you "
                               "invite.\n\nThen run:  wendlar-client invite-accept <relay>"),
              std::string::npos)
        << created.out;
}

// Two people who became contacts through an invite then chat live: each
// side is with the contact it already has (whatever the listener's
// fingerprint or the connector's address would name), and the chat is kept
// there.
TEST(InviteCommands, AnInvitedPairChatsLiveAsTheContactsTheyAre) {
    TempDir dir;
    RelayProcess relay({.dir = dir.path()});
    ASSERT_TRUE(relay.started()) << relay.err();
    auto create = as_profile(dir, "alice", {"invite-create"});
    create.env["WENDLAR_RELAY"] = relay.address();
    const std::string invite = invite_of(run_client(create).out);
    ASSERT_EQ(run_client(as_profile(dir, "bob", {"invite-request", "", invite, "alice"})).status, 0);
    ASSERT_EQ(run_client(as_profile(dir, "alice", {"invite-accept", relay.address()})).status, 0);
    const std::string bob_fp = line_after(run_client(as_profile(dir, "bob", {"whoami"})).out, "your identity:   ");

    const std::string addr = "127.0.0.1:" + std::to_string(free_port());
    LiveProcess listener = start_client(as_profile(dir, "bob", {"listen", addr}));
    // The connector may start only once the listener is ready, or its connection could be refused.
    ASSERT_TRUE(listener.wait_out("waiting for peers...\n")) << listener.err();
    LiveProcess connector = start_client(as_profile(dir, "alice", {"connect", addr, "hello from alice"}));
    ASSERT_TRUE(connector.wait_out("--- chat ready:")) << connector.out() << connector.err();
    // The message must have arrived before the connector's input is closed, since that ends its
    // chat.
    ASSERT_TRUE(listener.wait_out("peer> hello from alice\n")) << listener.out();
    connector.close_stdin();
    EXPECT_EQ(connector.wait_exit(), 0) << connector.err();

    // The two names differ on purpose: Alice knows Bob by his fingerprint, while Bob chose 'alice'
    // when he sent the request.
    EXPECT_THAT(connector.out(), ::testing::HasSubstr("✓ known contact '" + bob_fp +
                                                      "' — identity matches the pin (not yet verified)\n"));
    EXPECT_THAT(listener.out(),
                ::testing::HasSubstr("✓ known contact 'alice' — identity matches the pin (not yet verified)\n"));
    // The pin sign marks a newly added contact, as in the request's output, so neither side may
    // print it here.
    for (const auto* out : {&connector.out(), &listener.out()})
        EXPECT_THAT(*out, ::testing::Not(::testing::HasSubstr("📌")));
    const std::string alice_fp = line_after(run_client(as_profile(dir, "alice", {"whoami"})).out, "your identity:   ");
    // Compared as a whole, so a second entry for the same person, under an address for instance,
    // would fail the test.
    EXPECT_EQ(run_client(as_profile(dir, "alice", {"contacts"})).out,
              "pinned contacts (profile 'alice'):\n  " + bob_fp + "  ->  " + bob_fp + "  [pinned (unverified)]\n");
    EXPECT_EQ(run_client(as_profile(dir, "bob", {"contacts"})).out,
              "pinned contacts (profile 'bob'):\n  alice  ->  " + alice_fp + "  [pinned (unverified)]\n");
    EXPECT_THAT(run_client(as_profile(dir, "bob", {"history", "alice"})).out, ::testing::HasSubstr("hello from alice"));
}

TEST(InviteCommands, NothingPendingAndBadInvites) {
    TempDir dir;
    // No invites: answered without a runtime or any connection (nothing
    // listens on the discard port).
    auto r = run_client(as_profile(dir, "carol", {"invite-accept", "127.0.0.1:9"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "no pending invites for this profile (run 'invite-create' first).\n");

    // "abc" has only hex digits, but three of them do not make whole bytes. "0000" decodes to two
    // bytes and fails one step later, as an invite. Nothing listens at the relay address, so these
    // exact errors also show that the text is checked before any connection.
    for (const auto& [text, error] :
         std::vector<std::pair<std::string, std::string>>{{"abc", "invite is not valid hex"},
                                                          {"0000", "malformed invite"}}) {
        r = run_client(as_profile(dir, "carol", {"invite-request", "127.0.0.1:9", text, "x"}));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: " + error + "\n");
    }
}

TEST(InviteCommands, WithNoRelayAnywhereTheRequestStopsAtOnce) {
    // Neither side has a relay configured: the invite carries none, and the
    // request says so at once instead of trying a built-in address.
    TempDir dir;
    auto created = run_client(as_profile(dir, "dave", {"invite-create"}));
    ASSERT_EQ(created.status, 0) << created.err;
    const std::string invite = invite_of(created.out);
    // The invite is hex, so 2688 characters are 1344 bytes.
    EXPECT_EQ(invite.size(), 2688u) << "the plain form: no settings to carry";

    const auto started = std::chrono::steady_clock::now();
    auto r = run_client(as_profile(dir, "erin", {"invite-request", "", invite, "dave"}));
    // A generous bound for a slow machine that still catches a command waiting on an address
    // nobody gave it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 1);
    // The three escaped bytes are the UTF-8 form of a long dash. A hex escape runs on over any hex
    // digits that follow it, and the space after the last one ends it.
    EXPECT_EQ(r.err,
              "error: no relay given or configured, and this invite didn't include one \xe2\x80\x94 name one as the "
              "command's relay, or set WENDLAR_RELAY or a relay= line in wendlar.conf (in the browser interface: "
              "Settings)\n");
}

}  // namespace
}  // namespace wendlar::test
