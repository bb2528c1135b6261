#include "net/byte_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace wendlar {
namespace {

TEST(ByteStream, BothWaysAtOnceAndEndOfStream) {
    auto r = run_to_completion<int>([]() -> Task<Result<int>> {
        auto pair = local_stream_pair();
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

}  // namespace
}  // namespace wendlar
