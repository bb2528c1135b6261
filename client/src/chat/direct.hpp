// Live chat over a plain TCP connection: `listen` serves peers one after
// another, `connect` opens one connection, chats and ends. Both are fast but
// not anonymous, and strict mode refuses them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "net/byte_stream.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/identity.hpp"

namespace wendlar {

// Whether WENDLAR_STRICT asks for anonymous transports only: set to valid
// UTF-8 other than "" and "0" (no trimming, no case folding).
bool strict_mode_on();

// Returns when strict mode is off; otherwise prints the refusal naming
// `transport` on standard error and ends the process with status 3.
void strict_mode_check(std::string_view transport);

// Binds, then serves peers for as long as the process runs: handshakes side
// by side, one chat at a time. Only a failed bind ends it; a failed accept
// is reported and retried after a short pause.
Task<Result<void>> listen_loop(std::string bind_addr, const Identity& identity);

// Connects, runs the handshake as the initiator, pins the peer and runs the
// terminal chat: as the contact `dialled` when a dial resolved the address,
// else as the contact that holds the peer's key, or a new one named by the
// address text.
Task<Result<void>> connect_session(std::string peer_addr, std::optional<std::string> message, const Identity& identity,
                                   std::optional<std::string> dialled = std::nullopt);

// A TCP listener bound to "host:port" (the first resolved address that
// binds). It stays bound until it goes or is closed.
class TcpListener {
public:
    static Task<Result<TcpListener>> bind(std::string address);
    TcpListener(TcpListener&&) noexcept;
    TcpListener& operator=(TcpListener&&) noexcept;
    ~TcpListener();

    // Accepts until the listener is closed, as `handlers` say; after a
    // failed accept it pauses half a second.
    Task<void> accept_all(StreamAcceptHandlers handlers);
    // Stops listening: the accepting ends, also one under way. May be
    // called from any thread.
    void close() noexcept;

    struct Impl;

private:
    explicit TcpListener(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace wendlar
