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

namespace wendlar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> pause_then(std::chrono::milliseconds pause, std::shared_ptr<std::atomic<int>> ended,
                                 bool throws) {
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::use_awaitable);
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
    pool.join();
    EXPECT_EQ(j.count_before, 3u);
    EXPECT_EQ(j.ended_at_join, 3);
    EXPECT_EQ(j.failure, "task failed / task failed");
}

asio::awaitable<void> join_empty(bool* done) {
    TaskGroup group;
    co_await group.join();
    *done = group.count() == 0 && !group.first_failure();
}

TEST(TaskGroup, AnEmptyGroupJoinsAtOnce) {
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, join_empty(&done), asio::detached);
    io.run();
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace wendlar
