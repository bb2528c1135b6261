#include "net/byte_stream.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/system_error.hpp>

#include "net/asio_stream.hpp"

namespace wendlar {

Error error_from(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::asio::error::get_system_category())
        return Error::os(ec.value());
    return Error(ec.message());
}

Task<Result<void>> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        auto n = co_await stream.read_some(buffer.subspan(done));
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0) co_return fail(kUnexpectedEof);
        done += *n;
    }
    co_return Result<void>{};
}

Result<std::pair<ByteStreamPtr, ByteStreamPtr>> local_stream_pair() {
    using boost::asio::local::stream_protocol;
    stream_protocol::socket a(runtime_executor()), b(runtime_executor());
    boost::system::error_code ec;
    boost::asio::local::connect_pair(a, b, ec);
    if (ec) return fail(error_from(ec));
    return std::pair{wrap_socket(std::move(a)), wrap_socket(std::move(b))};
}

}  // namespace wendlar
