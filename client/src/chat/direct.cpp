/*
 * Runs both ends of a terminal chat over plain TCP. listen_loop binds a TcpListener and hands its
 * accepting and closing to serve_terminal_listener as callbacks; connect_session tries the
 * resolved endpoints in turn and passes the first that connects to run_connecting_session. The
 * listener works on two executors: its acceptor is used on a strand, while the task for an
 * accepted peer runs on the executor that awaited accept_all. Neither path consults strict mode,
 * which is left to whoever calls strict_mode_check.
 */
#include "chat/direct.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/env.hpp"
#include "base/print.hpp"
#include "base/text.hpp"
#include "chat/handshake_driver.hpp"
#include "chat/output.hpp"
#include "chat/terminal_chat.hpp"
#include "chat/terminal_session.hpp"
#include "net/asio_stream.hpp"
#include "net/listener.hpp"
#include "net/tcp.hpp"
#include "store/identity_store.hpp"

namespace wendlar {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// After a failed accept (too many open files, an aborted connection, ...)
// the listener waits this long before it accepts again.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(500);

// "host:port", the host possibly an IPv6 address in brackets.
Result<HostPort> split_address(std::string_view text) {
    HostPort hp = parse_host_port(text);
    if (!hp.port) return fail(socket_address_error(text));
    // Brackets only set an IPv6 host apart from its port, and the resolver takes the bare address:
    // "[::1]" becomes "::1".
    hp.host = strip_brackets(hp.host);
    return hp;
}

Task<Result<tcp::resolver::results_type>> resolve(std::string_view address) {
    auto hp = split_address(address);
    if (!hp) co_return fail(std::move(hp.error()));
    tcp::resolver resolver(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    auto results = co_await resolver.async_resolve(hp->host, std::to_string(*hp->port), tcp::resolver::flags{},
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(error_from(ec));
    if (results.empty()) co_return fail("could not resolve to any address");
    co_return results;
}

std::string peer_text(const tcp::endpoint& peer) {
    if (peer.address().is_v4()) return fmt::format("{}:{}", peer.address().to_string(), peer.port());
    return fmt::format("[{}]:{}", peer.address().to_string(), peer.port());
}

}  // namespace

bool strict_mode_on() {
    auto value = env_text("WENDLAR_STRICT");
    // Any text but "" and "0" turns it on, so "false" and "00" do too.
    return value && !value->empty() && *value != "0";
}

void strict_mode_check(std::string_view transport) {
    if (!strict_mode_on()) return;
    print_err(
        fmt::format("WENDLAR_STRICT is set: refusing the non-anonymous '{}' transport (fail-closed).\n"
                    "Use the anonymous Tor path instead: tor-listen / tor-connect.\n",
                    transport));
    // std::exit does not destroy objects on the stack, so the check belongs before anything that
    // needs an orderly end.
    std::exit(3);
}

namespace {

// The listener's connections, each announced; a failed accept (too many open
// files, an aborted connection, ...) is reported, and accepting goes on.
Task<void> accept_peers(std::shared_ptr<TcpListener> listener, StreamAcceptHandlers handlers) {
    // The caller's handler is moved into the capture before the member is overwritten, so the
    // wrapper calls that handler and not itself.
    handlers.on_stream = [take = std::move(handlers.on_stream)](ByteStreamPtr stream, std::string from) {
        stdout_sink().write(fmt::format("peer connected from {}\n", from));
        return take(std::move(stream), std::move(from));
    };
    handlers.on_failure = [](const Error& error) { print_err(fmt::format("accept error: {}\n", error.message)); };
    co_await listener->accept_all(std::move(handlers));
}

}  // namespace

// The identity is kept by reference across suspensions and must outlive the task; the address is
// the coroutine's own copy.
Task<Result<void>> listen_loop(std::string bind_addr, const Identity& identity) {
    auto bound = co_await TcpListener::bind(bind_addr);
    if (!bound) co_return fail(std::move(bound.error()));
    // Shared because both callbacks below hold it; the acceptor stays open until it is closed or
    // the last holder goes.
    auto listener = std::make_shared<TcpListener>(std::move(*bound));
    stdout_sink().write(fmt::format(
        "listening on {} (direct TCP — fast, NOT anonymous); always-on, waiting for peers...\n", bind_addr));
    TerminalListener setup;
    setup.source.accept_all = [listener](StreamAcceptHandlers handlers) {
        return accept_peers(listener, std::move(handlers));
    };
    setup.source.close = [listener] { listener->close(); };
    setup.label = std::string(kDirectLabel);
    setup.waiting_line = "\n--- waiting for the next peer (Ctrl-C to stop) ---\n";
    co_return co_await serve_terminal_listener(std::move(setup), identity);
}

Task<Result<void>> connect_session(std::string peer_addr, std::optional<std::string> message, const Identity& identity,
                                   std::optional<std::string> dialled) {
    auto endpoints = co_await resolve(peer_addr);
    if (!endpoints) co_return fail(std::move(endpoints.error()));
    tcp::socket socket(co_await asio::this_coro::executor);
    // Overwritten by each failed attempt, so when no endpoint connects the caller gets the error
    // of the last one tried.
    Error last("could not resolve to any address");
    bool connected = false;
    for (const auto& entry : *endpoints) {
        boost::system::error_code ec;
        socket.close(ec);
        co_await socket.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            connected = true;
            break;
        }
        last = error_from(ec);
    }
    if (!connected) co_return fail(std::move(last));
    boost::system::error_code ignored;
    // Small chat frames then go out without waiting to be merged. The chat works without the
    // option, so a failure to set it is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<ByteStream> stream = wrap_socket(std::move(socket));
    stdout_sink().write(fmt::format("connected to {}\n", peer_addr));
    if (dialled)
        co_return co_await run_connecting_session(std::move(stream), identity, kDirectLabel, std::move(*dialled),
                                                  std::move(message), PeerNaming::AsNamed);
    co_return co_await run_connecting_session(std::move(stream), identity, kDirectLabel, std::move(peer_addr),
                                              std::move(message), PeerNaming::ByKey);
}

// The acceptor is used on its strand only: the accepting runs there while a
// close may come from another thread.
struct TcpListener::Impl {
    // The strand is built from the acceptor member, so `acceptor` must stay declared before
    // `strand`.
    explicit Impl(tcp::acceptor a) : acceptor(std::move(a)), strand(asio::make_strand(acceptor.get_executor())) {}
    tcp::acceptor acceptor;
    asio::strand<asio::any_io_executor> strand;
};

namespace {

using StreamTaker = std::function<Task<void>(ByteStreamPtr, std::string)>;

// One accepted connection handed on with its peer's address, to be taken on
// `executor` (the strand is the acceptor's only); one whose peer has already
// gone (it has no address any more) is dropped.
Task<void> hand_on(tcp::socket socket, const StreamTaker* take, asio::any_io_executor executor) {
    boost::system::error_code ec;
    // Read before the socket is moved into the stream. Returning early destroys the socket, which
    // closes the connection.
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec || !*take) co_return;
    socket.set_option(tcp::no_delay(true), ec);
    Task<void> taken = (*take)(wrap_socket(std::move(socket)), peer_text(peer));
    // Awaiting the spawned task keeps this one unfinished until the peer's task is over, though
    // the work itself runs off the strand.
    co_await asio::co_spawn(executor, std::move(taken), asio::use_awaitable);
}

Task<void> accept_on_strand(std::shared_ptr<TcpListener::Impl> impl, StreamAcceptHandlers handlers,
                            asio::any_io_executor caller) {
    AcceptHandlers accepting;
    accepting.before_accept = std::move(handlers.before_accept);
    // The pointer leads into this coroutine's own `handlers`, so on_stream must stay in place, not
    // moved from, while accept_loop runs.
    accepting.on_connection = [take = &handlers.on_stream, caller](tcp::socket socket) {
        return hand_on(std::move(socket), take, caller);
    };
    // The returned pause applies even when no failure handler was given.
    accepting.on_failure = [report = std::move(handlers.on_failure)](const boost::system::error_code& ec) {
        if (report) report(error_from(ec));
        return kAcceptRetryPause;
    };
    co_await accept_loop(impl->acceptor, std::move(accepting));
}

}  // namespace

