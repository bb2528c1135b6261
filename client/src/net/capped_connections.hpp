// The connections a server serves at once: a table of them, capped, and the
// accept loop's wait for room. How room is made (an idle connection closed,
// the one open longest asked to leave) is the server's: the table hands its
// open connections to the server's rule under its lock.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/runtime.hpp"

namespace wendlar {

// `Entry` is the server's record of one connection. The open ones are kept
// in the order they were added (or last moved to the end). One accept loop
// waits for room at a time.
template <class Entry>
class CappedConnections {
public:
    using Open = std::vector<std::shared_ptr<Entry>>;

    explicit CappedConnections(std::size_t cap) : cap_(cap) {}
    CappedConnections(const CappedConnections&) = delete;
    CappedConnections& operator=(const CappedConnections&) = delete;

    std::size_t cap() const noexcept { return cap_; }

    // Takes a connection in, after the others; whether there was room is
    // wait_for_room's to say.
    void add(std::shared_ptr<Entry> entry) {
        std::lock_guard held(mutex_);
        open_.push_back(std::move(entry));
    }

    // Takes a connection out, which wakes a wait for room.
    void remove(const std::shared_ptr<Entry>& entry) {
        {
            std::lock_guard held(mutex_);
            std::erase(open_, entry);
        }
        wake();
    }

    // Puts a connection after all others, runs `then()` under the table's
    // lock, and lets a wait for room look again (its rule may now find room
    // to make).
    template <class F>
    void move_to_end(const std::shared_ptr<Entry>& entry, F&& then) {
        {
            std::lock_guard held(mutex_);
            std::erase(open_, entry);
            open_.push_back(entry);
            std::forward<F>(then)();
        }
        wake();
    }
    void move_to_end(const std::shared_ptr<Entry>& entry) {
        move_to_end(entry, [] {});
    }

    bool has_room() {
        std::lock_guard held(mutex_);
        return open_.size() < cap_;
    }

    std::size_t count() {
        std::lock_guard held(mutex_);
        return open_.size();
    }

    // `f(open)` under the table's lock.
    template <class F>
    decltype(auto) with_open(F&& f) {
        std::lock_guard held(mutex_);
        return std::forward<F>(f)(std::as_const(open_));
    }

    // Returns once fewer than the cap are open, or the table has stopped.
    // While it is full, `make_room(open)` runs under the table's lock: true
    // when room is on its way, and the wait lasts until a connection leaves
    // or move_to_end() is called; false when nothing can be done yet, and the
    // table looks again after `retry` (a zero `retry`: at the same events).
    Task<void> wait_for_room(std::function<bool(const Open&)> make_room,
                             std::chrono::steady_clock::duration retry = {}) {
        for (;;) {
            bool made = false;
            {
                std::lock_guard held(mutex_);
                if (stopped_ || open_.size() < cap_) co_return;
                changed_ = false;  // only what comes after this look counts
                made = make_room(open_);
            }
            if (made || retry == std::chrono::steady_clock::duration::zero()) {
                if (co_await wait_for_change()) co_return;
            } else {
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, retry);
                co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            }
        }
    }

    // Ends a wait for room, and every later one, at once.
    void stop() {
        {
            std::lock_guard held(mutex_);
            stopped_ = true;
        }
        wake();
    }

private:
    // Completes at the next remove(), move_to_end() or stop(): true when
    // there is room (or the table stopped) by then, false to look again.
    // No event is lost between the caller's look and this wait: both are
    // under the lock, and an event that came between them completes it.
    Task<bool> wait_for_change() {
        co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
            [this](auto handler) {
                auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                              boost::asio::execution::outstanding_work.tracked);
                std::move_only_function<void(bool)> resume = [h = std::move(handler),
                                                              ex = std::move(ex)](bool room) mutable {
                    boost::asio::post(ex, [h = std::move(h), room]() mutable { std::move(h)(room); });
                };
                std::unique_lock held(mutex_);
                if (changed_) {
                    changed_ = false;
                    const bool room = stopped_ || open_.size() < cap_;
                    held.unlock();
                    resume(room);
                    return;
                }
                waiter_ = std::move(resume);
            },
            boost::asio::use_awaitable);
    }

    void wake() {
        std::move_only_function<void(bool)> waiter;
        bool room = false;
        {
            std::lock_guard held(mutex_);
            if (!waiter_) {
                changed_ = true;
                return;
            }
            std::swap(waiter, waiter_);
            room = stopped_ || open_.size() < cap_;
        }
        waiter(room);
    }

    const std::size_t cap_;
    std::mutex mutex_;
    Open open_;
    bool stopped_ = false;
    // An event came while no wait was pending: the next wait sees it.
    bool changed_ = false;
    std::move_only_function<void(bool)> waiter_;
};

}  // namespace wendlar
