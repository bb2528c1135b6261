// The asynchronous runtime of one command: a multi-threaded executor built
// for the command's top-level operation and dropped when it completes.
// Runtimes never nest.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "wendlar/core/error.hpp"

namespace wendlar {

template <class T>
using Task = boost::asio::awaitable<T>;

namespace detail {
// Builds the runtime, runs `op` on it to completion, drops the runtime.
// Returns an error when the runtime cannot be built; rethrows what `op` threw.
Result<void> run_erased(std::function<Task<void>()> op, unsigned worker_count);

// The callers of the current runtime that wait for the pool for blocking
// work (runtime.cpp).
struct BlockingWaits;
struct BlockingTicket {
    std::shared_ptr<BlockingWaits> waits;
    std::uint64_t id = 0;
};
// Keeps a caller, to be resumed on `executor` once its call is over.
BlockingTicket await_blocking(boost::asio::any_completion_handler<void()> handler,
                              boost::asio::any_io_executor executor);
// Resumes the caller of `ticket`, unless its runtime has ended meanwhile
// (the caller was freed with it then).
void resume_blocking(const BlockingTicket& ticket);
}  // namespace detail

// One runtime per command: `op` runs to completion on a runtime with
// `workers` workers (0: one per processor; never more than there are
// processors), a pool for blocking work, I/O and timers. The runtime's
// failure to start is returned as the result's error.
template <class T>
Result<T> run_to_completion(std::function<Task<Result<T>>()> op, unsigned workers = 0) {
    std::optional<Result<T>> out;
    auto ran = detail::run_erased([&]() -> Task<void> { out.emplace(co_await op()); }, workers);
    if (!ran) return std::unexpected(std::move(ran.error()));
    if (!out) return fail("the operation did not complete");
    return std::move(*out);
}

// The executor of the runtime that is running now (inside run_to_completion).
boost::asio::any_io_executor runtime_executor();

// The executor of the pool for blocking work (shared by the runtimes of the
// process; a completion goes back to the awaiting task's executor).
boost::asio::any_io_executor blocking_executor();

// Completes once another thread calls the function handed to `arm` (at most
// once, at any time, even before `arm` returns). A call after the runtime
// has ended does nothing: the waiting task was freed with it.
Task<void> resumed_from_elsewhere(std::function<void(std::function<void()> resume)> arm);

// Runs `work` on the pool for blocking work and resumes the calling task of
// the current runtime with its outcome. The pool is never torn down and a
// call may outlive the runtime (a command must not wait for a blocking call
// at its end): a caller still waiting when its runtime ends is freed with
// the runtime, the outcome is dropped, and nothing of the call touches the
// runtime after that. `work` holds what it needs by value.
template <class T>
Task<T> on_blocking_pool(Task<T> work) {
    struct Outcome {
        std::exception_ptr failure;
        std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    };
    auto outcome = std::make_shared<Outcome>();
    // A named initiation: g++ 12 destroys temporaries of a co_await
    // expression twice.
    auto initiation = [&work, outcome](auto handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        detail::BlockingTicket ticket = detail::await_blocking(
            boost::asio::any_completion_handler<void()>(std::move(handler)), executor);
        if constexpr (std::is_void_v<T>) {
            boost::asio::co_spawn(blocking_executor(), std::move(work),
                                  [outcome, ticket = std::move(ticket)](std::exception_ptr e) {
                                      outcome->failure = e;
                                      detail::resume_blocking(ticket);
                                  });
        } else {
            boost::asio::co_spawn(blocking_executor(), std::move(work),
                                  [outcome, ticket = std::move(ticket)](std::exception_ptr e, T value) {
                                      outcome->failure = e;
                                      if (!e) outcome->value.emplace(std::move(value));
                                      detail::resume_blocking(ticket);
                                  });
        }
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(std::move(initiation),
                                                                                       boost::asio::use_awaitable);
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    if constexpr (std::is_void_v<T>)
        co_return;
    else
        co_return std::move(*outcome->value);
}

}  // namespace wendlar
