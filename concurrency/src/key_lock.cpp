#include "wendlar/concurrency/key_lock.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>
#include <vector>

namespace wendlar {

namespace {

// One lock for the state of every AsyncMutex and every waiter list. It is
// held only for a few pointer moves, never while a handler runs or is
// destroyed (either can release other locks).
std::mutex& state_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

}  // namespace

namespace detail {

// One queued wait. Lives in its mutex's queue and in the waiter list of the
// execution context it completes on, until it is granted, cancelled or
// dropped; all fields are guarded by state_mutex().
struct LockWaiter {
    // The handler is only ever move-constructed: this version of
    // any_completion_handler recurses without end in its move assignment.
    LockWaiter(std::shared_ptr<AsyncMutex> m, boost::asio::any_io_executor ex, AsyncMutex::Handler h,
               LockWaitService* s)
        : mutex(std::move(m)), executor(std::move(ex)), handler(std::move(h)), service(s) {}

    std::shared_ptr<AsyncMutex> mutex;
    boost::asio::any_io_executor executor;  // tracks outstanding work while queued
    AsyncMutex::Handler handler;
    LockWaitService* service = nullptr;
    std::list<std::shared_ptr<LockWaiter>>::iterator in_mutex;
    std::list<LockWaiter*>::iterator in_service;
    bool queued = false;

    // Leaves both lists. Callers hold state_mutex() and a reference.
    void unlink();
};

// Knows the waits that complete on one execution context, so that shutting
// the context down drops them instead of leaving handlers aimed at a dead
// executor in a queue that outlives it.
class LockWaitService : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit LockWaitService(boost::asio::execution_context& context) : service(context) {}

    void shutdown() override {
        std::vector<std::shared_ptr<LockWaiter>> dropped;
        {
            std::lock_guard lock(state_mutex());
            shut_down = true;
            for (LockWaiter* w : waiters) dropped.push_back(*w->in_mutex);
            for (auto& w : dropped) w->unlink();
        }
        // Destroyed outside the lock: a dropped coroutine may hold other guards.
        for (auto& w : dropped) {
            AsyncMutex::Handler handler = std::move(w->handler);
            auto executor = std::move(w->executor);
            auto mutex = std::move(w->mutex);
        }
    }

    bool shut_down = false;          // guarded by state_mutex()
    std::list<LockWaiter*> waiters;  // guarded by state_mutex()
};

void LockWaiter::unlink() {
    mutex->waiters_.erase(in_mutex);
    service->waiters.erase(in_service);
    queued = false;
}

}  // namespace detail

namespace {

void post_completion(const boost::asio::any_io_executor& executor, AsyncMutex::Handler handler,
                     boost::system::error_code ec, AsyncMutexGuard guard) {
    // Should the context drop this function without running it, the guard
    // goes with it and the permit passes on.
    boost::asio::post(executor, [handler = std::move(handler), ec, guard = std::move(guard)]() mutable {
        std::move(handler)(ec, std::move(guard));
    });
}

// Installed in the cancellation slot of a queued wait.
struct CancelWait {
    std::weak_ptr<detail::LockWaiter> waiter;

    void operator()(boost::asio::cancellation_type type) {
        if (type == boost::asio::cancellation_type::none) return;
        auto w = waiter.lock();
        if (!w) return;
        std::unique_lock lock(state_mutex());
        if (!w->queued) return;  // granted or dropped already
        w->unlink();
        AsyncMutex::Handler handler = std::move(w->handler);
        auto executor = std::move(w->executor);
        auto mutex = std::move(w->mutex);
        lock.unlock();
        post_completion(executor, std::move(handler), boost::asio::error::operation_aborted, {});
    }
};

}  // namespace

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        mutex_ = std::move(other.mutex_);
    }
    return *this;
}

void AsyncMutexGuard::unlock() noexcept {
    if (auto mutex = std::move(mutex_)) mutex->release();
}

void AsyncMutex::start_wait(boost::asio::any_io_executor executor, Handler handler) {
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    auto& service = boost::asio::use_service<detail::LockWaitService>(context);
    auto slot = handler.get_cancellation_slot();

    std::unique_lock lock(state_mutex());
    if (service.shut_down) {
        lock.unlock();
        return;  // the context runs nothing any more: the handler is dropped
    }
    if (!locked_) {
        locked_ = true;
        lock.unlock();
        post_completion(executor, std::move(handler), {}, AsyncMutexGuard(shared_from_this()));
        return;
    }
    auto w = std::make_shared<detail::LockWaiter>(
        shared_from_this(), boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked),
        std::move(handler), &service);
    waiters_.push_back(w);
    w->in_mutex = std::prev(waiters_.end());
    service.waiters.push_back(w.get());
    w->in_service = std::prev(service.waiters.end());
    w->queued = true;
    // Installed before anyone can grant the wait: its completion may resume
    // the coroutine, which then owns the slot again.
    if (slot.is_connected()) slot.emplace<CancelWait>(CancelWait{w});
}

void AsyncMutex::release() noexcept {
    std::unique_lock lock(state_mutex());
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    // The permit passes straight to the longest waiter.
    auto w = waiters_.front();
    w->unlink();
    Handler handler = std::move(w->handler);
    auto executor = std::move(w->executor);
    auto self = std::move(w->mutex);
    lock.unlock();
    post_completion(executor, std::move(handler), {}, AsyncMutexGuard(std::move(self)));
}

boost::asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
    auto self = shared_from_this();
    co_return co_await self->async_lock(boost::asio::use_awaitable);
}

std::shared_ptr<AsyncMutex> key_lock(const LockKey& key) {
    struct Registry {
        std::mutex mutex;
        std::map<LockKey, std::shared_ptr<AsyncMutex>> locks;
    };
    static auto* registry = new Registry;  // never torn down
    std::lock_guard lock(registry->mutex);
    auto& entry = registry->locks[key];
    if (!entry) entry = AsyncMutex::make();
    return entry;
}

}  // namespace wendlar
