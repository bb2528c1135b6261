// A connection's deadline: what arming, re-arming, arming sooner, disarming
// and destroying it do to the connection. Each case is judged once a
// reference deadline set later than all of theirs has closed its own
// connection: on one worker the timers wake in the order they are due, so
// by then every case's own time has come and gone.
#include "net/stream_deadline.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/stream_pair.hpp"

namespace wendlar {
namespace {

using namespace std::chrono_literals;

// Whether `peer` has seen its other end closed (else it reads a byte sent to it).
Task<bool> other_end_closed(ByteStream& peer) {
    std::uint8_t byte = 0;
    auto got = co_await peer.read_some(std::span(&byte, 1));
    co_return !got || *got == 0;
}

Task<bool> still_open(ByteStream& stream, ByteStream& peer) {
    const std::uint8_t byte = 7;
    if (!co_await peer.write_all(ByteView(&byte, 1))) co_return false;
    co_return !co_await other_end_closed(stream);
}

TEST(StreamDeadline, EachWayOfArmingEndsTheConnectionOnlyWhenItsTimeComes) {
    struct Case {
        std::string name;
        std::function<void(StreamDeadline&)> set;
        bool closes;
    };
    const std::vector<Case> cases = {
        {"armed", [](StreamDeadline& d) { d.arm(100ms); }, true},
        {"disarmed", [](StreamDeadline& d) { d.arm(100ms), d.disarm(); }, false},
        {"re-armed later (activity)",
         [](StreamDeadline& d) {
             d.arm(100ms);
             d.arm(100ms);
             d.arm(30s);
         },
         false},
        {"re-armed sooner", [](StreamDeadline& d) { d.arm(30s), d.arm(100ms); }, true},
        {"disarmed, then armed again", [](StreamDeadline& d) { d.arm(100ms), d.disarm(), d.arm(150ms); }, true},
        {"armed sooner", [](StreamDeadline& d) { d.arm(30s), d.arm_sooner(100ms); }, true},
        {"armed sooner than a sooner time", [](StreamDeadline& d) { d.arm(150ms), d.arm_sooner(30s); }, true},
        {"armed sooner while disarmed", [](StreamDeadline& d) { d.arm_sooner(100ms); }, false},
    };
    auto r = run_to_completion<int>(
        [&]() -> Task<Result<int>> {
            struct Connection {
                ByteStreamPtr ours, peer;
                std::optional<StreamDeadline> deadline;
            };
            std::vector<std::unique_ptr<Connection>> connections;
            for (std::size_t i = 0; i <= cases.size(); ++i) {
                auto pair = test::local_stream_pair();
                if (!pair) co_return fail(std::move(pair.error()));
                auto c = std::make_unique<Connection>(std::move(pair->first), std::move(pair->second));
                c->deadline.emplace(*c->ours);
                connections.push_back(std::move(c));
            }
            for (std::size_t i = 0; i < cases.size(); ++i) cases[i].set(*connections[i]->deadline);
            // One more, armed and then gone: it never closes anything.
            auto gone = test::local_stream_pair();
            if (!gone) co_return fail(std::move(gone.error()));
            std::optional<StreamDeadline>(std::in_place, *gone->first)->arm(100ms);

            Connection& reference = *connections.back();
            reference.deadline->arm(500ms);
            EXPECT_TRUE(co_await other_end_closed(*reference.peer));
            EXPECT_TRUE(reference.deadline->expired());

            for (std::size_t i = 0; i < cases.size(); ++i) {
                Connection& c = *connections[i];
                EXPECT_EQ(c.deadline->expired(), cases[i].closes) << cases[i].name;
                if (cases[i].closes)
                    EXPECT_TRUE(co_await other_end_closed(*c.peer)) << cases[i].name;
                else
                    EXPECT_TRUE(co_await still_open(*c.ours, *c.peer)) << cases[i].name;
            }
            EXPECT_TRUE(co_await still_open(*gone->first, *gone->second)) << "a deadline that is gone";
            co_return 0;
        },
        1);
    ASSERT_TRUE(r) << r.error().chain();
}

// The owner's own ending runs once per expiry, and again when the deadline
// is armed anew after it.
TEST(StreamDeadline, AnOwnEndingRunsOncePerExpiry) {
    auto r = run_to_completion<int>(
        []() -> Task<Result<int>> {
            auto pair = test::local_stream_pair();
            if (!pair) co_return fail(std::move(pair.error()));
            ByteStream& ours = *pair->first;
            int endings = 0;
            StreamDeadline deadline([&] {
                ++endings;
                ours.close();
            });
            deadline.arm(50ms);
            EXPECT_TRUE(co_await other_end_closed(*pair->second));
            EXPECT_EQ(endings, 1);

            auto reference = test::local_stream_pair();
            if (!reference) co_return fail(std::move(reference.error()));
            StreamDeadline ends_later(*reference->first);
            deadline.arm(50ms);
            ends_later.arm(300ms);
            EXPECT_TRUE(co_await other_end_closed(*reference->second));
            EXPECT_EQ(endings, 2);
            co_return 0;
        },
        1);
    ASSERT_TRUE(r) << r.error().chain();
}

}  // namespace
}  // namespace wendlar
