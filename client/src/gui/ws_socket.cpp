/*
 * Turns an accepted browser connection into a WebSocket session and sees it through to its end.
 * serve_ws_socket takes over the descriptor, completes the upgrade, runs ws_session with a sender
 * and a receiver, then closes the socket and joins the background tasks. Sender and receiver own
 * one WsState jointly and start each read or write as a coroutine on its strand.
 */
#include "gui/ws_socket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "gui/http.hpp"
#include "gui/live_session.hpp"
#include "net/asio_stream.hpp"
#include "wendlar/concurrency/task_group.hpp"

namespace wendlar {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The socket both halves share. Every operation on it runs on its strand:
// the receiving half's read and the sending half's write come from
// different tasks.
struct WsState {
    // The strand is built from the stream's executor, so ws must stay declared before strand:
    // members are initialised in declaration order.
    explicit WsState(tcp::socket socket) : ws(std::move(socket)), strand(asio::make_strand(ws.get_executor())) {}
    websocket::stream<tcp::socket> ws;
    asio::strand<asio::any_io_executor> strand;
};

// `received` is what was already read from the socket; async_accept parses it as the start of the
// upgrade request before reading more. The decorator has to be set first, since the accept sends
// the reply.
Task<bool> accept_on_strand(std::shared_ptr<WsState> s, std::string received) {
    // The upgrade's reply carries the headers of every reply of the interface.
    s->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        for (const auto& h : gui::kInterfaceReplyHeaders)
            res.set(boost::beast::string_view(h.name.data(), h.name.size()),
                    boost::beast::string_view(h.value.data(), h.value.size()));
    }));
    error_code ec;
    co_await s->ws.async_accept(asio::buffer(received), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    s->ws.text(true);
    co_return true;
}

// Yields one whole message, however many frames carried it. A close by the page and a read error
// both come back as End, a binary message as Other without its content.
Task<PageMessage> read_on_strand(std::shared_ptr<WsState> s) {
    boost::beast::flat_buffer buffer;
    error_code ec;
    co_await s->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return PageMessage{PageMessage::Kind::End, {}};
    if (!s->ws.got_text()) co_return PageMessage{PageMessage::Kind::Other, {}};
    co_return PageMessage{PageMessage::Kind::Text, boost::beast::buffers_to_string(buffer.data())};
}

// `text` is taken by value because the buffer only points at it and must stay valid until the
// write completes. The strand is free while the write is suspended, so it does not queue writes:
// one send must finish before the next starts.
Task<Result<void>> write_on_strand(std::shared_ptr<WsState> s, std::string text) {
    error_code ec;
    co_await s->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(error_from(ec));
    co_return Result<void>{};
}

// Ends the connection without a close message.
Task<void> close_on_strand(std::shared_ptr<WsState> s) {
    error_code ignored;
    // Errors are ignored because the page may already have gone. Closing cancels a read still
    // pending, which then reports End.
    s->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    s->ws.next_layer().close(ignored);
    co_return;
}

class WsReceiver final : public PageReceiver {
public:
    explicit WsReceiver(std::shared_ptr<WsState> s) : s_(std::move(s)) {}
    Task<PageMessage> next() override {
        // The local copy keeps the state alive while the read is suspended, even if this receiver
        // is destroyed meanwhile.
        auto s = s_;
        co_return co_await asio::co_spawn(s->strand, read_on_strand(s), asio::use_awaitable);
    }

private:
    std::shared_ptr<WsState> s_;
};

class WsSender final : public PageSender {
public:
    explicit WsSender(std::shared_ptr<WsState> s) : s_(std::move(s)) {}
    Task<Result<void>> send(std::string text) override {
        auto s = s_;
        co_return co_await asio::co_spawn(s->strand, write_on_strand(s, std::move(text)), asio::use_awaitable);
    }

private:
    std::shared_ptr<WsState> s_;
};

}  // namespace

Task<void> serve_ws_socket(int fd, bool ipv6, asio::any_io_executor executor, std::string received) {
    tcp::socket socket(executor);
    error_code ec;
    socket.assign(ipv6 ? tcp::v6() : tcp::v4(), fd, ec);
    // The socket owns the descriptor only after a successful assign; on failure it has to be
    // closed by hand.
    if (ec) {
        ::close(fd);
        co_return;
    }
    auto state = std::make_shared<WsState>(std::move(socket));
    const bool upgraded = co_await asio::co_spawn(state->strand, accept_on_strand(state, std::move(received)),
                                                  asio::use_awaitable);
    auto background = std::make_shared<TaskGroup>();
    if (upgraded) {
        try {
            co_await ws_session(std::make_unique<WsSender>(state), std::make_unique<WsReceiver>(state), background);
        } catch (const std::exception& e) {
            // An internal failure ends this session only.
            std::fflush(stdout);
            std::fprintf(stderr, "error: %s\n", e.what());
        }
    }
    // Reached after a refused upgrade and after a failed session too. It must come before the
    // join, which could otherwise wait on a read that only the page can end.
    co_await asio::co_spawn(state->strand, close_on_strand(state), asio::use_awaitable);
    // The page's reader ends with the socket closed just now.
    try {
        co_await background->join();
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "error: %s\n", e.what());
    }
}

}  // namespace wendlar
