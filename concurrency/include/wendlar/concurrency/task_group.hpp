// A group of detached coroutine tasks that is joined as one: spawn, count,
// join, first failure.
//
// The rules that keep coroutines safe on g++ 12, for the tasks handed to
// spawn and for every co_spawn:
// - Never hand a capturing coroutine lambda to co_spawn (or to spawn): its
//   captures live in the lambda object, which dies before the coroutine
//   does. Call a coroutine function that takes what it needs by value.
// - Name the arguments of a co_await before it: g++ 12 destroys some
//   temporaries of a co_await expression twice. Build an initiation, a
//   string or a task as a named object, then co_await it.
// - A task that outlives its spawner holds what it uses by value or by
//   shared_ptr, never by reference to the spawner's frame.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace wendlar {

class TaskGroup {
public:
    TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `task` on `executor`; it counts as running until it ends, in
    // any way. An exception that ends it is kept when it is the first.
    void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);
    // The same; once `task` has ended and no longer counts, `on_end` runs on
    // the thread that ran it, before any join is resumed. It must not throw.
    void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
               std::function<void()> on_end);

    // The tasks spawned that have not ended yet.
    std::size_t count() const;

    // The exception that ended the first failed task, or none.
    std::exception_ptr first_failure() const;

    // Waits until every task spawned so far (and any they spawn into the
    // group meanwhile) has ended; then rethrows the first failure, if any.
    boost::asio::awaitable<void> join() const;
    // The same wait without rethrowing.
    boost::asio::awaitable<void> wait() const;
    // The same wait for at most `limit`: true when every task has ended,
    // false when the limit came first (the tasks run on).
    boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace wendlar
