// The connection cap: a wait for room ends when a connection leaves, when a
// rule that found nothing finds something later, or when the table stops.
#include "net/capped_connections.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>

#include "testsupport/chat_harness.hpp"

namespace wendlar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Conn {
    bool idle = false;  // under the table's lock
};
using Table = CappedConnections<Conn>;

// A rule in the manner of a server's: the first idle connection in the
// table's order is told to go, and goes a moment later (as a closed socket's
// task does), never under the table's lock.
std::function<bool(const Table::Open&)> close_first_idle(Table& table, std::atomic<int>& looks,
                                                         std::shared_ptr<Conn>& closed) {
    return [&table, &looks, &closed](const Table::Open& open) {
        ++looks;
        for (const auto& c : open)
            if (c->idle) {
                closed = c;
                asio::post(runtime_executor(), [&table, c] { table.remove(c); });
                return true;
            }
        return false;
    };
}

// At the cap, the wait lasts until its rule finds a connection to close and
// that one has left: the rule is asked again every `retry`, or, with none,
// when a connection moves to the end (marked idle on the way).
TEST(CappedConnections, AWaitAtTheCapEndsOnceItsRuleMadeRoom) {
    for (const bool polled : {true, false}) {
        auto r = run_to_completion<int>([polled]() -> Task<Result<int>> {
            Table table(3);
            auto a = std::make_shared<Conn>(), b = std::make_shared<Conn>(), c = std::make_shared<Conn>();
            table.add(a), table.add(b), table.add(c);
            std::atomic<int> looks{0};
            std::atomic<bool> done{false};
            std::shared_ptr<Conn> closed;
            asio::co_spawn(
                runtime_executor(),
                [&]() -> Task<void> {
                    co_await table.wait_for_room(close_first_idle(table, looks, closed), polled ? 1ms : 0ms);
                    done = true;
                },
                asio::detached);
            if (!co_await test::eventually([&] { return looks.load() >= 1; }))
                co_return fail(Error("the rule was never asked"));
            if (done) co_return fail(Error("room was found in a full table"));
            if (polled)
                table.with_open([&](const Table::Open&) { a->idle = true; });
            else
                table.move_to_end(b, [&] { b->idle = true; });
            if (!co_await test::eventually([&] { return done.load(); })) co_return fail(Error("the wait never ended"));
            if (closed != (polled ? a : b)) co_return fail(Error("the wrong connection was closed"));
            co_return static_cast<int>(table.count());
        });
        ASSERT_TRUE(r) << r.error().message << (polled ? " (polled)" : " (woken)");
        EXPECT_EQ(*r, 2) << (polled ? "polled" : "woken");
    }
}

// Stopping ends a wait the rule could not end, and every later wait.
TEST(CappedConnections, StopEndsEveryWait) {
    auto r = run_to_completion<int>([]() -> Task<Result<int>> {
        Table table(1);
        table.add(std::make_shared<Conn>());
        std::atomic<int> looks{0}, waits_done{0};
        auto wait = [&]() -> Task<void> {
            co_await table.wait_for_room([&](const Table::Open&) {
                ++looks;
                return false;
            });
            ++waits_done;
        };
        asio::co_spawn(runtime_executor(), wait(), asio::detached);
        if (!co_await test::eventually([&] { return looks.load() >= 1; }))
            co_return fail(Error("the rule was never asked"));
        table.stop();
        co_await wait();
        if (!co_await test::eventually([&] { return waits_done.load() == 2; }))
            co_return fail(Error("a wait outlived the stop"));
        co_return static_cast<int>(table.count());
    });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, 1);
}

}  // namespace
}  // namespace wendlar
