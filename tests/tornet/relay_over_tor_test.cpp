// Relay requests over the private Tor network: to the configured relay by
// its clearnet address through the exit, and to a relay's onion service.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "relay_client/relay_client.hpp"
#include "relay_client/relay_connect.hpp"
#include "testsupport/relay_process.hpp"
#include "testsupport/scopes.hpp"
#include "tor/client.hpp"
#include "tor/onion_service.hpp"

namespace wendlar {
namespace {

namespace asio = boost::asio;

// The token is one byte repeated, so a deposit and a pull with the same `fill` share a token,
// while the test's two trips (1 and 2) use different ones.
RelayTarget target_at(const std::string& relay, std::uint8_t fill) {
    RelayTarget t;
    t.relay = relay;
    t.token.fill(fill);
    t.pow_bits = 0;
    return t;
}

// Deposits, then pulls back, through whatever path the address takes.
Task<Result<std::string>> round_trip(std::string relay, std::uint8_t fill) {
    // The address is part of the message, so the text that comes back shows which trip it belongs
    // to.
    const Bytes blob = to_bytes("over tor " + relay);
    if (auto d = co_await relay_deposit(target_at(relay, fill), blob); !d) co_return fail(d.error().wrap("deposit"));
    auto got = co_await relay_pull(target_at(relay, fill));
    if (!got) co_return fail(got.error().wrap("pull"));
    if (got->size() != 1) co_return fail("pulled " + std::to_string(got->size()) + " blobs");
    co_return std::string(as_text((*got)[0]));
}

// Copies one direction until the source ends or either side fails. Closing both streams then also
// ends the pump running the other way. The pointers are not owned, so the caller must keep both
// streams alive until this returns.
Task<void> pump(ByteStream* from, ByteStream* to) {
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
        auto n = co_await from->read_some(buf);
        if (!n || *n == 0 || !co_await to->write_all(ByteView(buf.data(), *n))) break;
    }
    from->close();
    to->close();
}

// Carries one onion stream to the relay's TCP port and back.
Task<void> bridge(ByteStreamPtr onion, std::string relay) {
    auto tcp = co_await connect_tcp(relay);
    if (!tcp) co_return;
    // Two coroutines use both streams and either may finish first, so ownership is shared.
    auto out = std::shared_ptr<ByteStream>(std::move(*tcp));
    auto in = std::shared_ptr<ByteStream>(std::move(onion));
    // The streams are passed as parameters, which the coroutine keeps in its own frame. Captures
    // would live in the temporary lambda, which is gone after this statement while the coroutine
    // runs on.
    asio::co_spawn(
        runtime_executor(),
        [](std::shared_ptr<ByteStream> a, std::shared_ptr<ByteStream> b) -> Task<void> {
            co_await pump(a.get(), b.get());
        }(in, out),
        asio::detached);
    // The other direction, from relay to onion, runs in this coroutine itself.
    co_await pump(out.get(), in.get());
}

// Takes the service as a shared pointer so that it stays alive while this detached coroutine
// accepts streams.
Task<void> serve_onion(std::shared_ptr<OnionService> service, std::string relay) {
    StreamAcceptHandlers handlers;
    handlers.on_stream = [relay](ByteStreamPtr stream, std::string) -> Task<void> {
        // Each stream gets a detached bridge, so the handler returns at once instead of lasting as
        // long as the connection.
        asio::co_spawn(runtime_executor(), bridge(std::move(stream), relay), asio::detached);
        co_return;
    };
    co_await service->accept_streams(std::move(handlers));
}

TEST(RelayOverTor, ConfiguredRelayByItsClearnetAddressAndARelayOnionService) {
    test::ScratchDir dir;
    test::RelayProcess relay({.dir = dir.path()});
    ASSERT_TRUE(relay.started()) << relay.err();
    test::EnvScope env{{"WENDLAR_RELAY", "relay.example"},
                       {"WENDLAR_RELAY_TCP", relay.address()},
                       {"WENDLAR_RELAY2", std::nullopt},
                       {"WENDLAR_ALLOW_DIRECT_TCP", std::nullopt}};

    auto r = run_to_completion<std::string>([&]() -> Task<Result<std::string>> {
        // The configured relay, reached by its clearnet address through the
        // exit (the only way: relay.example itself resolves nowhere).
        auto clearnet = co_await round_trip("relay.example", 1);
        // Failures leave through co_return because the ASSERT macros use a plain return, which a
        // coroutine does not allow; the EXPECT ones work here.
        if (!clearnet) co_return fail(clearnet.error().wrap("clearnet over Tor"));
        EXPECT_EQ(*clearnet, "over tor relay.example");
        EXPECT_EQ(relay_status(), RelayStatus::Ready);

        // An onion service in front of the relay.
        auto host = co_await bootstrapped_client("listen", std::nullopt);
        if (!host) co_return fail(host.error().wrap("onion host"));
        auto launched = co_await host->launch_onion_service("relay");
        if (!launched) co_return fail(launched.error().wrap("onion service"));
        auto service = std::make_shared<OnionService>(std::move(*launched));
        // Ends at the first ready status or when no more statuses come, so the address is still
        // checked afterwards.
        while (auto status = co_await service->next_status())
            if (status->ready()) break;
        auto onion = service->onion_address();
        if (!onion) co_return fail("no onion address");
        // Must be started before the trip below, which needs someone to accept its stream on the
        // service.
        asio::co_spawn(runtime_executor(), serve_onion(service, relay.address()), asio::detached);
        const std::string address = *onion + ":" + std::to_string(ONION_PORT);
        auto via_onion = co_await round_trip(address, 2);
        if (!via_onion) co_return fail(via_onion.error().wrap("onion"));
        EXPECT_EQ(*via_onion, "over tor " + address);
        co_return *via_onion;
    });
    ASSERT_TRUE(r) << r.error().chain();
    // Checks the relay's own output as well: a pull handed out one message and burned it. Either
    // trip can have printed this line.
    EXPECT_TRUE(relay.wait_for("→ 1 message(s), burned\n"));
}

}  // namespace
}  // namespace wendlar
