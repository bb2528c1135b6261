/*
 * Turns Boost error codes into the program's own errors, and fills a buffer from a stream by
 * repeated reads.
 */
#include "net/byte_stream.hpp"

#include <boost/system/system_error.hpp>

#include "net/asio_stream.hpp"

namespace wendlar {

Error error_from(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::asio::error::get_system_category())
        return Error::os(ec.value());
    return Error(ec.message());
}

Task<Result<void>> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        auto n = co_await stream.read_some(buffer.subspan(done));
        if (!n) co_return fail(std::move(n.error()));
        // The span passed is never empty here, so 0 can only mean the end of the stream.
        if (*n == 0) co_return fail(kUnexpectedEof);
        done += *n;
    }
    co_return Result<void>{};
}

}  // namespace wendlar
