// A ByteStream over any Asio stream socket (TCP or local). This header brings
// in the full networking part of Asio: include it from .cpp files only.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>

#include "net/byte_stream.hpp"

namespace wendlar {

// An OS error keeps its code ("... (os error N)"); any other carries its text.
Error error_from(const boost::system::error_code& ec);

template <class Socket>
class AsioByteStream final : public ByteStream {
public:
    explicit AsioByteStream(Socket socket)
        : state_(std::make_shared<State>(std::move(socket))) {}

    ~AsioByteStream() override { close(); }

    // Every operation on the socket starts on the stream's strand, so a read
    // and a write started on two worker threads never touch the socket at
    // the same moment. (The operations are plain coroutine functions, not
    // capturing lambdas: g++ 12 destroys a capturing coroutine lambda's
    // captures twice when it is handed to co_spawn.)
    Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
        if (buffer.empty()) co_return std::size_t{0};
        auto s = state_;
        co_return co_await boost::asio::co_spawn(s->strand, read_on_strand(s, buffer), boost::asio::use_awaitable);
    }

    Task<Result<void>> write_all(ByteView bytes) override {
        auto s = state_;
        co_return co_await boost::asio::co_spawn(s->strand, write_on_strand(s, bytes), boost::asio::use_awaitable);
    }

    void close() noexcept override {
        auto s = state_;
        // The peer learns of the end at once; releasing the socket waits
        // for the strand (an operation may be starting there right now).
        {
            std::lock_guard held(s->closing);
            boost::system::error_code ignored;
            if (!s->closed) s->socket.shutdown(Socket::shutdown_both, ignored);
        }
        try {
            boost::asio::post(s->strand, [s] {
                std::lock_guard held(s->closing);
                boost::system::error_code ignored;
                s->socket.shutdown(Socket::shutdown_both, ignored);
                s->socket.close(ignored);
                s->closed = true;
            });
        } catch (...) {
            // Posting only fails when memory runs out; the socket then closes
            // when the last reference to it goes.
        }
    }

private:
    struct State;

    static Task<Result<std::size_t>> read_on_strand(std::shared_ptr<State> s, std::span<std::uint8_t> buffer) {
        boost::system::error_code ec;
        std::size_t n = co_await s->socket.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                                           boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec == boost::asio::error::eof) co_return std::size_t{0};
        if (ec) co_return fail(error_from(ec));
        co_return n;
    }

    static Task<Result<void>> write_on_strand(std::shared_ptr<State> s, ByteView bytes) {
        boost::system::error_code ec;
        const std::size_t n =
            co_await boost::asio::async_write(s->socket, boost::asio::buffer(bytes.data(), bytes.size()),
                                              boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec) co_return fail(error_from(ec));
        // The composed write stops without an error when one write takes no
        // bytes; what it did not hand over is a failed write all the same.
        if (n != bytes.size()) co_return fail(kWriteZero);
        co_return Result<void>{};
    }

    struct State {
        explicit State(Socket sock)
            : socket(std::move(sock)), strand(boost::asio::make_strand(socket.get_executor())) {}
        Socket socket;
        boost::asio::strand<typename Socket::executor_type> strand;
        // Held around shutting the socket down off the strand and around
        // closing it on the strand, so the first never meets a descriptor
        // that the second has released (and the system may have reused).
        std::mutex closing;
        bool closed = false;
    };
    std::shared_ptr<State> state_;
};

template <class Socket>
ByteStreamPtr wrap_socket(Socket socket) {
    return std::make_unique<AsioByteStream<Socket>>(std::move(socket));
}

}  // namespace wendlar
