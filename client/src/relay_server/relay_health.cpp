/*
 * Answers each connection on a listening address with one HTTP reply that carries the relay's
 * current figures as JSON. The listener binds once, then hands each accepted socket to a short
 * task that reads the figures and formats the whole reply. That task spawns a detached one for the
 * slow part, the exchange with the client under a single deadline. The relay's state is touched
 * only before that hand-over.
 */
#include "relay_server/relay_health.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstdio>

#include "net/asio_stream.hpp"
#include "net/listener.hpp"
#include "net/stream_deadline.hpp"

namespace wendlar {

namespace {

namespace asio = boost::asio;

constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// One connection: one read, whatever it brings, then the report; all within
// kHealthTimeout, else closed without a reply.
Task<void> serve_health_request(ByteStreamPtr stream, std::string reply) {
    StreamDeadline deadline(*stream);
    deadline.arm(kHealthTimeout);
    // The bytes are never parsed and the read's result is dropped, so a failed read also goes on
    // to the write unless the deadline has passed.
    ByteArray<HEALTH_READ_LIMIT> buffer{};
    (void)co_await stream->read_some(buffer);
    if (!deadline.expired()) (void)co_await stream->write_all(as_bytes(reply));
    deadline.disarm();
    stream->close();
}

// The report describes the moment of the connection.
Task<void> take_health_request(asio::ip::tcp::socket socket, std::shared_ptr<RelayShared> shared) {
    const std::string reply = health_http_reply(health_report_json(read_health_figures(*shared)));
    auto executor = co_await asio::this_coro::executor;
    // Only the finished text goes along, so a slow client's task does not keep the relay's state
    // alive.
    asio::co_spawn(executor, serve_health_request(wrap_socket(std::move(socket)), reply), asio::detached);
}

}  // namespace

std::string health_report_json(const HealthFigures& f) {
    // An empty capacity counts as 0.0 instead of dividing by zero; 250 blobs of 2000 give 12.5.
    const double used = f.capacity_blobs == 0
                            ? 0.0
                            : static_cast<double>(f.blobs) * 100.0 / static_cast<double>(f.capacity_blobs);
    return fmt::format(
        "{{\"status\":\"{}\",\"uptime_secs\":{},\"blobs\":{},\"occupied_tokens\":{},\"capacity_blobs\":{},"
        "\"capacity_used_pct\":{:.1f},\"deposits\":{},\"pulls\":{},\"peeks\":{},\"rejects\":{}}}",
        f.refusing ? "refusing" : "ok", f.uptime_secs, f.blobs, f.occupied_tokens, f.capacity_blobs, used, f.deposits,
        f.pulls, f.peeks, f.rejects);
}

std::string health_http_reply(const std::string& body) {
    // The status line is 200 even while deposits are refused, so a probe has to look at the body's
    // status field.
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
}

HealthFigures read_health_figures(RelayShared& shared) {
    HealthFigures f;
    {
        // Held for these three reads only, so they agree with one another; the counters loaded
        // later may already include newer requests.
        std::lock_guard g(shared.lock);
        f.blobs = shared.store.total_blobs();
        f.occupied_tokens = shared.store.occupied_tokens();
        f.capacity_blobs = shared.store.max_blobs_total();
    }
    f.refusing = shared.writer->refusing();
    const auto up = std::chrono::steady_clock::now() - shared.started;
    // The sign is checked before the cast, since a negative span would wrap to a huge unsigned
    // number. Part seconds are dropped: 59.9 s reports 59.
    f.uptime_secs = up.count() < 0
                        ? 0
                        : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count());
    f.deposits = shared.counters.deposits.load();
    f.pulls = shared.counters.pulls.load();
    f.peeks = shared.counters.peeks.load();
    f.rejects = shared.counters.rejects.load();
    return f;
}

Task<void> relay_health_listener(std::string address, std::shared_ptr<RelayShared> shared) {
    auto listener = co_await listen_on(address);
    if (!listener) {
        std::fprintf(stderr, "[relay] health endpoint bind failed on %s: %s\n", address.c_str(),
                     listener.error().error.chain().c_str());
        std::fflush(stderr);
        co_return;
    }
    const std::string line = fmt::format("  health endpoint: http://{}/health (loopback only)\n", address);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);

    AcceptHandlers handlers;
    // The captured pointer keeps the state alive for as long as the handlers exist.
    handlers.on_connection = [shared](asio::ip::tcp::socket socket) {
        return take_health_request(std::move(socket), shared);
    };
    // Ignored; the pause keeps a full descriptor table from spinning.
    handlers.on_failure = [](const boost::system::error_code&) { return kAcceptRetryPause; };
    co_await accept_loop(*listener, std::move(handlers));
}

}  // namespace wendlar
