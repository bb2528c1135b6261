#include "chat/chat_tasks.hpp"

#include <boost/asio/co_spawn.hpp>

#include <cstdio>

namespace wendlar {

std::shared_ptr<ReceiverTask> ReceiverTask::spawn(std::function<Task<void>(std::shared_ptr<ReceiverTask>)> body,
                                                  std::function<void()> on_end) {
    auto task = std::make_shared<ReceiverTask>();
    task->on_end_ = std::move(on_end);
    boost::asio::co_spawn(runtime_executor(), body(task), [task](std::exception_ptr e) {
        task->failure_ = e;
        task->ended_.store(true);
        if (task->on_end_) task->on_end_();
        task->done_.notify();
    });
    return task;
}

ReceiverTask::~ReceiverTask() {
    if (!failure_ || joined_.load()) return;
    try {
        std::rethrow_exception(failure_);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "internal failure in a task: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "internal failure in a task\n");
    }
}

Task<void> ReceiverTask::join() {
    joined_.store(true);
    // The handler sets everything before it notifies.
    while (!ended_.load()) co_await done_.wait();
    if (failure_) std::rethrow_exception(failure_);
}

}  // namespace wendlar
