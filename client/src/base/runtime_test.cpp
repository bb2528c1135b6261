#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

namespace wendlar {
namespace {

namespace asio = boost::asio;

TEST(Runtime, RunsToCompletionWithTimersAndBlockingWork) {
    auto result = run_to_completion<int>([]() -> Task<Result<int>> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
        const auto caller = std::this_thread::get_id();
        auto other = co_await asio::co_spawn(
            blocking_executor(), []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); },
            asio::use_awaitable);
        EXPECT_NE(other, caller);
        co_return 42;
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 42);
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

}  // namespace
}  // namespace wendlar
