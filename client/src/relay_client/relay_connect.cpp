/*
 * Turns a relay address into an open byte stream. relay_connect_with_fallback asks relay_connect,
 * which picks the path from the address and the settings; the Tor paths meet in relay_tor_connect,
 * which takes the one shared Tor client, bootstrapped on first use, and makes its tries under a
 * lock common to the process. prime_relay_task goes through relay_connect as well, without an
 * isolation key, and reports its progress in the status. The shared state is that status and the
 * RelayTor object, whose client is dropped whenever the source is replaced.
 */
#include "relay_client/relay_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/env.hpp"
#include "base/text.hpp"
#include "net/asio_stream.hpp"
#include "net/tcp.hpp"
#include "settings/settings.hpp"
#include "tor/client.hpp"
#include "tor/tor_log.hpp"
#include "wendlar/concurrency/key_lock.hpp"

namespace wendlar {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Relaxed access is enough, as the value stands alone and no other data is published through it.
std::atomic<std::uint8_t> g_status{static_cast<std::uint8_t>(RelayStatus::Idle)};

// The Tor layer's client of the role "relay". The layer offers streams of
// their own circuits, not groups of streams: a request with an isolation key
// gets circuits that no other stream uses, which keeps requests of different
// keys apart.
class TorLayerClient final : public RelayTorClient {
public:
    explicit TorLayerClient(TorClient client) : client_(std::move(client)) {}
    Task<Result<ByteStreamPtr>> open_stream(std::string host, std::uint16_t port,
                                            std::optional<IsolationKey> isolation_key) override {
        // Only the presence of a key is passed on, not its bytes, so two streams with the same key
        // do not share a circuit either.
        co_return co_await client_.connect(std::move(host), port, StreamOptions{.isolated = isolation_key.has_value()});
    }

private:
    TorClient client_;
};

class TorLayerNetwork final : public RelayTorNetwork {
public:
    Task<Result<std::shared_ptr<RelayTorClient>>> bootstrap() override {
        auto client = co_await bootstrapped_client("relay", tor_bridge_setting());
        if (!client) co_return fail(std::move(client.error()));
        co_return std::shared_ptr<RelayTorClient>(std::make_shared<TorLayerClient>(std::move(*client)));
    }
};

// RELAY_TOR_CLIENT with what it is made from, RELAY_CONNECT_LOCK and the
// pauses. Never torn down.
struct RelayTor {
    // Guards network, client and pauses, and is held only for short copies, never across a
    // co_await. The two AsyncMutex pointers are set once at construction and are read without it.
    std::mutex m;
    std::shared_ptr<RelayTorNetwork> network = std::make_shared<TorLayerNetwork>();
    std::shared_ptr<RelayTorClient> client;
    RelayConnectPauses pauses;
    // One bootstrap at a time; later arrivals find the client made.
    std::shared_ptr<AsyncMutex> init = AsyncMutex::make();
    // Taken for a whole run of tries, pauses included, so the Tor connects of the process go one
    // after another.
    std::shared_ptr<AsyncMutex> connect_lock = AsyncMutex::make();
};

RelayTor& relay_tor() {
    static auto* tor = new RelayTor;
    return *tor;
}

RelayConnectPauses pauses() {
    std::lock_guard g(relay_tor().m);
    return relay_tor().pauses;
}

Task<void> pause_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    // as_tuple returns the timer's error as a value, which is dropped here, so an aborted timer
    // does not throw from this wait.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

Task<Result<std::shared_ptr<RelayTorClient>>> shared_relay_tor_client() {
    RelayTor& tor = relay_tor();
    {
        std::lock_guard g(tor.m);
        if (tor.client) co_return tor.client;
    }
    // Callers that arrive during a bootstrap wait here, which is why client is looked up again
    // below: without the second look each of them would bootstrap once more.
    auto held = co_await tor.init->lock();
    std::shared_ptr<RelayTorNetwork> network;
    {
        std::lock_guard g(tor.m);
        if (tor.client) co_return tor.client;
        network = tor.network;
    }
    auto made = co_await network->bootstrap();
    // A failure is not remembered, so the next caller starts a new bootstrap.
    if (!made) co_return fail(std::move(made.error()));
    std::lock_guard g(tor.m);
    // The network may have been replaced meanwhile; the client made for the
    // old one is still returned to this caller, but not kept.
    if (tor.network == network) tor.client = *made;
    co_return *made;
}

std::optional<std::string> fallback_relay() {
    // The environment wins over the configuration, but a variable set to nothing counts as unset.
    if (auto v = env_text("WENDLAR_RELAY2"); v && !v->empty()) return v;
    return config_value("relay2");
}

}  // namespace

