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
#include <sys/socket.h>

#include <cerrno>
#include <concepts>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "net/byte_stream.hpp"

namespace wendlar {

// An OS error keeps its code ("... (os error N)"); any other carries its text.
Error error_from(const boost::system::error_code& ec);

template <class Socket>
class AsioByteStream final : public ByteStream {
public:
    explicit AsioByteStream(Socket socket) : state_(std::make_shared<State>(std::move(socket))) {}

    ~AsioByteStream() override { close(); }

    // A read or write that the socket can serve at once is done right here,
    // on the calling thread, with one non-blocking system call on the
    // descriptor. Only one that has to wait goes to the stream's strand,
    // where every operation on the socket object starts, so a read and a
    // write started on two worker threads never touch it at the same moment.
    // (The operations are plain coroutine functions, not capturing lambdas:
    // g++ 12 destroys a capturing coroutine lambda's captures twice when it
    // is handed to co_spawn.)
    Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
        if (buffer.empty()) co_return std::size_t{0};
        auto s = state_;
        if (auto now = s->read_now(buffer)) co_return std::move(*now);
        co_return co_await boost::asio::co_spawn(s->strand, read_on_strand(s, buffer), boost::asio::use_awaitable);
    }

    Task<Result<void>> write_all(ByteView bytes) override {
        auto s = state_;
        std::size_t written = 0;
        if (auto now = s->write_now(bytes, written)) co_return std::move(*now);
        co_return co_await boost::asio::co_spawn(s->strand, write_on_strand(s, bytes.subspan(written)),
                                                 boost::asio::use_awaitable);
    }

    void close() noexcept override {
        auto s = state_;
        // The peer learns of the end at once; releasing the socket waits
        // for the strand (an operation may be starting there right now).
        {
            std::shared_lock held(s->closing);
            boost::system::error_code ignored;
            if (!s->closed) s->socket.shutdown(Socket::shutdown_both, ignored);
        }
        try {
            boost::asio::post(s->strand, [s] {
                std::unique_lock held(s->closing);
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
        const std::size_t n = co_await boost::asio::async_write(
            s->socket, boost::asio::buffer(bytes.data(), bytes.size()),
            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec) co_return fail(error_from(ec));
        // The composed write stops without an error when one write takes no
        // bytes; what it did not hand over is a failed write all the same.
        if (n != bytes.size()) co_return fail(kWriteZero);
        co_return Result<void>{};
    }

    // Sockets with a descriptor of their own get the direct path.
    static constexpr bool kDirect = requires(Socket & s) {
        { s.native_handle() } -> std::convertible_to<int>;
    };

    struct State {
        explicit State(Socket sock) : socket(std::move(sock)), strand(boost::asio::make_strand(socket.get_executor())) {
            if constexpr (kDirect) fd = socket.native_handle();
        }
        Socket socket;
        boost::asio::strand<typename Socket::executor_type> strand;
        // Shared around shutting the socket down off the strand and around
        // the direct calls, exclusive around closing it on the strand: none
        // of the first meets a descriptor that the last has released (and
        // the system may have reused).
        std::shared_mutex closing;
        bool closed = false;
        int fd = -1;
        // Direct calls in a row on each side; every kDirectRun-th operation
        // takes the strand all the same, so a peer that keeps the socket
        // full cannot keep this worker thread from its other tasks.
        unsigned direct_reads = 0, direct_writes = 0;

        // The read done at once, or absent when it has to wait (or goes to
        // the strand anyway).
        std::optional<Result<std::size_t>> read_now(std::span<std::uint8_t> buffer) {
            if (fd < 0 || ++direct_reads % kDirectRun == 0) return std::nullopt;
            std::shared_lock held(closing);
            if (closed) return std::nullopt;
            for (;;) {
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n >= 0) return static_cast<std::size_t>(n);  // 0: the peer ended the stream
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
                return fail(Error::os(errno));
            }
        }

        // The whole write done at once, or absent with `written` bytes handed
        // over when the rest has to wait.
        std::optional<Result<void>> write_now(ByteView bytes, std::size_t& written) {
            if (fd < 0 || bytes.empty() || ++direct_writes % kDirectRun == 0) return std::nullopt;
            std::shared_lock held(closing);
            if (closed) return std::nullopt;
            while (written < bytes.size()) {
                const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written,
                                         MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    written += static_cast<std::size_t>(n);
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::os(errno));
                return std::nullopt;
            }
            return Result<void>{};
        }
    };
    static constexpr unsigned kDirectRun = 64;
    std::shared_ptr<State> state_;
};

template <class Socket>
ByteStreamPtr wrap_socket(Socket socket) {
    return std::make_unique<AsioByteStream<Socket>>(std::move(socket));
}

}  // namespace wendlar
