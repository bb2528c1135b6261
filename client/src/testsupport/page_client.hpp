// The page's side of a WebSocket to the browser interface on 127.0.0.1, for
// the tests in and out of process: texts sent, messages read with a time
// limit.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Beside this file: the process tests include it by its path.
#include "interface_cookies.hpp"

namespace wendlar::test {

class PageClient {
public:
    static constexpr const char* kClosed = "<closed>";
    static constexpr const char* kTimeout = "<timeout>";

    explicit PageClient(std::uint16_t port) {
        ws_.next_layer().connect({boost::asio::ip::address_v4::loopback(), port});
        const std::string origin = "http://127.0.0.1:" + std::to_string(port);
        // The interface's cookie, as the page's browser sends it.
        const std::string cookie = cookie_for(port).value_or("");
        ws_.set_option(boost::beast::websocket::stream_base::decorator(
            [origin, cookie](boost::beast::websocket::request_type& req) {
                req.set(boost::beast::http::field::origin, origin);
                if (!cookie.empty()) req.set(boost::beast::http::field::cookie, cookie);
            }));
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
        ws_.text(true);
    }

    void send(const std::string& text) {
        boost::system::error_code ec;
        ws_.write(boost::asio::buffer(text), ec);
    }
    void send_binary() {
        boost::system::error_code ec;
        ws_.binary(true);
        ws_.write(boost::asio::buffer("\x01\x02", 2), ec);
        ws_.text(true);
    }

    // The next message; kClosed when the socket ends, kTimeout when nothing
    // comes in time (the socket is of no further use then).
    std::string next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (auto message = poll(limit)) return *message;
        drop();
        io_.restart();
        io_.run();
        return kTimeout;
    }
    // As next(), but none when nothing came in time; the read goes on and
    // the next call takes up its result.
    std::optional<std::string> poll(std::chrono::milliseconds limit) {
        if (!reading_) {
            reading_ = true;
            got_.reset();
            buffer_.clear();
            ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) { got_ = ec; });
        }
        io_.restart();
        io_.run_for(limit);
        if (!got_) return std::nullopt;
        reading_ = false;
        if (*got_) return kClosed;
        return boost::beast::buffers_to_string(buffer_.data());
    }
    // The messages up to the first that starts with `prefix` (it included),
    // or up to the end of the socket or a wait of more than `limit`.
    std::vector<std::string> until(std::string_view prefix,
                                   std::chrono::milliseconds limit = std::chrono::seconds(90)) {
        std::vector<std::string> seen;
        for (;;) {
            seen.push_back(next(limit));
            if (seen.back().starts_with(prefix) || seen.back() == kClosed || seen.back() == kTimeout) return seen;
        }
    }
    // The page goes away without a close message.
    void drop() {
        boost::system::error_code ignored;
        ws_.next_layer().close(ignored);
    }

private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
    boost::beast::flat_buffer buffer_;
    std::optional<boost::system::error_code> got_;
    bool reading_ = false;
};

}  // namespace wendlar::test
