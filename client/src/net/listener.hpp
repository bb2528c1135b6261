// The TCP listener of every server of the program (the relay and its health
// endpoint, `listen`, the browser interface): bound to "host:port", and the
// loop that accepts on it whatever one accept meets. Brings in Asio's
// networking: include it from .cpp files only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

struct ListenOptions {
    // Refuses a text that resolves to any address other than a loopback one,
    // before anything is bound: for what must never face the network.
    bool loopback_only = false;
};

// Why listen_on bound nothing; `error` says it in the program's words, for
// callers that keep none of their own.
struct ListenFailure {
    enum class Step : std::uint8_t {
        Address,      // the text has no usable port
        Resolve,      // the name did not resolve
        NoAddress,    // it resolved to no address at all
        NotLoopback,  // loopback_only, and an address of the network among them
        Bind,         // no address could be bound and listened on
    };
    Step step;
    boost::system::error_code code;  // of Resolve and Bind
    Error error;
};

// A listener on "host:port" (a name, an IPv4 address or a bracketed IPv6
// literal): every address the text resolves to (passively) in turn, the first
// that can be opened, bound (address reuse on) and listened on. Child
// processes do not inherit it.
Task<std::expected<boost::asio::ip::tcp::acceptor, ListenFailure>> listen_on(std::string address,
                                                                             ListenOptions options = {});

// What an accept loop does around each accept, for an acceptor of
// `Protocol` (TCP, or a local socket).
template <class Protocol>
struct BasicAcceptHandlers {
    // Awaited before each accept (a cap waits here for room); none: accept at once.
    std::function<Task<void>()> before_accept;
    // Each accepted connection (which child processes do not inherit); it is
    // awaited before the next accept, so it spawns the connection's own task.
    std::function<Task<void>(typename Protocol::socket)> on_connection;
    // A failed accept (a full descriptor table, an aborted connection): how
    // long to pause before accepting again.
    std::function<std::chrono::milliseconds(const boost::system::error_code&)> on_failure;
};

using AcceptHandlers = BasicAcceptHandlers<boost::asio::ip::tcp>;

// Accepts on `acceptor` until it is closed. Made for TCP and local sockets.
template <class Protocol>
Task<void> accept_loop(boost::asio::basic_socket_acceptor<Protocol>& acceptor, BasicAcceptHandlers<Protocol> handlers);

}  // namespace wendlar