TcpListener::TcpListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
// A running accept_all holds its own reference to the Impl, so dropping impl_ alone would not stop
// it.
TcpListener::~TcpListener() { close(); }

Task<Result<TcpListener>> TcpListener::bind(std::string address) {
    auto acceptor = co_await listen_on(address);
    // A failed lookup gets the same wording as in resolve; failures at other steps keep their own
    // error.
    if (!acceptor && acceptor.error().step == ListenFailure::Step::NoAddress)
        co_return fail("could not resolve to any address");
    if (!acceptor) co_return fail(std::move(acceptor.error().error));
    co_return TcpListener(std::make_shared<Impl>(std::move(*acceptor)));
}

Task<void> TcpListener::accept_all(StreamAcceptHandlers handlers) {
    // From here on the coroutine uses this copy and not the listener object, which may be moved or
    // destroyed while accepting goes on.
    auto impl = impl_;
    // Taken before the switch to the strand, so that peers are served where the caller runs.
    auto caller = co_await asio::this_coro::executor;
    Task<void> accepting = accept_on_strand(impl, std::move(handlers), std::move(caller));
    co_await asio::co_spawn(impl->strand, std::move(accepting), asio::use_awaitable);
}

void TcpListener::close() noexcept {
    // A moved-from listener has no Impl, and its destructor still comes through here.
    if (!impl_) return;
    try {
        // Posted, so close() returns before the acceptor is closed. The handler holds the Impl,
        // which lets it run after the listener has been destroyed; closing twice does no harm.
        asio::post(impl_->strand, [impl = impl_] {
            boost::system::error_code ignored;
            impl->acceptor.close(ignored);
        });
    } catch (...) {
        // Posting fails only without memory; the acceptor then closes when
        // the last reference to it goes.
    }
}

}  // namespace wendlar
