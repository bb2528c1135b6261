// What `offline-send` and `offline-poll` print and return.
#include "app/offline_commands.hpp"

#include <gtest/gtest.h>

#include "offline_client/offline_common.hpp"
#include "testsupport/offline_pair.hpp"

namespace wendlar {
namespace {

// The captured output without the lines of the relay server, which runs in
// this process.
std::string command_output() {
    // Fetching the output also ends the capture, so each call needs a CaptureStdout before it.
    const std::string all = testing::internal::GetCapturedStdout();
    std::string out;
    std::size_t at = 0;
    while (at < all.size()) {
        std::size_t end = all.find('\n', at);
        // A last line without a line end runs to the end of the text. Adding 1 to npos would wrap
        // to 0, and the loop would start over for ever.
        end = end == std::string::npos ? all.size() : end + 1;
        const std::string_view line(all.data() + at, end - at);
        if (!line.starts_with("oblivious relay on ") && !line.starts_with("  stores opaque blobs") &&
            !line.starts_with("[relay] "))
            out += line;
        at = end;
    }
    return out;
}

// The rows cover plain text, the photo marker, the failed-media text shown as it is, an empty
// message, and a terminal sequence that must come out as visible characters instead of clearing
// the screen.
TEST(OfflineCommands, PollLines) {
    for (const auto& [text, line] : std::initializer_list<std::pair<std::string, std::string>>{
             {"hi there", "[bob] hi there\n"},
             {std::string("\x02") + "1-1\x02image/png", "[bob] 📷 [photo]\n"},
             {std::string(MEDIA_FAILED_TEXT), "[bob] " + std::string(MEDIA_FAILED_TEXT) + "\n"},
             {"", "[bob] \n"},
             {"\x1b[2Jgone", "[bob] \\x1b[2Jgone\n"},
         }) {
        EXPECT_EQ(offline_poll_line(PolledMessage{"bob", "1-1", text}), line);
    }
}

// Plays both sides against a relay in the same process: a send refused for lack of a prekey, a
// forced send, two polls, and a poll of a mailbox holding foreign items. The steps build on each
// other, so their order matters.
TEST(OfflineCommands, SendAdviceAndPollOutput) {
    test::EnvScope env{{"WENDLAR_RELAY_POW", "0"},
                       {"WENDLAR_RELAY_KEY", std::nullopt},
                       {"WENDLAR_COVER_TRAFFIC", std::nullopt},
                       {"WENDLAR_RELAY2", std::nullopt},
                       {"WENDLAR_PROFILE", std::nullopt}};
    test::TestRelay relay;
    test::Pair pair("commands");

    auto run_send = [&](bool force) {
        // Sender and receiver share the process, so each command has to select its own profile
        // first.
        test::use_profile(pair.alice.profile);
        return relay.run<void>(
            [&]() { return print_offline_send(relay.address(), pair.alice.peer_name, "hello", force); });
    };
    auto run_poll = [&]() {
        test::use_profile(pair.bob.profile);
        return relay.run<void>([&]() { return print_offline_poll(relay.address()); });
    };

    testing::internal::CaptureStdout();
    auto advice = run_send(false);
    EXPECT_EQ(command_output(), "");
    ASSERT_FALSE(advice);
    EXPECT_EQ(advice.error().message,
              "no one-time prekey available for '" + pair.alice.peer_name +
                  "' — post-compromise security cannot be guaranteed. Ask them to come online, or re-run with "
                  "--force-no-pcs.");

    testing::internal::CaptureStdout();
    ASSERT_TRUE(run_send(true));
    EXPECT_EQ(command_output(),
              "✓ 1 message(s) deposited for '" + pair.alice.peer_name + "' (delivered when they next poll).\n");

    // Copies the stored message before the poll reads it, to deposit it again further down.
    // Finding exactly one also shows that the refused send left nothing in this mailbox.
    const auto hello = relay.peek(mailbox_locator(pair.root, pair.alice.key, offline_epoch(offline_now_secs())));
    ASSERT_TRUE(hello && hello->size() == 1);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(run_poll());
    EXPECT_EQ(command_output(), "[" + pair.bob.peer_name + "] hello\n✓ 1 new message(s).\n");
    // The same mailbox is polled again without a new send, so a message already printed must not
    // come back.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(run_poll());
    EXPECT_EQ(command_output(), "no new messages.\n");

    // Whoever sees the mailbox's token can leave anything under it: items
    // that are no message of the contact's are said to be discarded, never
    // lost messages of theirs, and a copy of a message read before is
    // dropped without a word.
    const RelayToken box = mailbox_locator(pair.root, pair.alice.key, offline_epoch(offline_now_secs()));
    // Two made-up items, of 1304 and 280 bytes, surround the copy of the message already read. The
    // warning counts 2, so the copy is left out of it.
    ASSERT_TRUE(relay.deposit(box, Bytes(1304, 0x07)));
    ASSERT_TRUE(relay.deposit(box, hello->front()));
    ASSERT_TRUE(relay.deposit(box, Bytes(280, 0x42)));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(run_poll());
    const std::string warned = testing::internal::GetCapturedStderr();
    EXPECT_EQ(command_output(), "no new messages.\n");
    EXPECT_EQ(warned, "warning: 2 unreadable item(s) in the mailbox of '" + pair.bob.peer_name +
                          "' were discarded (not sealed by them for this profile: damaged, or left there by someone "
                          "else)\n");
}

}  // namespace
}  // namespace wendlar
