// The cover-traffic loop against the program's relay: dummies that a relay
// sees as it sees real envelopes, under the own cover tokens of the hour,
// none shortly after a real send, and the poll that burns them.
#include "offline_client/cover_traffic.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>

#include <map>
#include <set>

#include "base/files.hpp"
#include "oskeystore/storage_key.hpp"
#include "testsupport/cover_cycles.hpp"
#include "testsupport/offline_clock.hpp"
#include "testsupport/offline_pair.hpp"

namespace wendlar {
namespace {

using namespace std::chrono_literals;

// Runs the loop with short pauses until `cycles` of its cycles have ended
// as `kind` (at most 20 s, for a slow build on a busy machine); the loop
// stops there.
void run_cover(const test::TestRelay& relay, CoverCycle kind, std::size_t cycles) {
    test::CoverCycleCounter counter(kind, cycles);
    ASSERT_TRUE(relay.run<void>([&]() -> Task<Result<void>> {
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                              cover_traffic_task(relay.address(), CoverPacing{2ms, 5ms}), boost::asio::detached);
        for (int i = 0; i < 4000 && counter.count(kind) < cycles; ++i) co_await test::sleep_for(5ms);
        co_return Result<void>{};
    }));
    ASSERT_EQ(counter.count(kind), cycles);
    EXPECT_EQ(counter.count(CoverCycle::Refused), 0u);
}

// What the relay holds under each cover token of hour `epoch`, by slot.
std::map<std::uint64_t, std::vector<Bytes>> dummies_of(const test::TestRelay& relay, std::uint64_t epoch) {
    std::map<std::uint64_t, std::vector<Bytes>> out;
    for (std::uint64_t slot = 0; slot < kCoverTokensPerEpoch; ++slot) {
        auto held = relay.peek(cover_token(storage_key(), epoch, slot));
        if (held && !held->empty()) out[slot] = std::move(*held);
    }
    return out;
}

std::size_t total(const std::map<std::uint64_t, std::vector<Bytes>>& by_slot) {
    std::size_t n = 0;
    for (const auto& [slot, blobs] : by_slot) n += blobs.size();
    return n;
}

TEST(CoverTraffic, DummiesLookLikeRealEnvelopesPauseAfterARealSendAndThePollBurnsThem) {
    test::EnvScope env{{"WENDLAR_RELAY_POW", "0"},
                       {"WENDLAR_RELAY_KEY", std::nullopt},
                       {"WENDLAR_COVER_TRAFFIC", std::nullopt},
                       {"WENDLAR_RELAY2", std::nullopt},
                       {"WENDLAR_PROFILE", std::nullopt}};
    test::OfflineClockScope clock;
    test::TestRelay relay;
    test::Pair pair("cover");
    // Far enough ahead of the wall clock that no send of another test is recent.
    const std::uint64_t epoch = offline_epoch(static_cast<std::uint64_t>(std::time(nullptr))) + 240;
    const std::uint64_t t = epoch * kSecsPerEpoch + 60;

    clock.at(t - kSecsPerEpoch);
    run_cover(relay, CoverCycle::Deposited, 3);  // left for the poll: the previous hour's dummies

    clock.at(t);
    constexpr std::size_t kDummies = 24;
    run_cover(relay, CoverCycle::Deposited, kDummies);
    const auto dummies = dummies_of(relay, epoch);
    EXPECT_EQ(total(dummies), kDummies);
    EXPECT_GT(dummies.size(), 1u) << "every dummy under one token";
    std::set<Bytes> distinct;
    for (const auto& [slot, blobs] : dummies) distinct.insert(blobs.begin(), blobs.end());
    EXPECT_EQ(distinct.size(), kDummies);

    // A short text with a prekey, as most sends are: the relay sees the
    // dummies' size. It silences the loop for 30 seconds.
    ASSERT_TRUE(test::poll(relay, pair.bob));
    auto sent = test::send_text(relay, pair.alice, "a short real message", false);
    ASSERT_TRUE(sent) << sent.error().message;
    ASSERT_EQ(sent->delivered, 1u);
    auto real = relay.peek(mailbox_locator(pair.root, pair.alice.key, epoch));
    ASSERT_TRUE(real);
    ASSERT_EQ(real->size(), 1u);
    std::set<std::size_t> sizes;
    for (const auto& [slot, blobs] : dummies)
        for (const auto& d : blobs) sizes.insert(d.size());
    EXPECT_THAT(sizes, ::testing::ElementsAre(real->front().size()));

    clock.at(t + COVER_QUIET_SECS - 1);
    run_cover(relay, CoverCycle::Quiet, 3);
    EXPECT_EQ(total(dummies_of(relay, epoch)), kDummies);
    clock.at(t + COVER_QUIET_SECS);
    run_cover(relay, CoverCycle::Deposited, 1);
    EXPECT_EQ(total(dummies_of(relay, epoch)), kDummies + 1);

    // The poll burns this hour's and the previous hour's dummies, even
    // without contacts.
    test::EnvScope cover{{"WENDLAR_COVER_TRAFFIC", " Yes "}, {"WENDLAR_PROFILE", "offline-cover-none"}};
    auto polled = relay.run<OfflinePollResult>([&]() { return offline_poll(relay.address()); });
    ASSERT_TRUE(polled);
    EXPECT_THAT(polled->messages, ::testing::IsEmpty());
    EXPECT_THAT(dummies_of(relay, epoch), ::testing::IsEmpty());
    EXPECT_THAT(dummies_of(relay, epoch - 1), ::testing::IsEmpty());
    EXPECT_EQ(read_file(profile_file_path(kPollEpochFileName))->size(), 8u);
}

}  // namespace
}  // namespace wendlar
