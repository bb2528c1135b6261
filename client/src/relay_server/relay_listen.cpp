/*
 * Turns a textual address into a bound listener in one coroutine: the text is split and checked,
 * resolved without blocking the thread, and the endpoints found go to the executor-taking overload
 * of the same name, every failure coming back as a Result.
 */
#include "relay_server/relay_listen.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "net/asio_stream.hpp"
#include "net/tcp.hpp"

namespace wendlar {

namespace asio = boost::asio;
using asio::ip::tcp;

Task<Result<tcp::acceptor>> listen_tcp(std::string address) {
    const HostPort hp = parse_host_port(address);
    if (!hp.port) co_return fail(socket_address_error(address));
    // The resolver wants a bare literal: "[::1]" must become "::1".
    const std::string host(strip_brackets(hp.host));

    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    // as_tuple hands a resolve failure back in rec instead of throwing it; passive makes an empty
    // host mean the wildcard address.
    auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(*hp.port), tcp::resolver::passive,
                                                            asio::as_tuple(asio::use_awaitable));
    if (rec) co_return fail(error_from(rec));
    if (endpoints.empty()) co_return fail(Error("no address to listen on"));
    auto acceptor = listen_tcp(executor, endpoints);
    if (!acceptor) co_return fail(error_from(acceptor.error()));
    co_return std::move(*acceptor);
}

}  // namespace wendlar
