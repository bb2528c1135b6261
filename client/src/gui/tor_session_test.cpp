/*
 * Drives reach_onion with a dial that fails until a chosen attempt and a pause that only records
 * its length, so the retry schedule is checked without a network or real waiting. A helper
 * coroutine gathers the outcome, the status lines and the pauses into one struct, and the test
 * compares it for a dial that answers on the third attempt and for one that never does.
 */
#include "gui/tor_session.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "testsupport/stream_pair.hpp"

namespace wendlar {
namespace {

struct Reach {
    std::vector<std::string> lines;
    std::vector<std::chrono::milliseconds> pauses;
    bool reached = false;
    std::string error;
};

// Reaching an onion that answers on attempt `answer_on` (0: never).
Task<Result<Reach>> reach(std::uint32_t answer_on) {
    auto queue = make_text_queue();
    // Shared with the lambda below, because reach_onion takes the pause by move and the list is
    // read after it returns.
    auto pauses = std::make_shared<std::vector<std::chrono::milliseconds>>();
    auto attempts = std::make_shared<std::uint32_t>(0);
    OnionDial dial = [attempts, answer_on]() -> Task<Result<ByteStreamPtr>> {
        // Counted up before the comparison, so attempts start at 1 and an `answer_on` of 0 matches
        // none.
        if (++*attempts != answer_on) co_return fail(Error("no route").wrap("circuit failed"));
        auto pair = test::local_stream_pair();
        if (!pair) co_return fail(pair.error());
        co_return std::move(pair->first);
    };
    Pause pause = [pauses](std::chrono::milliseconds d) -> Task<void> {
        pauses->push_back(d);
        co_return;
    };
    Reach out;
    {
        // The sender must be gone before the receive loop below: that loop ends only once no more
        // lines can come.
        TextSender status = std::move(queue.first);
        auto stream = co_await reach_onion(status, std::move(dial), std::move(pause));
        out.reached = stream.has_value();
        if (!stream) out.error = stream.error().message;
    }
    while (auto line = co_await queue.second.receive()) out.lines.push_back(*line);
    out.pauses = *pauses;
    co_return out;
}

TEST(GuiTorSession, OnionAttemptsAndPauses) {
    auto third = run_to_completion<Reach>([] { return reach(3); });
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->reached);
    EXPECT_EQ(third->lines, (std::vector<std::string>{"attempt 1/8 failed: circuit failed: no route",
                                                      "attempt 2/8 failed: circuit failed: no route"}));
    EXPECT_EQ(third->pauses.size(), 2u);

    auto never = run_to_completion<Reach>([] { return reach(0); });
    ASSERT_TRUE(never);
    EXPECT_FALSE(never->reached);
    EXPECT_EQ(never->error, kOnionUnreachable);
    ASSERT_EQ(never->lines.size(), 8u);
    EXPECT_EQ(never->lines.back(), "attempt 8/8 failed: circuit failed: no route");
    // Seven pauses of 12 s: none after the last attempt.
    EXPECT_EQ(never->pauses, std::vector<std::chrono::milliseconds>(7, std::chrono::seconds(12)));
}

}  // namespace
}  // namespace wendlar
