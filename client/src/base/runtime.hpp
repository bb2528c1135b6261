// The asynchronous runtime of one command: a multi-threaded executor built
// for the command's top-level operation and dropped when it completes.
// Runtimes never nest.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>

#include "wendlar/core/error.hpp"

namespace wendlar {

template <class T>
using Task = boost::asio::awaitable<T>;

namespace detail {
// Builds the runtime, runs `op` on it to completion, drops the runtime.
// Returns an error when the runtime cannot be built; rethrows what `op` threw.
Result<void> run_erased(std::function<Task<void>()> op);
}  // namespace detail

// One runtime per command: `op` runs to completion on a runtime with one
// worker per processor, a pool for blocking work, I/O and timers. The
// runtime's failure to start is returned as the result's error.
template <class T>
Result<T> run_to_completion(std::function<Task<Result<T>>()> op) {
    std::optional<Result<T>> out;
    auto ran = detail::run_erased([&]() -> Task<void> { out.emplace(co_await op()); });
    if (!ran) return std::unexpected(std::move(ran.error()));
    if (!out) return fail("the operation did not complete");
    return std::move(*out);
}

// The executor of the runtime that is running now (inside run_to_completion).
boost::asio::any_io_executor runtime_executor();

// The executor of the pool for blocking work (shared by the runtimes of the
// process; a completion goes back to the awaiting task's executor).
boost::asio::any_io_executor blocking_executor();

}  // namespace wendlar
