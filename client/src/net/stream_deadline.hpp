// The time limit of one connection, for every server and client of the
// program: when it passes while armed, the connection is ended (a byte
// stream closed, or whatever the owner says), so whatever waits on it fails.
// Re-arming is cheap enough for every request of a busy connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "net/byte_stream.hpp"

namespace wendlar {

class StreamDeadline {
public:
    using Clock = std::chrono::steady_clock;

    // Not armed yet. On expiry, closes `stream`, which must outlive the
    // deadline (nothing is closed once the deadline is gone).
    explicit StreamDeadline(ByteStream& stream);
    // On expiry, runs `end_connection` (once per expiry, on the runtime,
    // never after the deadline is gone). It must not call back into the
    // deadline.
    explicit StreamDeadline(std::function<void()> end_connection);
    StreamDeadline(const StreamDeadline&) = delete;
    StreamDeadline& operator=(const StreamDeadline&) = delete;
    ~StreamDeadline();

    // Ends the connection `timeout` from now unless disarmed or re-armed
    // first; replaces the time armed before, sooner or later. Made on the
    // runtime (the timer runs on its executor).
    void arm(Clock::duration timeout);
    // Moves an armed deadline to `timeout` from now when that is sooner
    // (the rest of a request that has begun must follow within it); a later
    // time, or a disarmed deadline, is left as it is.
    void arm_sooner(Clock::duration timeout);
    void disarm() noexcept;
    // Whether it has ended the connection.
    bool expired() const noexcept;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace wendlar
