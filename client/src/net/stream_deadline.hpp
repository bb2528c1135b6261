// A time limit on the operations of one byte stream: when it passes before
// it is disarmed, the stream is closed, so whatever waits on it fails.
#pragma once

#include <chrono>
#include <memory>

#include "net/byte_stream.hpp"

namespace wendlar {

class StreamDeadline {
public:
    // Not armed yet. `stream` must outlive the deadline (closing it after the
    // deadline is gone is never attempted).
    explicit StreamDeadline(ByteStream& stream);
    StreamDeadline(const StreamDeadline&) = delete;
    StreamDeadline& operator=(const StreamDeadline&) = delete;
    ~StreamDeadline();

    // Closes the stream `timeout` from now unless disarmed or re-armed first.
    // Called on the runtime (the timer runs on the current executor).
    void arm(std::chrono::steady_clock::duration timeout);
    void disarm() noexcept;
    // Whether it closed the stream.
    bool expired() const noexcept;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace wendlar
