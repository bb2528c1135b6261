// The cover-traffic loop against the program's relay: dummies under the own
// cover token of the hour, none shortly after a real send, and the poll
// that burns them.
#include "offline_client/cover_traffic.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>

#include <set>

#include "base/files.hpp"
#include "oskeystore/storage_key.hpp"
#include "testsupport/offline_clock.hpp"
#include "testsupport/offline_pair.hpp"

namespace wendlar {
namespace {

using namespace std::chrono_literals;

// Runs the loop with short pauses: until a dummy is under `token` on the
// relay (at most 20 s, for a slow build on a busy machine), or, when none
// is expected, for 150 ms. The loop ends with the step's runtime.
// (Cancelling it instead would cancel a relay request mid-way, and Boost
// 1.81 frees a cancelled co_spawn's signal before it is emitted on the
// stream's strand.)
void run_cover(const test::TestRelay& relay, const RelayToken& token, bool expect_dummies) {
    ASSERT_TRUE(relay.run<void>([&]() -> Task<Result<void>> {
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                              cover_traffic_task(relay.address(), CoverPacing{5ms, 10ms}), boost::asio::detached);
        if (!expect_dummies) {
            co_await test::sleep_for(150ms);
            co_return Result<void>{};
        }
        RelayTarget target;
        target.relay = relay.address();
        target.token = token;
        target.pow_bits = 0;
        for (int i = 0; i < 1000; ++i) {
            auto seen = co_await relay_peek(target);
            if (seen && !seen->empty()) break;
            co_await test::sleep_for(20ms);
        }
        co_return Result<void>{};
    }));
}

TEST(CoverTraffic, DummiesPauseAfterARealSendAndThePollBurnsThem) {
    test::EnvScope env{{"WENDLAR_RELAY_POW", "0"},        {"WENDLAR_RELAY_KEY", std::nullopt},
                       {"WENDLAR_COVER_TRAFFIC", std::nullopt}, {"WENDLAR_RELAY2", std::nullopt},
                       {"WENDLAR_PROFILE", std::nullopt}};
    test::OfflineClockScope clock;
    test::TestRelay relay;
    test::Pair pair("cover");
    // Far enough ahead of the wall clock that no send of another test is recent.
    const std::uint64_t epoch = offline_epoch(static_cast<std::uint64_t>(std::time(nullptr))) + 240;
    const std::uint64_t t = epoch * kSecsPerEpoch + 60;
    auto token = [](std::uint64_t e) { return derive_cover_self_token(storage_key(), e); };

    clock.at(t - kSecsPerEpoch);
    run_cover(relay, token(epoch - 1), true);  // left for the poll: the previous hour's dummies

    clock.at(t);
    run_cover(relay, token(epoch), true);
    auto dummies = relay.pull(token(epoch));
    ASSERT_TRUE(dummies);
    ASSERT_FALSE(dummies->empty());
    std::set<Bytes> distinct;
    for (const auto& d : *dummies) {
        EXPECT_EQ(d.size(), COVER_BLOB_LEN);
        distinct.insert(d);
    }
    EXPECT_EQ(distinct.size(), dummies->size());

    // A send that reached the relay silences the loop for 30 seconds.
    ASSERT_EQ(test::send_text(relay, pair.alice, "real", true)->delivered, 1u);
    clock.at(t + COVER_QUIET_SECS - 1);
    run_cover(relay, token(epoch), false);
    EXPECT_THAT(*relay.pull(token(epoch)), ::testing::IsEmpty());
    clock.at(t + COVER_QUIET_SECS);
    run_cover(relay, token(epoch), true);

    // The poll burns this hour's and the previous hour's dummies, even
    // without contacts.
    test::EnvScope cover{{"WENDLAR_COVER_TRAFFIC", " Yes "}, {"WENDLAR_PROFILE", "offline-cover-none"}};
    auto polled = relay.run<OfflinePollResult>([&]() { return offline_poll(relay.address()); });
    ASSERT_TRUE(polled);
    EXPECT_THAT(polled->messages, ::testing::IsEmpty());
    EXPECT_THAT(*relay.pull(token(epoch)), ::testing::IsEmpty());
    EXPECT_THAT(*relay.pull(token(epoch - 1)), ::testing::IsEmpty());
    EXPECT_EQ(read_file(profile_file_path(kPollEpochFileName))->size(), 8u);
}

}  // namespace
}  // namespace wendlar
