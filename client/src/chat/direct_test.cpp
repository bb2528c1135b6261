#include "chat/direct.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>

#include <array>
#include <chrono>
#include <functional>
#include <string_view>

#include "chat/handshake_driver.hpp"
#include "net/asio_stream.hpp"
#include "store/identity_store.hpp"
#include "testsupport/chat_harness.hpp"
#include "testsupport/free_port.hpp"
#include "testsupport/handshake_deadline.hpp"

namespace wendlar {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;

Task<Result<tcp::socket>> connect_to(std::uint16_t port) {
    tcp::socket socket(runtime_executor());
    boost::system::error_code ec;
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(error_from(ec));
    co_return socket;
}

// Reads until the other side closes; false when that takes over `limit`.
Task<bool> closed_within(tcp::socket& socket, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::array<char, 4096> buffer{};
    boost::system::error_code ec;
    while (!ec && std::chrono::steady_clock::now() < until)
        co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    co_return static_cast<bool>(ec);
}

// The handshake's deadline here: long enough for the honest peer's handshake
// on a loaded machine, so that it is over well before the silent peer's
// time is up unless it waited for it.
constexpr auto kDeadline = std::chrono::seconds(2);
constexpr std::string_view kSilentDropped =
    "handshake error: the peer did not finish the handshake within 2 s (it stopped while waiting for the peer's "
    "authenticated reply); connection dropped\n";

Task<Result<int>> silent_then_honest(const Identity& listener, std::uint16_t port, const test::StderrCapture* err) {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    asio::co_spawn(runtime_executor(), listen_loop(address, listener), asio::detached);
    Result<tcp::socket> silent = fail("not tried");
    for (int i = 0; i < 200 && !silent; ++i) {
        silent = co_await connect_to(port);
        if (!silent) co_await test::sleep_ms(10);
    }
    if (!silent) co_return fail(silent.error());

    // The peer behind the silent one is served beside it, at once.
    auto honest = co_await connect_to(port);
    if (!honest) co_return fail(honest.error());
    std::shared_ptr<ByteStream> stream = wrap_socket(std::move(*honest));
    const Identity connector = generate_identity();
    NullSink quiet;
    auto session = co_await handshake_initiator(*stream, connector, kDirectLabel, quiet);
    EXPECT_TRUE(session) << session.error().message;
    EXPECT_EQ(session ? session->peer_identity : PublicKey{}, listener.public_key());
    EXPECT_EQ(err->text().find(kSilentDropped), std::string::npos) << "the honest peer waited for the silent one";
    EXPECT_TRUE(co_await closed_within(*silent, std::chrono::seconds(20))) << "the silent peer is let go";
    // The listener says why once the stream it closed has failed its read.
    std::function<bool()> said = [err] { return err->text().find(kSilentDropped) != std::string::npos; };
    EXPECT_TRUE(co_await test::eventually(std::move(said), 20000)) << err->text();
    stream->close();
    // The listener is back for the next peer (its chat is over) once a new
    // connection gets a hello.
    auto next = co_await connect_to(port);
    if (!next) co_return fail(next.error());
    std::array<char, 16> hello{};
    boost::system::error_code ec;
    co_await next->async_read_some(asio::buffer(hello), asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_FALSE(ec) << ec.message();
    co_return 0;
}

// One connection that never speaks does not hold a terminal listener: the
// next peer gets its session beside it, and the silent one is dropped with
// a line once the handshake's time is up. (The same code serves the onion
// listener's peers.)
TEST(ListenLoop, ASilentPeerIsDroppedAndTheNextIsServed) {
    test::HandshakeDeadlineScope deadline(kDeadline);
    const Identity listener = generate_identity();
    const std::uint16_t port = test::free_port();
    test::StderrCapture err;
    testing::internal::CaptureStdout();
    auto r = run_to_completion<int>([&] { return silent_then_honest(listener, port, &err); });
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_THAT(out, HasSubstr("\n--- waiting for the next peer (Ctrl-C to stop) ---\npeer connected from "));
}

}  // namespace
}  // namespace wendlar
