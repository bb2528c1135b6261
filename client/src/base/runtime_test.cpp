#include "base/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace wendlar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Task<std::thread::id> thread_id() { co_return std::this_thread::get_id(); }

Task<int> fails_on_pool() {
    throw std::runtime_error("failed on the pool");
    co_return 0;
}

TEST(Runtime, RunsToCompletionWithTimersAndBlockingWork) {
    auto result = run_to_completion<int>([]() -> Task<Result<int>> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
        const auto caller = std::this_thread::get_id();
        Task<std::thread::id> where = thread_id();
        auto other = co_await on_blocking_pool(std::move(where));
        EXPECT_NE(other, caller);
        Task<int> failing = fails_on_pool();
        try {
            (void)co_await on_blocking_pool(std::move(failing));
            ADD_FAILURE() << "no failure came back";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "failed on the pool");
        }
        co_return 42;
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 42);
}

struct SetOnDestruction {
    std::shared_ptr<std::atomic<bool>> flag;
    ~SetOnDestruction() { flag->store(true); }
};

// A blocking call that the test lets end: it says when it has begun, then
// holds its thread until the test opens the gate (or the bound passes, so
// that a runtime that waits for it ends the test instead of hanging it).
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    std::atomic<bool> done{false};
};

Task<void> held_on_pool(std::shared_ptr<Gate> gate) {
    {
        std::unique_lock lock(gate->m);
        gate->entered = true;
        gate->cv.notify_all();
        gate->cv.wait_for(lock, 30s, [&] { return gate->open; });
    }
    gate->done.store(true);
    co_return;
}

Task<void> wait_on_pool(std::shared_ptr<std::atomic<bool>> freed, std::shared_ptr<Gate> gate) {
    SetOnDestruction on_free{std::move(freed)};
    Task<void> work = held_on_pool(std::move(gate));
    co_await on_blocking_pool(std::move(work));
    ADD_FAILURE() << "resumed after its runtime had ended";
}

// Polls `condition` on the runtime until it holds or 30 s pass.
Task<bool> eventually(std::function<bool()> condition) {
    for (int i = 0; i < 6000 && !condition(); ++i) {
        asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
        co_await t.async_wait(asio::use_awaitable);
    }
    co_return condition();
}

// A command does not wait for a blocking call at its end: a task still
// waiting for one is freed with the runtime, and the call, ending later,
// touches nothing of the runtime it came from.
TEST(Runtime, ATaskWaitingForABlockingCallIsFreedWithItsRuntime) {
    auto freed = std::make_shared<std::atomic<bool>>(false);
    auto gate = std::make_shared<Gate>();
    const auto entered = [gate] {
        std::lock_guard lock(gate->m);
        return gate->entered;
    };
    ASSERT_TRUE(run_to_completion<void>([&]() -> Task<Result<void>> {
        asio::co_spawn(co_await asio::this_coro::executor, wait_on_pool(freed, gate), asio::detached);
        std::function<bool()> began = entered;
        EXPECT_TRUE(co_await eventually(std::move(began))) << "the blocking call never began";
        co_return Result<void>{};
    }));
    EXPECT_TRUE(freed->load());
    EXPECT_FALSE(gate->done.load()) << "the runtime waited for the blocking call";
    // The call ends while another runtime runs, which meanwhile takes the
    // memory of the old one; its completion comes right after.
    EXPECT_TRUE(run_to_completion<void>([&]() -> Task<Result<void>> {
        {
            std::lock_guard lock(gate->m);
            gate->open = true;
        }
        gate->cv.notify_all();
        std::function<bool()> ended = [gate] { return gate->done.load(); };
        EXPECT_TRUE(co_await eventually(std::move(ended)));
        asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
        co_await t.async_wait(asio::use_awaitable);
        co_return Result<void>{};
    }));
}

TEST(Runtime, ErrorsAreReturnedAndFailuresRethrown) {
    auto err = run_to_completion<int>([]() -> Task<Result<int>> { co_return fail("refused"); });
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message, "refused");
    EXPECT_THROW(run_to_completion<int>([]() -> Task<Result<int>> {
                     throw Fatal("broken");
                     co_return 1;
                 }),
                 Fatal);
    // Runtimes run one after the other, never nested.
    EXPECT_TRUE(run_to_completion<int>([]() -> Task<Result<int>> { co_return 1; }));
}

// A runtime asked for two workers runs its tasks on no more than two
// threads, however many tasks are ready at once.
TEST(Runtime, RunsOnTheWorkersItIsGiven) {
    std::mutex m;
    std::set<std::thread::id> seen;
    auto r = run_to_completion<void>(
        [&]() -> Task<Result<void>> {
            auto executor = co_await asio::this_coro::executor;
            std::atomic<int> left{16};
            for (int i = 0; i < 16; ++i)
                asio::post(executor, [&] {
                    // Held a moment, so that the next task goes to another
                    // worker if there is one.
                    std::this_thread::sleep_for(2ms);
                    std::lock_guard g(m);
                    seen.insert(std::this_thread::get_id());
                    --left;
                });
            asio::steady_timer t(executor);
            while (left > 0) {
                t.expires_after(1ms);
                co_await t.async_wait(asio::use_awaitable);
            }
            co_return Result<void>{};
        },
        2);
    ASSERT_TRUE(r);
    EXPECT_LE(seen.size(), 2u);
}

}  // namespace
}  // namespace wendlar
