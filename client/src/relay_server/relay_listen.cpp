#include "relay_server/relay_listen.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "net/asio_stream.hpp"
#include "relay_client/relay_connect.hpp"

namespace wendlar {

namespace asio = boost::asio;
using asio::ip::tcp;

Task<Result<tcp::acceptor>> listen_tcp(std::string address) {
    const HostPort hp = split_host_port(address);
    if (!hp.port) co_return fail(Error(fmt::format("invalid socket address '{}': it needs a port", address)));
    std::string host = hp.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(*hp.port), tcp::resolver::passive,
                                                            asio::as_tuple(asio::use_awaitable));
    if (rec) co_return fail(error_from(rec));
    Error last("no address to listen on");
    for (const auto& entry : endpoints) {
        tcp::acceptor acceptor(executor);
        boost::system::error_code ec;
        acceptor.open(entry.endpoint().protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(entry.endpoint(), ec);
        if (!ec) acceptor.listen(tcp::socket::max_listen_connections, ec);
        if (!ec) co_return std::move(acceptor);
        last = error_from(ec);
    }
    co_return fail(std::move(last));
}

}  // namespace wendlar
