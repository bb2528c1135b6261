// The receiver task that runs beside a chat's sending side: how it is
// started, told to stop and waited for.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>

#include "base/runtime.hpp"
#include "chat/queues.hpp"
#include "wendlar/concurrency/task_group.hpp"

namespace wendlar {

class ReceiverTask {
public:
    // Spawns `body` on the current runtime. `body` must not be a capturing
    // coroutine lambda (its captures would die with the std::function): let it
    // call a coroutine function that takes what it needs by value. When it ends, in any way,
    // `on_end` runs (from the task's thread) and waiters are released.
    static std::shared_ptr<ReceiverTask> spawn(std::function<Task<void>(std::shared_ptr<ReceiverTask>)> body,
                                               std::function<void()> on_end = {});

    // Asks the task to end without a word: set before its stream is closed,
    // so that the failing read is known to be ours.
    void request_stop() noexcept { stop_.store(true); }
    bool stop_requested() const noexcept { return stop_.load(); }
    bool ended() const noexcept { return ended_.load(); }

    // Waits for the end, then rethrows what the task threw (an internal
    // failure ends the chat as it would have ended the task).
    Task<void> join();

    // A failure nobody joined for is reported when the task object goes.
    ~ReceiverTask();

private:
    // Runs `body`, then marks the end and runs `on_end`, however it ended.
    static Task<void> run(std::shared_ptr<ReceiverTask> task, Task<void> body);

    std::atomic<bool> joined_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    TaskGroup group_;
    std::function<void()> on_end_;
};

}  // namespace wendlar