RelayStatus relay_status() noexcept { return static_cast<RelayStatus>(g_status.load(std::memory_order_relaxed)); }

void set_relay_status(RelayStatus status) noexcept {
    g_status.store(static_cast<std::uint8_t>(status), std::memory_order_relaxed);
}

Task<Result<ByteStreamPtr>> connect_tcp(std::string address) {
    const HostPort hp = parse_host_port(address);
    if (!hp.port) co_return fail(socket_address_error(address));
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    // The resolver wants a bare host, so "[::1]:9911" is looked up as host ::1 and service 9911.
    auto [rec, endpoints] = co_await resolver.async_resolve(
        std::string(strip_brackets(hp.host)), std::to_string(*hp.port), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return fail(error_from(rec));
    // Returned as it is only if the resolver succeeds with an empty list; otherwise the error of
    // the last address tried replaces it.
    Error last("no address to connect to");
    for (const auto& entry : endpoints) {
        tcp::socket socket(executor);
        auto [ec] = co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            co_return wrap_socket(std::move(socket));
        }
        last = error_from(ec);
    }
    co_return fail(std::move(last));
}

Error tor_bootstrap_error(const Error& bootstrap_error) {
    return Error("Tor bootstrap failed: " + bootstrap_error.chain());
}

Error relay_fallback_error(const Error& primary, const Error& fallback) {
    return Error(fmt::format("primary relay: {}; relay2 fallback: {}", primary.chain(), fallback.chain()));
}

Task<Result<ByteStreamPtr>> relay_tor_connect(std::string host, std::uint16_t port,
                                              std::optional<IsolationKey> isolation_key, bool onion) {
    auto client = co_await shared_relay_tor_client();
    if (!client) co_return fail(tor_bootstrap_error(client.error()));
    // With isolation switched off the key is dropped, and the stream is asked for like one without
    // a key.
    if (!stream_isolation_enabled()) isolation_key.reset();
    const char* label = onion ? "onion" : "tor-exit";
    const auto retry = pauses().connect_retry;

    // Taken after the client is there, so a slow bootstrap does not hold up the queue. With the
    // default pauses a run that fails on all 4 tries keeps the lock for 3 pauses of 5 s, 15 s,
    // plus the tries themselves.
    auto held = co_await relay_tor().connect_lock->lock();
    std::string last;
    for (int attempt = 1; attempt <= RELAY_CONNECT_TRIES; ++attempt) {
        tor_log(fmt::format("{} connect {}/{} (port {})", label, attempt, RELAY_CONNECT_TRIES, port));
        auto stream = co_await (*client)->open_stream(host, port, isolation_key);
        if (stream) {
            tor_log(fmt::format("{} connect OK on try {} (port {})", label, attempt, port));
            set_relay_status(RelayStatus::Ready);
            co_return std::move(*stream);
        }
        last = stream.error().chain();
        tor_log(fmt::format("{} connect try {} failed: {}", label, attempt, last));
        if (attempt < RELAY_CONNECT_TRIES) co_await pause_for(retry);
    }
    held.unlock();
    co_return fail(Error(
        fmt::format("couldn't reach the relay over Tor ({}) after {} tries ({})", label, RELAY_CONNECT_TRIES, last)));
}

