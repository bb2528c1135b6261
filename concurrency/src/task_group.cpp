/*
 * Counts running tasks under one mutex and parks waiting joins as callbacks, which the last ending
 * task takes out and runs. A spawn raises the count before its coroutine starts; the completion
 * lowers it and keeps the first exception. Plain and timed waits resume by posting to the waiter's
 * own executor, never inside the group's lock. Completions and waits hold the state by shared
 * pointer, so it can outlive the TaskGroup object.
 */
#include "wendlar/concurrency/task_group.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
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
    // Posted, not called: the waiter may still be inside its own initiation when the group is
    // already idle.
    asio::post(ex, [h = std::move(waiter.handler)]() mutable { std::move(h)(); });
}

// A join with a time limit, resumed once: by the end of the tasks or by its
// timer, whichever comes first.
struct TimedJoin {
    TimedJoin(asio::any_io_executor ex, asio::any_completion_handler<void(bool)> h)
        : executor(std::move(ex)), timer(executor), handler(std::move(h)) {}

    void finish(bool ended) {
        std::optional<asio::any_completion_handler<void(bool)>> h;
        {
            std::lock_guard held(mutex);
            // The timer may expire just as the last task ends. Both then get here, and the second
            // must not touch the handler already moved out.
            if (done) return;
            done = true;
            // The timer's wait was started under the group's lock, before the
            // tasks could end: this never runs beside it.
            if (ended) timer.cancel();
            h.emplace(std::move(handler));
        }
        asio::post(executor, [h = std::move(*h), ended]() mutable { std::move(h)(ended); });
    }

    // Declared before `timer`, which the constructor builds from this member.
    asio::any_io_executor executor;
    std::mutex mutex;
    bool done = false;
    asio::steady_timer timer;
    asio::any_completion_handler<void(bool)> handler;
};

}  // namespace

struct TaskGroup::State {
    // What runs (outside the lock) once no task runs; a timed join that
    // gave up takes its entry out again.
    struct Idle {
        std::uint64_t id;
        std::move_only_function<void()> run;
    };

    mutable std::mutex mutex;
    std::size_t running = 0;
    std::exception_ptr failure;
    std::vector<Idle> on_idle;
    std::uint64_t next_id = 0;
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

void TaskGroup::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    spawn(executor, std::move(task), {});
}

void TaskGroup::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, std::function<void()> on_end) {
    {
        std::lock_guard held(state_->mutex);
        // Counted before the coroutine starts: a quick task on another thread would otherwise
        // lower the count below zero, and a wait could see an idle group.
        ++state_->running;
    }
    asio::co_spawn(executor, std::move(task), [s = state_, on_end = std::move(on_end)](std::exception_ptr e) {
        std::vector<State::Idle> released;
        {
            std::lock_guard held(s->mutex);
            // First in order of ending, not of spawning; later exceptions are dropped.
            if (e && !s->failure) s->failure = e;
            if (--s->running == 0) released.swap(s->on_idle);
        }
        // Outside the lock because `on_end` may call count(), which takes the same non-recursive
        // mutex. Running it before the loop lets it finish before the joins released here resume.
        if (on_end) on_end();
        for (auto& idle : released) idle.run();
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
        // The check and the push share one lock, so the last task cannot end between them and
        // leave this join parked for good.
        std::unique_lock held(s->mutex);
        if (s->running == 0) {
            held.unlock();
            resume(std::move(waiter));
            return;
        }
        s->on_idle.push_back({s->next_id++, [w = std::move(waiter)]() mutable { resume(std::move(w)); }});
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
}

asio::awaitable<bool> TaskGroup::wait_for(std::chrono::steady_clock::duration limit) const {
    auto initiation = [s = state_, limit](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        auto join = std::make_shared<TimedJoin>(ex, asio::any_completion_handler<void(bool)>(std::move(handler)));
        std::unique_lock held(s->mutex);
        if (s->running == 0) {
            held.unlock();
            join->finish(true);
            return;
        }
        const std::uint64_t id = s->next_id++;
        s->on_idle.push_back({id, [join] { join->finish(true); }});
        join->timer.expires_after(limit);
        join->timer.async_wait([s, join, id](const boost::system::error_code& ec) {
            // A cancelled wait arrives with an error: finish(true) has already taken the handler.
            if (ec) return;
            {
                std::lock_guard held(s->mutex);
                // Without this, repeated timed waits on a long task would pile up entries. If the
                // last task has already swapped the list out, nothing matches and `done` decides
                // who resumes the join.
                std::erase_if(s->on_idle, [id](const State::Idle& idle) { return idle.id == id; });
            }
            join->finish(false);
        });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(std::move(initiation),
                                                                                       asio::use_awaitable);
}

asio::awaitable<void> TaskGroup::join() const {
    co_await wait();
    // The failure stays stored, so every later join throws it again.
    if (auto failure = first_failure()) std::rethrow_exception(failure);
}

}  // namespace wendlar
