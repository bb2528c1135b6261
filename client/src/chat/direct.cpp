#include "chat/direct.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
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
    return value && !value->empty() && *value != "0";
}

void strict_mode_check(std::string_view transport) {
    if (!strict_mode_on()) return;
    print_err(
        fmt::format("WENDLAR_STRICT is set: refusing the non-anonymous '{}' transport (fail-closed).\n"
                    "Use the anonymous Tor path instead: tor-listen / tor-connect.\n",
                    transport));
    std::exit(3);
}

namespace {

// The listener's next connection, announced; a failed accept (too many open
// files, an aborted connection, ...) is reported and tried again after a
// pause. None once the listener is closed.
Task<std::optional<ByteStreamPtr>> accept_peer(std::shared_ptr<TcpListener> listener) {
    for (;;) {
        auto accepted = co_await listener->accept_with_peer();
        if (accepted) {
            stdout_sink().write(fmt::format("peer connected from {}\n", accepted->second));
            co_return std::move(accepted->first);
        }
        if (listener->closed()) co_return std::nullopt;
        print_err(fmt::format("accept error: {}\n", accepted.error().message));
        asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptRetryPause);
        boost::system::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace

Task<Result<void>> listen_loop(std::string bind_addr, const Identity& identity) {
    auto bound = co_await TcpListener::bind(bind_addr);
    if (!bound) co_return fail(std::move(bound.error()));
    auto listener = std::make_shared<TcpListener>(std::move(*bound));
    stdout_sink().write(fmt::format(
        "listening on {} (direct TCP — fast, NOT anonymous); always-on, waiting for peers...\n", bind_addr));
    TerminalListener setup;
    setup.source.accept = [listener] { return accept_peer(listener); };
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
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<ByteStream> stream = wrap_socket(std::move(socket));
    stdout_sink().write(fmt::format("connected to {}\n", peer_addr));
    if (dialled)
        co_return co_await run_connecting_session(std::move(stream), identity, kDirectLabel, std::move(*dialled),
                                                  std::move(message), PeerNaming::AsNamed);
    co_return co_await run_connecting_session(std::move(stream), identity, kDirectLabel, std::move(peer_addr),
                                              std::move(message), PeerNaming::ByKey);
}

// The acceptor is used on its strand only: an accept waits there while a
// close may come from another thread.
struct TcpListener::Impl {
    explicit Impl(tcp::acceptor a) : acceptor(std::move(a)), strand(asio::make_strand(acceptor.get_executor())) {}
    tcp::acceptor acceptor;
    asio::strand<asio::any_io_executor> strand;
    bool closed = false;                   // on the strand
    std::atomic<bool> closed_flag{false};  // set by close(), from any thread
};

namespace {

Task<Result<std::pair<ByteStreamPtr, std::string>>> accept_on_strand(std::shared_ptr<TcpListener::Impl> impl) {
    if (impl->closed) co_return fail(error_from(asio::error::operation_aborted));
    boost::system::error_code ec;
    tcp::endpoint peer;
    tcp::socket socket = co_await impl->acceptor.async_accept(peer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(error_from(ec));
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return std::pair<ByteStreamPtr, std::string>(wrap_socket(std::move(socket)), peer_text(peer));
}

}  // namespace

TcpListener::TcpListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
TcpListener::~TcpListener() { close(); }

Task<Result<TcpListener>> TcpListener::bind(std::string address) {
    auto acceptor = co_await listen_on(address);
    if (!acceptor && acceptor.error().step == ListenFailure::Step::NoAddress)
        co_return fail("could not resolve to any address");
    if (!acceptor) co_return fail(std::move(acceptor.error().error));
    co_return TcpListener(std::make_shared<Impl>(std::move(*acceptor)));
}

Task<Result<ByteStreamPtr>> TcpListener::accept() {
    auto accepted = co_await accept_with_peer();
    if (!accepted) co_return fail(std::move(accepted.error()));
    co_return std::move(accepted->first);
}

Task<Result<std::pair<ByteStreamPtr, std::string>>> TcpListener::accept_with_peer() {
    auto impl = impl_;
    co_return co_await asio::co_spawn(impl->strand, accept_on_strand(impl), asio::use_awaitable);
}

bool TcpListener::closed() const noexcept { return impl_->closed_flag.load(); }

void TcpListener::close() noexcept {
    if (!impl_) return;
    try {
        impl_->closed_flag.store(true);
        asio::post(impl_->strand, [impl = impl_] {
            impl->closed = true;
            boost::system::error_code ignored;
            impl->acceptor.close(ignored);
        });
    } catch (...) {
        // Posting fails only without memory; the acceptor then closes when
        // the last reference to it goes.
    }
}

std::uint16_t TcpListener::port() const {
    boost::system::error_code ec;
    auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

}  // namespace wendlar