Task<Result<ByteStreamPtr>> relay_connect(std::string relay, std::optional<IsolationKey> isolation_key) {
    const HostPort hp = parse_host_port(relay);

    // Clearnet over Tor reaches the configured relay by another address, so
    // it serves only a request meant for that relay.
    if (relay == relay_address_setting()) {
        if (auto tcp_relay = relay_tcp_setting(); tcp_relay && !is_blank(*tcp_relay)) {
            const HostPort via = parse_host_port(trim(*tcp_relay));
            // Without a port this path uses 80, not the 9911 of the others. If its tries fail,
            // control goes on to the choice below by the relay's own host.
            auto stream = co_await relay_tor_connect(via.host, via.port.value_or(RELAY_TCP_DEFAULT_PORT), isolation_key,
                                                     false);
            if (stream) co_return stream;
            tor_log(fmt::format("clearnet-over-Tor failed ({}); falling back to onion", stream.error().chain()));
        }
    }

    // Tested before the direct path, so the opt-in variable does not send an onion name to
    // connect_tcp and its resolver.
    if (hp.host.size() >= 6 && hp.host.ends_with(".onion"))
        co_return co_await relay_tor_connect(hp.host, hp.port.value_or(RELAY_DEFAULT_PORT), isolation_key, true);

    if (is_loopback_host(hp.host) || is_truthy(env_text("WENDLAR_ALLOW_DIRECT_TCP"))) {
        tor_log("direct TCP to relay (loopback or WENDLAR_ALLOW_DIRECT_TCP opt-in)");
        // No default port is filled in here: connect_tcp refuses an address without one. The
        // isolation key has no use on this path.
        co_return co_await connect_tcp(relay);
    }

    co_return co_await relay_tor_connect(hp.host, hp.port.value_or(RELAY_DEFAULT_PORT), isolation_key, false);
}

Task<Result<ByteStreamPtr>> relay_connect_with_fallback(std::string relay, std::optional<IsolationKey> isolation_key) {
    auto primary = co_await relay_connect(relay, isolation_key);
    if (primary) co_return primary;
    // Only the configured relay falls back: a relay the caller named (from an
    // invite, say) is never swapped for another one.
    auto fallback = fallback_relay();
    // In these cases the primary error is returned unchanged; a fallback equal to the relay would
    // only repeat the failed attempt.
    if (!fallback || relay != relay_address_setting() || *fallback == relay) co_return primary;
    tor_log("primary relay failed; trying relay2 fallback");
    auto second = co_await relay_connect(*fallback, isolation_key);
    if (second) co_return second;
    co_return fail(relay_fallback_error(primary.error(), second.error()));
}

Task<void> prime_relay_task() {
    const auto retry = pauses().prime_retry;
    for (int round = 1; round <= RELAY_PRIME_ROUNDS; ++round) {
        set_relay_status(RelayStatus::Connecting);
        // Read anew in each round, so a relay configured during a pause is picked up by the next
        // one.
        const std::string relay = relay_address_setting();
        // This error stays in place when the address is empty, so such a round counts as failed
        // and is retried.
        Result<ByteStreamPtr> stream = fail("no relay configured to prime");
        if (!relay.empty()) stream = co_await relay_connect(relay, std::nullopt);
        if (stream) {
            (*stream)->close();
            set_relay_status(RelayStatus::Ready);
            tor_log("relay circuit primed ✓ (ready)");
            co_return;
        }
        tor_log(fmt::format("relay prime round {}/{} failed: {}", round, RELAY_PRIME_ROUNDS, stream.error().chain()));
        if (round < RELAY_PRIME_ROUNDS) co_await pause_for(retry);
    }
    set_relay_status(RelayStatus::Error);
}

RelayTorSource replace_relay_tor_source(RelayTorSource source) {
    RelayTor& tor = relay_tor();
    std::lock_guard g(tor.m);
    // Copied out before the overwrite, so handing the returned value back in later restores the
    // network and the pauses, though not the client.
    RelayTorSource before{tor.network, tor.pauses};
    tor.network = source.network ? std::move(source.network) : std::make_shared<TorLayerNetwork>();
    tor.pauses = source.pauses;
    // Callers already holding the old client keep it through their shared_ptr; the next one
    // bootstraps from the new network. A bootstrap under way sees that network has changed and
    // does not store its client.
    tor.client.reset();
    return before;
}

}  // namespace wendlar
