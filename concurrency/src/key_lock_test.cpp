/*
 * Drives the lock and the key registry through real io_contexts, on one thread or several, and
 * checks who gets the permit, in which order, and that it comes back after a cancellation or a
 * destroyed context. A helper makes a non-waiting attempt on a private context; tests use it to
 * hold a lock from plain code and to show at the end that the permit is free. Completions are
 * posted, so a test sees no result until it polls or runs the context. Registry locks outlive a
 * test, so the tests that go through keys use different key bytes.
 */
#include "wendlar/concurrency/key_lock.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace wendlar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

LockKey key_of(std::uint8_t b) {
    LockKey k{};
    k.fill(b);
    return k;
}

// The permit if it is free now, else an empty guard: a wait on a runtime of
// its own, cancelled unless it was granted at once.
AsyncMutexGuard take_if_free(AsyncMutex& m) {
    asio::io_context io;
    asio::cancellation_signal cancel;
    AsyncMutexGuard taken;
    m.async_lock(asio::bind_cancellation_slot(
        cancel.slot(),
        asio::bind_executor(io, [&](boost::system::error_code, AsyncMutexGuard g) { taken = std::move(g); })));
    // A granted wait has already posted its completion, which this runs. A queued one holds
    // tracked work on the context, so run() would block here until the permit came free.
    io.poll();
    if (!taken) {
        // Cancelling takes the wait out of the queue and posts an aborted completion with an empty
        // guard. The second poll delivers it while the variables the handler refers to still
        // exist.
        cancel.emit(asio::cancellation_type::terminal);
        io.poll();
    }
    return taken;
}

// Runs `io` on `n` threads until it has no more work.
void run_threads(asio::io_context& io, unsigned n) {
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
}

TEST(KeyLock, EqualKeysShareOneLockThatSerialisesCoroutinesOnManyThreads) {
    const LockKey a = key_of(1);
    auto first = key_lock(a);
    EXPECT_EQ(first, key_lock(a));
    // With the local handle reset, the registry's own reference is what keeps the lock at this
    // address.
    AsyncMutex* raw = first.get();
    first.reset();
    EXPECT_EQ(key_lock(a).get(), raw) << "the entry stays after every handle is gone";

    asio::io_context io(4);
    std::atomic<int> inside{0}, most_inside{0};
    // A plain int on purpose: four threads touch it, and only the hand-over of the permit orders
    // their accesses.
    int counter = 0;  // guarded by the key's lock only
    constexpr int kTasks = 16, kRounds = 25;
    for (int t = 0; t < kTasks; ++t) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (int r = 0; r < kRounds; ++r) {
                    auto guard = co_await key_lock(a)->lock();
                    const int now = ++inside;
                    int seen = most_inside.load();
                    // Raises the maximum to `now`. A failed exchange reloads `seen`, so the loop
                    // ends once this thread has stored its value or another has stored one at
                    // least as high.
                    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {}
                    // Read before the suspension and written back after it, so two holders at once
                    // would lose an increment and the total would miss 16 * 25 = 400.
                    const int before = counter;
                    // Suspend while holding it, so other threads get a chance to barge in.
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                    counter = before + 1;
                    --inside;
                }
            },
            asio::detached);
    }
    run_threads(io, 4);
    EXPECT_EQ(most_inside.load(), 1);
    EXPECT_EQ(counter, kTasks * kRounds);
}

TEST(KeyLock, DifferentKeysAreIndependent) {
    // The guard refers to the mutex alone, so it stays valid after the helper's private context is
    // gone.
    auto held = take_if_free(*key_lock(key_of(2)));
    ASSERT_TRUE(held);
    asio::io_context io;
    bool other_done = false, same_done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto g = co_await key_lock(key_of(3))->lock();
            other_done = true;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto g = co_await key_lock(key_of(2))->lock();
            same_done = true;
        },
        asio::detached);
    // The wait on key 2 counts as work, so this call uses its full 100 ms and the context is not
    // stopped; the later run_for therefore needs no restart().
    io.run_for(100ms);
    EXPECT_TRUE(other_done);
    EXPECT_FALSE(same_done) << "the wait on a held key finishes only when its guard goes";
    held.unlock();
    io.run_for(1s);
    EXPECT_TRUE(same_done);
}

