// Two connected local streams for tests that play both ends of a
// connection in one process.
#pragma once

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <utility>

#include "base/runtime.hpp"
#include "net/asio_stream.hpp"
#include "net/byte_stream.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar::test {

// A connected pair on the current runtime.
inline Result<std::pair<ByteStreamPtr, ByteStreamPtr>> local_stream_pair() {
    using boost::asio::local::stream_protocol;
    stream_protocol::socket a(runtime_executor()), b(runtime_executor());
    boost::system::error_code ec;
    boost::asio::local::connect_pair(a, b, ec);
    if (ec) return fail(error_from(ec));
    return std::pair{wrap_socket(std::move(a)), wrap_socket(std::move(b))};
}

}  // namespace wendlar::test
