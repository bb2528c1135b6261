// The TCP listener of the relay and of its health endpoint. Brings in Asio's
// networking: include it from .cpp files only.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "base/runtime.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

// A listener on "host:port" (a name, an IPv4 address or a bracketed IPv6
// literal): the first address the text resolves to that can be bound.
Task<Result<boost::asio::ip::tcp::acceptor>> listen_tcp(std::string address);

}  // namespace wendlar
