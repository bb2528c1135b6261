/*
 * Runs the task group on real thread pools, and once on a single-threaded context, with short
 * timers as tasks. Each scenario is a coroutine that records what it saw and hands it over through
 * a promise or a flag, so the assertions run on the test's own thread. Mismatches found inside a
 * coroutine are appended as text to the result, which makes the final string comparison fail and
 * show the reason.
 */
#include "wendlar/concurrency/task_group.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace wendlar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Parameters are taken by value because the coroutine outlives the spawning call; the shared
// pointer keeps the counter alive until the task ends.
asio::awaitable<void> pause_then(std::chrono::milliseconds pause, std::shared_ptr<std::atomic<int>> ended,
                                 bool throws) {
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::use_awaitable);
    // Raised before the throw, so a failing task counts as ended too.
    ended->fetch_add(1);
    if (throws) throw std::runtime_error("task failed");
}

struct Joined {
    std::size_t count_before = 0;
    int ended_at_join = 0;
    std::string failure;
};

asio::awaitable<void> spawn_and_join(std::shared_ptr<std::atomic<int>> ended, std::promise<Joined>* out) {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup group;
    group.spawn(ex, pause_then(30ms, ended, false));
    // The failing task ends first by its timer. A join that returned at the first failure would
    // find the counter at 1, not 3, since the other two still have 10 and 30 ms pauses.
    group.spawn(ex, pause_then(1ms, ended, true));
    group.spawn(ex, pause_then(10ms, ended, false));
    Joined j;
    j.count_before = group.count();
    try {
        co_await group.join();
    } catch (const std::runtime_error& e) {
        j.failure = e.what();
    }
    j.ended_at_join = ended->load();
    if (group.count() != 0) j.failure += " (count left)";
    // A second join after the end returns at once with the same failure.
    try {
        co_await group.join();
    } catch (const std::runtime_error& e) {
        j.failure += " / " + std::string(e.what());
    }
    out->set_value(j);
}

TEST(TaskGroup, JoinWaitsForEveryTaskOnManyThreadsAndRethrowsTheFirstFailure) {
    asio::thread_pool pool(4);
    auto ended = std::make_shared<std::atomic<int>>(0);
    std::promise<Joined> result;
    auto joined = result.get_future();
    asio::co_spawn(pool.get_executor(), spawn_and_join(ended, &result), asio::detached);
    const Joined j = joined.get();
    // Lets the coroutine leave its frame before `result`, which it reaches by raw pointer, is
    // destroyed.
    pool.join();
    EXPECT_EQ(j.count_before, 3u);
    EXPECT_EQ(j.ended_at_join, 3);
    // The first half comes from the join that waited, the second from the one made on the idle
    // group.
    EXPECT_EQ(j.failure, "task failed / task failed");
}

asio::awaitable<void> join_empty(bool* done) {
    TaskGroup group;
    co_await group.join();
    *done = group.count() == 0 && !group.first_failure();
}

TEST(TaskGroup, AnEmptyGroupJoinsAtOnce) {
    asio::io_context io;
    // A plain bool is enough: run() executes the coroutine on this same thread.
    bool done = false;
    asio::co_spawn(io, join_empty(&done), asio::detached);
    io.run();
    EXPECT_TRUE(done);
}

// What runs when a task ends: the count has dropped before `on_end` runs,
// and a join waiting for the group is resumed only after it.
asio::awaitable<void> end_then_join(std::promise<std::vector<std::string>>* out) {
    auto ex = co_await asio::this_coro::executor;
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto seen = std::make_shared<std::vector<std::string>>();
    TaskGroup group;
    // Capturing `group` by reference holds because the join below cannot resume until this
    // callback has returned. Calling count() here also shows that the group's lock is free at that
    // point.
    group.spawn(ex, pause_then(5ms, ended, false),
                [&group, seen] { seen->push_back("on_end, count " + std::to_string(group.count())); });
    co_await group.join();
    seen->push_back("joined");
    out->set_value(*seen);
}

TEST(TaskGroup, OnEndRunsOnceTheTaskNoLongerCountsAndBeforeTheJoin) {
    asio::thread_pool pool(4);
    std::promise<std::vector<std::string>> result;
    auto seen = result.get_future();
    asio::co_spawn(pool.get_executor(), end_then_join(&result), asio::detached);
    EXPECT_EQ(seen.get(), (std::vector<std::string>{"on_end, count 0", "joined"}));
    pool.join();
}

// `ended` is the expected result of wait_for: true for a 5 ms task under a 10 s limit, false for a
// 600 ms task under a 20 ms limit.
struct TimedCase {
    const char* name;
    std::chrono::milliseconds task;
    std::chrono::milliseconds limit;
    bool ended;
};

// A wait with a limit: true as soon as the tasks end, false once the limit
// has passed with a task still running (which runs on and is joined after).
asio::awaitable<void> wait_with_limit(TimedCase c, std::promise<std::string>* out) {
    auto ex = co_await asio::this_coro::executor;
    auto ended = std::make_shared<std::atomic<int>>(0);
    TaskGroup group;
    group.spawn(ex, pause_then(c.task, ended, false));
    const auto t0 = std::chrono::steady_clock::now();
    const bool all_ended = co_await group.wait_for(c.limit);
    const auto took = std::chrono::steady_clock::now() - t0;
    std::string outcome = all_ended ? "ended" : "gave up";
    // The task raises the counter before it ends, so true must go with 1 and false with 0.
    if (all_ended != (ended->load() == 1)) outcome += " (the counter disagrees)";
    // The bound is the earlier event plus slack: 5 + 1500 ms in the first case, 20 + 1500 ms in
    // the second. A wait that always ran to its 10 s limit would be late.
    if (took >= std::min(c.task, c.limit) + 1500ms) outcome += " (late)";
    co_await group.wait();
    // With no task running, wait_for answers true without arming its timer, so even a zero limit
    // does not give up.
    if (!co_await group.wait_for(0ms)) outcome += " (not ended after the wait)";
    out->set_value(outcome);
}

TEST(TaskGroup, AWaitWithALimitEndsAtTheTasksEndOrAtTheLimit) {
    for (const TimedCase& c : {TimedCase{"the tasks end first", 5ms, 10'000ms, true},
                               TimedCase{"the limit comes first", 600ms, 20ms, false}}) {
        SCOPED_TRACE(c.name);
        asio::thread_pool pool(4);
        std::promise<std::string> result;
        auto outcome = result.get_future();
        asio::co_spawn(pool.get_executor(), wait_with_limit(c, &result), asio::detached);
        EXPECT_EQ(outcome.get(), c.ended ? "ended" : "gave up");
        const auto t0 = std::chrono::steady_clock::now();
        // The pool's join waits for pending timers. In the first case an uncancelled 10 s timer
        // would hold it well past the 5 s bound below.
        pool.join();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "a timer left armed holds the pool";
    }
}

}  // namespace
}  // namespace wendlar
