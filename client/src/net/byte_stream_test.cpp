#include "net/byte_stream.hpp"

#include <gtest/gtest.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>

#include "net/asio_stream.hpp"
#include "testsupport/stream_pair.hpp"
#include "wendlar/concurrency/queues.hpp"

namespace wendlar {
namespace {

TEST(ByteStream, BothWaysAtOnceAndEndOfStream) {
    auto r = run_to_completion<int>([]() -> Task<Result<int>> {
        auto pair = test::local_stream_pair();
        if (!pair) co_return fail(pair.error());
        ByteStreamPtr a = std::move(pair->first);
        ByteStreamPtr b = std::move(pair->second);
        // More than any socket buffer holds, in both directions at once: a
        // read and a write in progress together on each stream.
        const Bytes big(1 << 20, 0x5a);
        Bytes at_a(big.size()), at_b(big.size());
        std::atomic<int> written{0};
        auto send = [&](ByteStream& s) -> Task<void> {
            if (co_await s.write_all(big)) ++written;
        };
        boost::asio::co_spawn(runtime_executor(), send(*a), boost::asio::detached);
        boost::asio::co_spawn(runtime_executor(), send(*b), boost::asio::detached);
        auto r1 = co_await read_exact(*a, at_a);
        auto r2 = co_await read_exact(*b, at_b);
        EXPECT_TRUE(r1 && r2);
        for (int i = 0; i < 100 && written < 2; ++i) {
            boost::asio::steady_timer t(runtime_executor(), std::chrono::milliseconds(10));
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        EXPECT_EQ(written, 2);
        EXPECT_EQ(at_a, big);
        EXPECT_EQ(at_b, big);

        a->close();
        ByteArray<8> more{};
        auto eof = co_await read_exact(*b, more);
        EXPECT_FALSE(eof);
        if (!eof) {
            EXPECT_EQ(eof.error().message, kUnexpectedEof);
        }
        auto after_close = co_await a->write_all(as_bytes("x"));
        EXPECT_FALSE(after_close);
        co_return 0;
    });
    ASSERT_TRUE(r) << r.error().message;
}

// Writes done on the calling thread and those that wait on the strand: one
// frame at a time in both directions, each answered before the next, then
// writes to a peer that has gone, which fail with the system's error (and no
// signal ends the process).
TEST(ByteStream, PingPongAndAPeerThatHasGone) {
    auto r = run_to_completion<int>([]() -> Task<Result<int>> {
        auto pair = test::local_stream_pair();
        if (!pair) co_return fail(pair.error());
        ByteStreamPtr a = std::move(pair->first);
        std::shared_ptr<ByteStream> b = std::move(pair->second);
        // The echo owns its stream and is waited for: a read of it may still
        // be finishing on another thread after the close below.
        auto echo = [](std::shared_ptr<ByteStream> s, Wakeup done) -> Task<void> {
            ByteArray<64> got{};
            for (;;) {
                auto n = co_await s->read_some(got);
                if (!n || *n == 0 || !co_await s->write_all(ByteView(got).first(*n))) break;
            }
            done.notify();
        };
        Wakeup echo_done;
        boost::asio::co_spawn(runtime_executor(), echo(b, echo_done), boost::asio::detached);
        for (std::uint8_t i = 0; i < 200; ++i) {
            const ByteArray<3> sent{i, 0x10, static_cast<std::uint8_t>(~i)};
            if (!co_await a->write_all(sent)) co_return fail("write failed");
            ByteArray<3> back{};
            if (!co_await read_exact(*a, back)) co_return fail("read failed");
            EXPECT_EQ(back, sent);
        }
        b->close();
        Result<void> written;
        for (int i = 0; i < 100 && written; ++i) written = co_await a->write_all(Bytes(4096, 1));
        EXPECT_FALSE(written);
        if (!written) {
            EXPECT_EQ(written.error().message, Error::os(EPIPE).message);
        }
        co_await echo_done.wait();
        co_return 0;
    });
    ASSERT_TRUE(r) << r.error().message;
}

// A socket that takes the first `capacity` bytes written to it and then no
// more: every later write completes at once, without an error, having
// written nothing.
class FillingSocket {
public:
    using executor_type = boost::asio::any_io_executor;
    enum shutdown_type { shutdown_both };

    FillingSocket(executor_type ex, std::size_t capacity) : ex_(std::move(ex)), room_(capacity) {}
    executor_type get_executor() { return ex_; }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        const std::size_t n = std::min(room_, boost::asio::buffer_size(buffers));
        room_ -= n;
        return complete(std::forward<Token>(token), n);
    }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers&, Token&& token) {
        return complete(std::forward<Token>(token), 0);
    }
    void shutdown(shutdown_type, boost::system::error_code&) {}
    void close(boost::system::error_code&) {}

private:
    template <class Token>
    auto complete(Token&& token, std::size_t n) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, n](auto handler) {
                auto ex = boost::asio::get_associated_executor(handler, ex_);
                boost::asio::post(
                    ex, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
            },
            token);
    }
    executor_type ex_;
    std::size_t room_;
};

TEST(ByteStream, AWriteThatStopsShortIsAnError) {
    auto r = run_to_completion<int>([]() -> Task<Result<int>> {
        for (std::size_t capacity : {std::size_t{0}, std::size_t{3}}) {
            AsioByteStream<FillingSocket> stream(FillingSocket(runtime_executor(), capacity));
            auto w = co_await stream.write_all(as_bytes("hello"));
            EXPECT_FALSE(w) << capacity;
            if (!w) {
                EXPECT_EQ(w.error().message, kWriteZero);
            }
        }
        AsioByteStream<FillingSocket> roomy(FillingSocket(runtime_executor(), 5));
        EXPECT_TRUE(co_await roomy.write_all(as_bytes("hello")));
        co_return 0;
    });
    ASSERT_TRUE(r) << r.error().message;
}

}  // namespace
}  // namespace wendlar
