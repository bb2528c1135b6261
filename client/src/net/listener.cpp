/*
 * Binds TCP listeners and runs the accept loop on an acceptor. listen_on goes through parsing,
 * resolving, the optional loopback check and binding in that order, and each failure returns at
 * once with the step it belongs to. accept_loop then takes a caller's acceptor and repeats one
 * cycle: wait for permission, accept, hand the socket on. Failed accepts lead to a pause and
 * another try, and closing the acceptor ends the loop.
 */
#include "net/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>

#include "base/text.hpp"
#include "net/asio_stream.hpp"
#include "net/tcp.hpp"

namespace wendlar {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

bool is_loopback(const asio::ip::address& address) {
    return address.is_loopback() || (address.is_v6() && address.to_v6().is_v4_mapped() &&
                                     asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback());
}

// The first of `endpoints` that can be opened, bound (address reuse on) and
// listened on; the error of the last one tried.
std::expected<tcp::acceptor, boost::system::error_code> bind_first(const asio::any_io_executor& executor,
                                                                   const tcp::resolver::results_type& endpoints) {
    // Returned as it stands only for an empty list, which listen_on has already turned away.
    boost::system::error_code last = make_error_code(boost::system::errc::address_not_available);
    for (const auto& entry : endpoints) {
        // A new acceptor for each entry: one that failed halfway is closed when it goes out of
        // scope, and the next may need another protocol (IPv6, then IPv4).
        tcp::acceptor acceptor(executor);
        boost::system::error_code ec;
        acceptor.open(entry.endpoint().protocol(), ec);
        // Each step runs only while ec is clear, since a later call that succeeded would wipe out
        // the earlier error. Address reuse has to be set before the bind to have an effect on it.
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(entry.endpoint(), ec);
        if (!ec) acceptor.listen(tcp::socket::max_listen_connections, ec);
        if (!ec) return acceptor;
        last = ec;
    }
    return std::unexpected(last);
}

}  // namespace

// The address is taken by value so that the coroutine owns the text while it is suspended in the
// resolver.
Task<std::expected<tcp::acceptor, ListenFailure>> listen_on(std::string address, ListenOptions options) {
    using Step = ListenFailure::Step;
    const HostPort hp = parse_host_port(address);
    if (!hp.port) co_return std::unexpected(ListenFailure{Step::Address, {}, socket_address_error(address)});
    const std::string host(strip_brackets(hp.host));

    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(*hp.port),
                                                            tcp::resolver::passive | tcp::resolver::numeric_service,
                                                            asio::as_tuple(asio::use_awaitable));
    if (rec) co_return std::unexpected(ListenFailure{Step::Resolve, rec, error_from(rec)});
    if (endpoints.empty())
        co_return std::unexpected(ListenFailure{Step::NoAddress, {}, Error("no address to listen on")});
    if (options.loopback_only)
        for (const auto& entry : endpoints)
            if (!is_loopback(entry.endpoint().address()))
                co_return std::unexpected(
                    ListenFailure{Step::NotLoopback, {}, Error(address + " is not a loopback address")});
    auto acceptor = bind_first(executor, endpoints);
    if (!acceptor) co_return std::unexpected(ListenFailure{Step::Bind, acceptor.error(), error_from(acceptor.error())});
    (void)::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
    co_return std::move(*acceptor);
}

// The acceptor is held by reference and must outlive the loop; the handlers are moved or copied
// into the coroutine and live as long as it does.
template <class Protocol>
Task<void> accept_loop(asio::basic_socket_acceptor<Protocol>& acceptor, BasicAcceptHandlers<Protocol> handlers) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        if (handlers.before_accept) {
            Task<void> room = handlers.before_accept();
            co_await std::move(room);
        }
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        // A close during a pending accept reports operation_aborted. One made while a handler or
        // the pause was running shows up as a different error on the next accept, so is_open is
        // checked as well.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            // Without a handler the pause is 100 ms, which keeps a lasting error, such as a full
            // descriptor table, from spinning the loop. A pause of zero or less retries at once.
            const auto pause = handlers.on_failure ? handlers.on_failure(ec) : std::chrono::milliseconds(100);
            if (pause.count() > 0) {
                asio::steady_timer timer(executor, pause);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            continue;
        }
        (void)::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        Task<void> taken = handlers.on_connection(std::move(socket));
        co_await std::move(taken);
    }
}

// The template's body is in this .cpp file, so other files can link only against the protocols
// instantiated here; a further one needs its own line.
template Task<void> accept_loop(tcp::acceptor&, AcceptHandlers);
template Task<void> accept_loop(asio::local::stream_protocol::acceptor&,
                                BasicAcceptHandlers<asio::local::stream_protocol>);

}  // namespace wendlar
