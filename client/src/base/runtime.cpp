/*
 * Runs one coroutine to completion on a fresh io_context served by several threads, and lets its
 * tasks wait for work done elsewhere. run_erased publishes the runtime in g_current, serves it
 * from the calling thread and its helpers, then takes it apart in a fixed order. A waiting task's
 * handler is parked in BlockingWaits under an id, and whoever finishes the work posts it back
 * through the ticket. Tickets share ownership of that table, not of the runtime, so a late
 * completion finds the table emptied and does nothing.
 */
#include "base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace wendlar {

namespace {

// Calls beyond this many at once queue until a pool thread is free.
constexpr std::size_t kBlockingThreads = 16;  // at most 512

struct Waiter {
    boost::asio::any_completion_handler<void()> handler;
    boost::asio::any_io_executor executor;
};

}  // namespace

struct detail::BlockingWaits {
    std::mutex mutex;
    // Ids are not reused within a runtime, so an old ticket cannot match a later waiter.
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Waiter> waiting;
};

namespace {

struct Runtime {
    boost::asio::io_context io;
    std::shared_ptr<detail::BlockingWaits> blocking_waits = std::make_shared<detail::BlockingWaits>();
};

// Shared by the runtimes of the process and never torn down: a blocking call
// still running when a command ends must not hold up the process's exit.
boost::asio::thread_pool& blocking_pool() {
    static auto* pool = new boost::asio::thread_pool(kBlockingThreads);
    return *pool;
}

std::atomic<Runtime*> g_current{nullptr};

Runtime& current() {
    Runtime* rt = g_current.load(std::memory_order_acquire);
    if (rt == nullptr) throw Fatal("no asynchronous runtime is running");
    return *rt;
}

}  // namespace

boost::asio::any_io_executor runtime_executor() { return current().io.get_executor(); }

boost::asio::any_io_executor blocking_executor() { return blocking_pool().get_executor(); }

detail::BlockingTicket detail::await_blocking(boost::asio::any_completion_handler<void()> handler,
                                              boost::asio::any_io_executor executor) {
    // Needs a running runtime: current() throws Fatal otherwise.
    BlockingTicket ticket{current().blocking_waits, 0};
    std::lock_guard held(ticket.waits->mutex);
    ticket.id = ticket.waits->next_id++;
    ticket.waits->waiting.emplace(ticket.id, Waiter{std::move(handler), std::move(executor)});
    return ticket;
}

void detail::resume_blocking(const BlockingTicket& ticket) {
    std::lock_guard held(ticket.waits->mutex);
    auto it = ticket.waits->waiting.find(ticket.id);
    if (it == ticket.waits->waiting.end()) return;  // the runtime has ended
    // The entry leaves the table before the handler is posted, so a second call with the same
    // ticket finds nothing and the task resumes at most once.
    Waiter waiter = std::move(it->second);
    ticket.waits->waiting.erase(it);
    // Posted under the lock, so that the runtime cannot end in between.
    boost::asio::post(waiter.executor, [h = std::move(waiter.handler)]() mutable { std::move(h)(); });
}

Task<void> resumed_from_elsewhere(std::function<void(std::function<void()> resume)> arm) {
    // A named initiation: g++ 12 destroys temporaries of a co_await
    // expression twice.
    auto initiation = [&arm](auto handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        // Registered before arm runs, since arm may call resume at once and the ticket must
        // already be in the table. The executor is read above because the handler is moved away
        // here.
        detail::BlockingTicket ticket = detail::await_blocking(
            boost::asio::any_completion_handler<void()>(std::move(handler)), executor);
        arm([ticket = std::move(ticket)] { detail::resume_blocking(ticket); });
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(std::move(initiation),
                                                                                       boost::asio::use_awaitable);
}

Result<void> detail::run_erased(std::function<Task<void>()> op, unsigned worker_count) {
    if (g_current.load() != nullptr) throw Fatal("runtimes never nest");
    std::unique_ptr<Runtime> rt;
    try {
        rt = std::make_unique<Runtime>();
    } catch (const std::system_error& e) {
        return fail(Error(std::string("could not build the asynchronous runtime: ") + e.what()));
    }
    g_current.store(rt.get(), std::memory_order_release);

    std::exception_ptr failure;
    // The end of op stops the whole context: tasks still pending are not finished but freed with
    // the runtime below.
    boost::asio::co_spawn(rt->io, op(), [&](std::exception_ptr e) {
        failure = e;
        rt->io.stop();
    });
    // A plain handler that throws ends only itself; the workers go on serving.
    auto serve = [&rt] {
        for (;;) {
            try {
                rt->io.run();
                return;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "internal failure in a task: %s\n", e.what());
            }
        }
    };
    // Keeps run() from returning when it has nothing to do, so the threads leave serve only after
    // stop().
    auto work = boost::asio::make_work_guard(rt->io);
    std::vector<std::thread> workers;
    std::optional<Error> start_error;
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    // With 8 processors, a count of 0 gives 8, 2 gives 2 and 20 gives 8. The calling thread is one
    // of them, hence the loop from 1. An unknown processor count (0) is taken as 1.
    const unsigned n = worker_count == 0 ? processors : std::min(worker_count, processors);
    try {
        for (unsigned i = 1; i < n; ++i) workers.emplace_back(serve);
    } catch (const std::system_error& e) {
        start_error = Error(std::string("could not build the asynchronous runtime: ") + e.what());
        // Lets the workers that did start leave run(), so that the joins below return.
        rt->io.stop();
    }
    if (!start_error) serve();
    for (auto& t : workers) t.join();
    work.reset();
    g_current.store(nullptr, std::memory_order_release);
    // The tasks still waiting for a blocking call go before the runtime
    // does: their calls end later, without them.
    std::map<std::uint64_t, Waiter> dropped;
    {
        // Only the swap happens under the lock. Freeing a handler destroys its coroutine and runs
        // the destructors of its locals, which could come back to this mutex.
        std::lock_guard held(rt->blocking_waits->mutex);
        dropped.swap(rt->blocking_waits->waiting);
    }
    dropped.clear();
    // Comes after the joins and after the dropped handlers, since threads and handlers both still
    // refer to the io_context.
    rt.reset();
    if (start_error) return fail(std::move(*start_error));
    if (failure) std::rethrow_exception(failure);
    return {};
}

}  // namespace wendlar