TEST(AsyncMutex, WaitersAreServedInOrderAndCancelledOnesNeverTakeThePermit) {
    auto m = AsyncMutex::make();
    auto holder = take_if_free(*m);
    ASSERT_TRUE(holder);
    // This failed attempt queues and leaves again, so the five waits below start with an empty
    // queue.
    EXPECT_FALSE(take_if_free(*m));

    asio::io_context io;
    constexpr int kWaiters = 5;
    asio::cancellation_signal signals[kWaiters];
    std::vector<int> order;
    std::vector<bool> got_guard(kWaiters), aborted(kWaiters);
    for (int i = 0; i < kWaiters; ++i) {
        m->async_lock(asio::bind_cancellation_slot(
            signals[i].slot(), asio::bind_executor(io, [&, i](boost::system::error_code ec, AsyncMutexGuard g) {
                order.push_back(i);
                got_guard[i] = g.owns_lock();
                aborted[i] = ec == asio::error::operation_aborted;
            })));
    }
    // Any cancellation type except none ends a queued wait, hence two different types here.
    signals[1].emit(asio::cancellation_type::terminal);
    signals[3].emit(asio::cancellation_type::total);
    io.poll();
    EXPECT_EQ(order, (std::vector<int>{1, 3})) << "a cancelled wait completes at once";
    holder.unlock();
    io.run();
    // The unlock grants 0; the guard dies when its handler returns, which passes the permit to 2
    // and then to 4. The cancelled 1 and 3 had already completed.
    EXPECT_EQ(order, (std::vector<int>{1, 3, 0, 2, 4}));
    EXPECT_EQ(got_guard, (std::vector<bool>{true, false, true, false, true}));
    EXPECT_EQ(aborted, (std::vector<bool>{false, true, false, true, false}));
    // A late cancellation of a granted wait changes nothing.
    signals[0].emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(take_if_free(*m)) << "the permit is free again";
}

TEST(AsyncMutex, WaitThatTimesOutLeavesTheQueue) {
    using namespace asio::experimental::awaitable_operators;
    auto m = AsyncMutex::make();
    auto holder = take_if_free(*m);
    asio::io_context io(2);
    bool timed_out = false, locked_after = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
            // When the timer wins, the operator cancels the lock wait and resumes only after both
            // branches have ended. Index 1 is the timer, and by then the wait has left the queue.
            auto first = co_await (m->lock() || timer.async_wait(asio::use_awaitable));
            timed_out = first.index() == 1;
            holder.unlock();
            auto g = co_await m->lock();  // would hang if the timed-out wait kept its place
            locked_after = true;
        },
        asio::detached);
    run_threads(io, 2);
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(locked_after);
}

TEST(AsyncMutex, DroppedRuntimeNeverKeepsThePermit) {
    auto m = AsyncMutex::make();
    auto holder = take_if_free(*m);
    // Expires when the coroutine's copy of the token is destroyed, which shows that its frame was
    // freed rather than left in the lock's queue.
    std::weak_ptr<int> waiter_frame;
    {
        asio::io_context io;
        auto token = std::make_shared<int>(0);
        waiter_frame = token;
        asio::co_spawn(
            io,
            [m, token]() -> asio::awaitable<void> {
                auto g = co_await m->lock();
                ADD_FAILURE() << "a wait on a dropped runtime never completes";
            },
            asio::detached);
        io.poll();  // the coroutine is now queued on the lock
    }
    EXPECT_TRUE(waiter_frame.expired()) << "the waiting coroutine went with its runtime";
    holder.unlock();  // nobody left in the queue: the permit is free
    {
        asio::io_context io;
        bool ran = false;
        m->async_lock(asio::bind_executor(io, [&](boost::system::error_code, AsyncMutexGuard) { ran = true; }));
        // The permit was free, so it is granted at once, but the completion is only posted and
        // this context is never run.
        EXPECT_FALSE(ran);
    }  // granted but never run: the guard goes with the dropped completion
    EXPECT_TRUE(take_if_free(*m));
}

}  // namespace
}  // namespace wendlar
