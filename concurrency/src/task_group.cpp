#include "wendlar/concurrency/task_group.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <utility>
#include <vector>

namespace wendlar {

namespace asio = boost::asio;

namespace {

// A suspended join and the executor to resume it on.
struct JoinWaiter {
    asio::any_completion_handler<void()> handler;
    asio::any_io_executor executor;
};

void resume(JoinWaiter waiter) {
    auto ex = waiter.executor;
    asio::post(ex, [h = std::move(waiter.handler)]() mutable { std::move(h)(); });
}

}  // namespace

struct TaskGroup::State {
    mutable std::mutex mutex;
    std::size_t running = 0;
    std::exception_ptr failure;
    std::vector<JoinWaiter> waiters;
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

void TaskGroup::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    {
        std::lock_guard held(state_->mutex);
        ++state_->running;
    }
    asio::co_spawn(executor, std::move(task), [s = state_](std::exception_ptr e) {
        std::vector<JoinWaiter> released;
        {
            std::lock_guard held(s->mutex);
            if (e && !s->failure) s->failure = e;
            if (--s->running == 0) released.swap(s->waiters);
        }
        for (auto& w : released) resume(std::move(w));
    });
}

std::size_t TaskGroup::count() const {
    std::lock_guard held(state_->mutex);
    return state_->running;
}

std::exception_ptr TaskGroup::first_failure() const {
    std::lock_guard held(state_->mutex);
    return state_->failure;
}

asio::awaitable<void> TaskGroup::wait() const {
    // A named initiation: see the header's rules.
    auto initiation = [s = state_](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        JoinWaiter waiter{asio::any_completion_handler<void()>(std::move(handler)), std::move(ex)};
        std::unique_lock held(s->mutex);
        if (s->running == 0) {
            held.unlock();
            resume(std::move(waiter));
            return;
        }
        s->waiters.push_back(std::move(waiter));
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
}

asio::awaitable<void> TaskGroup::join() const {
    co_await wait();
    if (auto failure = first_failure()) std::rethrow_exception(failure);
}

}  // namespace wendlar
