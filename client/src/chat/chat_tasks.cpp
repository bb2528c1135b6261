#include "chat/chat_tasks.hpp"

#include <boost/asio/co_spawn.hpp>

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

Task<void> ReceiverTask::join() {
    // The handler sets everything before it notifies.
    while (!ended_.load()) co_await done_.wait();
    if (failure_) std::rethrow_exception(failure_);
}

}  // namespace wendlar
