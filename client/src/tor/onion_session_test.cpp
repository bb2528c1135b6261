/*
 * Checks the exact text of the address box and the retry loop of the onion connect, without tor
 * and without real waiting. Recorded supplies the console and the pause and keeps what they were
 * given, so output and delays can be compared once run_to_completion has driven the coroutine to
 * its end. The dials are lambdas that count their calls and fail or give a local stream.
 */
#include "tor/onion_session.hpp"

#include <gtest/gtest.h>

#include "testsupport/stream_pair.hpp"

namespace wendlar {
namespace {

TEST(OnionAddressBox, ExactText) {
    const std::string box = onion_address_box("abc.onion");
    std::string closing = "  └";
    for (int i = 0; i < 58; ++i) closing += "─";
    EXPECT_EQ(box,
              "\n  ┌─ your onion address (give this to your peer out-of-band) ─┐\n    abc.onion\n" + closing + "┘\n\n");
    EXPECT_EQ(invalid_nickname_error().message, "invalid nickname");
    EXPECT_TRUE(is_valid_onion_nickname(kOnionNickname));
    // Empty, a leading "-", a blank, a dot, and a letter whose two UTF-8 bytes both lie outside
    // the ASCII ranges.
    for (const char* bad : {"", "-x", "a b", "a.b", "\u00e9"}) EXPECT_FALSE(is_valid_onion_nickname(bad)) << bad;
}

// The functions it hands out hold `this`, so it must stay in place until the coroutine using them
// has finished.
struct Recorded {
    std::string out, err;
    std::vector<std::chrono::milliseconds> pauses;
    Console console() {
        return Console{[this](std::string_view t) { out += t; }, [this](std::string_view t) { err += t; }};
    }
    Pause pause() {
        // Notes the delay and completes at once, so no time passes in the tests.
        return [this](std::chrono::milliseconds d) -> Task<void> {
            pauses.push_back(d);
            co_return;
        };
    }
};

TEST(OnionConnect, EightAttemptsTwelveSecondsApart) {
    Recorded rec;
    int calls = 0;
    auto result = run_to_completion<ByteStreamPtr>([&]() -> Task<Result<ByteStreamPtr>> {
        OnionDial dial = [&]() -> Task<Result<ByteStreamPtr>> {
            ++calls;
            co_return fail("descriptor not found");
        };
        co_return co_await connect_onion_with_retries("x.onion", dial, rec.console(), rec.pause());
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "could not reach the onion after 8 attempts (is the listener still showing READY?)");
    EXPECT_EQ(calls, 8);
    // No pause follows the last attempt, hence seven; 12 s compares equal to the recorded 12000
    // ms.
    EXPECT_EQ(rec.pauses, std::vector<std::chrono::milliseconds>(7, std::chrono::seconds(12)));
    // Searching for both lines as one text also shows that nothing comes between them on standard
    // output: the failure line goes to `err`.
    EXPECT_NE(rec.out.find("connecting to x.onion:9999 over Tor (attempt 1/8; rendezvous can take a moment)...\n"
                           "  descriptor may still be propagating — retrying in 12s...\n"),
              std::string::npos);
    EXPECT_NE(rec.out.find("(attempt 8/8;"), std::string::npos);
    EXPECT_NE(rec.err.find("  attempt 8 failed: descriptor not found\n"), std::string::npos);
    // No retry line after the last attempt.
    EXPECT_TRUE(rec.out.ends_with("(attempt 8/8; rendezvous can take a moment)...\n"));
}

TEST(OnionConnect, StopsAtTheFirstStream) {
    Recorded rec;
    int calls = 0;
    // The stream is dropped inside the runtime: it must not outlive it.
    auto result = run_to_completion<bool>([&]() -> Task<Result<bool>> {
        OnionDial dial = [&]() -> Task<Result<ByteStreamPtr>> {
            // Calls 1 and 2 fail, and call 3 gives the stream.
            if (++calls < 3) co_return fail("not yet");
            auto pair = test::local_stream_pair();
            if (!pair) co_return fail(pair.error());
            // Only one end is handed on; the other closes with `pair`, which is enough here
            // because nothing is read or written.
            co_return std::move(pair->first);
        };
        auto stream = co_await connect_onion_with_retries("x.onion", dial, rec.console(), rec.pause());
        if (!stream) co_return fail(std::move(stream.error()));
        co_return true;
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(calls, 3);
    // One pause for each of the two failures and none after the success.
    EXPECT_EQ(rec.pauses.size(), 2u);
}

}  // namespace
}  // namespace wendlar
