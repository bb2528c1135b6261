/*
 * Runs a chat's receiver as a task in its own group and makes sure a failure surfaces, either
 * through join() or on stderr when the object goes.
 */
#include "chat/chat_tasks.hpp"

#include <cstdio>

namespace wendlar {

std::shared_ptr<ReceiverTask> ReceiverTask::spawn(std::function<Task<void>(std::shared_ptr<ReceiverTask>)> body,
                                                  std::function<void()> on_end) {
    auto task = std::make_shared<ReceiverTask>();
    task->on_end_ = std::move(on_end);
    auto started = body(task);
    // run() holds `task` by value, so the object lives until the body has ended, even if the
    // caller drops its pointer.
    task->group_.spawn(runtime_executor(), run(task, std::move(started)));
    return task;
}

Task<void> ReceiverTask::run(std::shared_ptr<ReceiverTask> task, Task<void> body) {
    std::exception_ptr failure;
    try {
        co_await std::move(body);
    } catch (...) {
        failure = std::current_exception();
    }
    // Set before the callback, so `on_end_` already sees ended() as true.
    task->ended_.store(true);
    if (task->on_end_) task->on_end_();
    if (failure) std::rethrow_exception(failure);
}

ReceiverTask::~ReceiverTask() {
    const std::exception_ptr failure = group_.first_failure();
    // After join() the waiter receives the exception, so it isn't reported twice.
    if (!failure || joined_.load()) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "internal failure in a task: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "internal failure in a task\n");
    }
}

Task<void> ReceiverTask::join() {
    joined_.store(true);
    co_await group_.join();
}

}  // namespace wendlar
