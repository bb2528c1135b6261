/*
 * Keeps a process-wide set of live streams that are to be closed when SIGINT or SIGTERM arrives.
 * Each wrapper enters the set when built and leaves it when destroyed, while a single coroutine
 * waits for the signal. That coroutine either hands the number to the caller's function or goes on
 * to end_by_signal, which closes the streams, pauses and raises the signal again.
 */
#include "tor/interrupt.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

namespace wendlar {

namespace {

namespace asio = boost::asio;

class ClosedOnInterrupt;

std::mutex g_streams_lock;
std::set<ClosedOnInterrupt*> g_streams;
std::atomic<bool> g_watching{false};

class ClosedOnInterrupt final : public ByteStream {
public:
    explicit ClosedOnInterrupt(ByteStreamPtr inner) : inner_(std::move(inner)) {
        std::lock_guard held(g_streams_lock);
        g_streams.insert(this);
    }
    // Leaves the set under the lock and before inner_ is destroyed, so close_every_stream cannot
    // reach a stream that is gone.
    ~ClosedOnInterrupt() override {
        std::lock_guard held(g_streams_lock);
        g_streams.erase(this);
    }
    ClosedOnInterrupt(const ClosedOnInterrupt&) = delete;
    ClosedOnInterrupt& operator=(const ClosedOnInterrupt&) = delete;

    Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override { return inner_->read_some(buffer); }
    Task<Result<void>> write_all(ByteView bytes) override { return inner_->write_all(bytes); }
    void close() noexcept override { inner_->close(); }

private:
    ByteStreamPtr inner_;
};

// The lock is held through the close() calls and is not recursive, so a close() must not build or
// destroy a wrapper on this thread.
std::size_t close_every_stream() {
    std::lock_guard held(g_streams_lock);
    for (ClosedOnInterrupt* s : g_streams) s->close();
    return g_streams.size();
}

// The number of the next SIGINT or SIGTERM, 0 when the wait failed. Once
// it returns, the signals have their default action again.
Task<int> next_signal() {
    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
    auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec ? 0 : number;
}

Task<void> watch(std::function<void(int)> stop) {
    // The next runtime may watch again once this one's watch is gone.
    struct Watching {
        ~Watching() { g_watching.store(false); }
    } watching;
    const int number = co_await next_signal();
    if (number == 0) co_return;
    if (stop) {
        stop(number);
        co_return;
    }
    co_await end_by_signal(number);
}

}  // namespace

Task<void> end_by_signal(int signal) {
    if (close_every_stream() > 0) {
        asio::steady_timer pause(co_await asio::this_coro::executor, kEndAfterInterrupt);
        (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Raising a signal under its default action ends the process without flushing stdio, so
    // buffered output would be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

ByteStreamPtr closed_on_interrupt(ByteStreamPtr stream) {
    return std::make_unique<ClosedOnInterrupt>(std::move(stream));
}

void watch_interrupts() { watch_interrupts({}); }

void watch_interrupts(std::function<void(int signal)> stop) {
    // The exchange tests and sets in one step, so of two concurrent calls one starts the watch and
    // the other's `stop` is dropped.
    if (g_watching.exchange(true)) return;
    // A task of the program's whole life.
    asio::co_spawn(runtime_executor(), watch(std::move(stop)), asio::detached);
}

}  // namespace wendlar
