// The handshake's deadline set by the test for a scope.
#pragma once

#include <chrono>

#include "chat/handshake_driver.hpp"

namespace wendlar::test {

// Handshakes get `deadline` (or what at() sets later) until the scope ends;
// then the deadline that was in place comes back.
class HandshakeDeadlineScope {
public:
    explicit HandshakeDeadlineScope(std::chrono::steady_clock::duration deadline)
        : saved_(replace_handshake_deadline(deadline)) {}
    ~HandshakeDeadlineScope() { replace_handshake_deadline(saved_); }
    HandshakeDeadlineScope(const HandshakeDeadlineScope&) = delete;
    HandshakeDeadlineScope& operator=(const HandshakeDeadlineScope&) = delete;

    void at(std::chrono::steady_clock::duration deadline) { replace_handshake_deadline(deadline); }

private:
    std::chrono::steady_clock::duration saved_;
};

}  // namespace wendlar::test
