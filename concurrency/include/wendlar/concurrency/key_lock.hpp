// Asynchronous locks for coroutines, and the process-wide registry that gives
// every 32-byte key one such lock for the life of the process.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstdint>
#include <list>
#include <memory>

namespace wendlar {

class AsyncMutex;

namespace detail {
struct LockWaiter;
class LockWaitService;
}  // namespace detail

// Holds the permit of an AsyncMutex and gives it back when destroyed or
// unlocked. Move-only; an empty guard holds nothing.
class AsyncMutexGuard {
public:
    AsyncMutexGuard() noexcept = default;
    AsyncMutexGuard(AsyncMutexGuard&& other) noexcept = default;
    AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
    AsyncMutexGuard(const AsyncMutexGuard&) = delete;
    AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
    ~AsyncMutexGuard() { unlock(); }

    // Gives the permit back now (to the longest waiter, if any).
    void unlock() noexcept;
    bool owns_lock() const noexcept { return mutex_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

private:
    friend class AsyncMutex;
    explicit AsyncMutexGuard(std::shared_ptr<AsyncMutex> mutex) noexcept : mutex_(std::move(mutex)) {}
    std::shared_ptr<AsyncMutex> mutex_;
};

// A lock with one permit for asynchronous operations. Waiters are served in
// the order they asked (a released permit passes straight to the longest
// waiter, so nobody can overtake the queue). A wait completes on the
// waiter's own executor, never inside the call that asked or released.
//
// A wait that is cancelled through its cancellation slot (for example by the
// `||` of two awaitables, or a cancellation signal) leaves the queue and
// completes with operation_aborted and an empty guard; it never takes the
// permit. When the execution context of a waiter is shut down, its wait is
// dropped without completing, and a permit that was on its way to it comes
// back. Every member can be called from any thread.
//
// Always owned by a shared_ptr (make()); guards keep their mutex alive.
class AsyncMutex : public std::enable_shared_from_this<AsyncMutex> {
    struct Private {};

public:
    using Signature = void(boost::system::error_code, AsyncMutexGuard);
    using Handler = boost::asio::any_completion_handler<Signature>;

    explicit AsyncMutex(Private) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    static std::shared_ptr<AsyncMutex> make() { return std::make_shared<AsyncMutex>(Private{}); }

    // Waits for the permit. The completion gets an error code and the guard
    // (empty unless the code is success). A handler without an executor of
    // its own completes on the system executor.
    template <boost::asio::completion_token_for<Signature> Token>
    auto async_lock(Token&& token) {
        return boost::asio::async_initiate<Token, Signature>(
            [self = shared_from_this()](auto handler) {
                auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
                self->start_wait(boost::asio::any_io_executor(std::move(ex)), Handler(std::move(handler)));
            },
            token);
    }

    // The same wait for a coroutine: throws boost::system::system_error
    // (operation_aborted) when cancelled.
    boost::asio::awaitable<AsyncMutexGuard> lock();

private:
    friend class AsyncMutexGuard;
    friend struct detail::LockWaiter;
    friend class detail::LockWaitService;

    void start_wait(boost::asio::any_io_executor executor, Handler handler);
    void release() noexcept;

    // Guarded by one process-wide lock in key_lock.cpp.
    bool locked_ = false;
    std::list<std::shared_ptr<detail::LockWaiter>> waiters_;
};

using LockKey = std::array<std::uint8_t, 32>;

// The lock of `key`: created on first use and kept for the life of the
// process, so equal keys always give the same lock. Does not take it.
std::shared_ptr<AsyncMutex> key_lock(const LockKey& key);

}  // namespace wendlar
