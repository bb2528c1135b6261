#include "relay_server/relay_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sys/resource.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/print.hpp"
#include "net/asio_stream.hpp"
#include "net/capped_connections.hpp"
#include "net/frame.hpp"
#include "net/listener.hpp"
#include "net/relay_wire.hpp"
#include "net/stream_deadline.hpp"
#include "net/tcp.hpp"
#include "relay_server/relay_health.hpp"
#include "relay_server/relay_keep.hpp"
#include "relay_server/relay_open.hpp"
#include "relay_server/relay_server_state.hpp"

namespace wendlar {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kAcceptRetryPause{100};
// A request must be complete this long after its first byte (or sooner, by
// the idle limit): a client that trickles its bytes is closed.
constexpr std::chrono::milliseconds kTrickleLimit{5'000};
// At the cap, a connection that has waited this long for a request may be
// closed to make room, and one open this long may be asked to leave after
// its reply; a new one gets at least this long to send its own.
constexpr std::int64_t kEvictGraceMs = 250;
// How often a full house with nothing to close is looked at again.
constexpr std::chrono::milliseconds kRoomPoll{50};
// How often the request lines are flushed.
constexpr std::chrono::milliseconds kFlushTick{100};
// What one read of a connection may fetch: room for a request of a few KiB
// (a larger one gets room of its own while it is read).
constexpr std::size_t kRequestBuffer = 16 * 1024;
// Descriptors kept free of connections for the store's files and the health
// endpoint.
constexpr std::uint64_t kReservedDescriptors = 64;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

Task<void> pause_for(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// `waiting_since_ms` of a connection closed while it waited.
constexpr std::int64_t kClosing = -1;

// One open connection. Its deadline is armed while the frame being read, or
// the reply being written, must be through, and disarmed while the relay
// itself works. `waiting_since_ms` is when it began to wait for its next
// request (0 while a request is served or a reply written). `leave`: it
// closes after its current reply, to make room.
struct Connection {
    Connection(ByteStreamPtr s, std::int64_t now) : stream(std::move(s)), opened_ms(now), deadline(*stream) {}
    ByteStreamPtr stream;
    const std::int64_t opened_ms;
    StreamDeadline deadline;
    std::atomic<std::int64_t> waiting_since_ms{0};
    std::atomic<bool> leave{false};
};

// The open connections, capped.
class Connections {
public:
    explicit Connections(std::size_t cap) : open_(cap) {}

    std::shared_ptr<Connection> add(ByteStreamPtr stream) {
        auto c = std::make_shared<Connection>(std::move(stream), now_ms());
        open_.add(c);
        return c;
    }

    void remove(const std::shared_ptr<Connection>& c) { open_.remove(c); }

    // Completes once fewer than the cap are open (only the accept loop
    // waits). At the cap, the connection that has waited longest for a
    // complete request, if one has waited at least `grace_ms`, is closed;
    // else the one open longest, if open that long, is asked to leave after
    // its current reply (at once when it waits for a request); while neither
    // is there, it looks again every `poll`.
    Task<void> wait_for_room(std::int64_t grace_ms, std::chrono::steady_clock::duration poll) {
        co_await open_.wait_for_room(
            [grace_ms](const Open& open) {
                const std::int64_t now = now_ms();
                return close_longest_waiting(open, now, grace_ms) || ask_longest_open_to_leave(open, now, grace_ms);
            },
            poll);
    }

private:
    using Open = CappedConnections<Connection>::Open;

    static bool close_longest_waiting(const Open& open, std::int64_t now, std::int64_t grace_ms) {
        Connection* oldest = nullptr;
        std::int64_t since = now - grace_ms + 1;
        for (const auto& c : open) {
            const std::int64_t w = c->waiting_since_ms.load(std::memory_order_relaxed);
            if (w > 0 && w < since) since = w, oldest = c.get();
        }
        return oldest != nullptr && close_if_waiting(*oldest);
    }

    static bool ask_longest_open_to_leave(const Open& open, std::int64_t now, std::int64_t grace_ms) {
        Connection* oldest = nullptr;
        for (const auto& c : open)
            if (!c->leave.load(std::memory_order_relaxed) && c->opened_ms <= now - grace_ms &&
                (oldest == nullptr || c->opened_ms < oldest->opened_ms))
                oldest = c.get();
        if (oldest == nullptr) return false;
        oldest->leave = true;
        close_if_waiting(*oldest);
        return true;
    }

    // Closes `c` if it is waiting for a request; a request that has just
    // come is then dropped unread (the connection sees kClosing), so that
    // none is served whose reply cannot go out.
    static bool close_if_waiting(Connection& c) {
        std::int64_t w = c.waiting_since_ms.load();
        if (w <= 0 || !c.waiting_since_ms.compare_exchange_strong(w, kClosing)) return false;
        c.stream->close();
        return true;
    }

    CappedConnections<Connection> open_;
};

// The request lines, gathered from every connection and written to
// standard output by flush_lines (or by whoever finds a lot waiting),
// so that requests never queue for the output stream's own lock.
class RequestLines {
public:
    void add(std::string_view line) {
        bool full = false;
        {
            std::lock_guard g(m_);
            text_.append(line);
            full = text_.size() >= kFlushAt;
        }
        if (full) flush();
    }

    void flush() {
        // One writer at a time, so that what was gathered goes out in order.
        std::lock_guard writing(writer_);
        {
            std::lock_guard g(m_);
            out_.swap(text_);
        }
        if (out_.empty()) return;
        std::fwrite(out_.data(), 1, out_.size(), stdout);
        std::fflush(stdout);
        out_.clear();
    }

private:
    static constexpr std::size_t kFlushAt = 64 * 1024;
    std::mutex m_;
    std::string text_;
    std::mutex writer_;
    std::string out_;  // the writer's
};

struct Server {
    Server(std::shared_ptr<RelayShared> s, std::size_t max_connections, std::chrono::milliseconds idle)
        : shared(std::move(s)), connections(max_connections), idle(idle) {}
    std::shared_ptr<RelayShared> shared;
    Connections connections;
    std::chrono::milliseconds idle;
    RequestLines lines;
};

// What a request makes: the reply frame, whole, and its line for standard
// output. One per connection, used again for each request, so that the
// common requests allocate neither.
struct Reply {
    Bytes frame;
    std::string line;

    void set(std::uint8_t kind, ByteView payload) {
        frame.clear();
        append_frame_header(frame, kind, payload.size());
        frame.insert(frame.end(), payload.begin(), payload.end());
    }
    // A blob list always fits a frame: the store hands out only what does.
    void set_blob_list(std::uint8_t kind, const BlobBatch& blobs) {
        frame.clear();
        append_frame_header(frame, kind, blob_list_size(blobs));
        append_blob_list(frame, blobs);
    }
    template <class... Args>
    void say(fmt::format_string<Args...> format, Args&&... args) {
        fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
    }
};

// A rejection with `text`; with `what`, also the line "[relay] <what>
// rejected: <text>".
// The rejection's name; a proof of work too weak also says what this relay
// asks for, so that the client's setting can be matched to it.
std::string rejection_text(const RelayShared& s, RelayRejection rejection) {
    std::string text(relay_rejection_name(rejection));
    if (rejection == RelayRejection::BadPow)
        text += fmt::format(" (this relay asks for {} bits of proof of work)", s.store.settings().pow_bits);
    return text;
}

void refuse(RelayShared& s, Reply& out, std::string_view text, std::string_view what = {}) {
    s.counters.rejects.fetch_add(1, std::memory_order_relaxed);
    out.set(kind_byte(RelayFrameKind::Rejection), as_bytes(text));
    if (!what.empty()) out.say("[relay] {} rejected: {}\n", what, text);
}

Task<void> deposit(RelayShared& s, const RelayRequest& request, ByteView blob, std::uint64_t now, Reply& out) {
    // The checks' hashing is done before the store's lock is taken.
    const auto verified = verify_deposit(s.store.settings(), request, blob, now);
    if (!verified) {
        co_return refuse(s, out, rejection_text(s, verified.error()), "deposit");
    }
    std::expected<void, RelayRejection> taken = s.replay.remember(*verified, now);
    // Acknowledged only once the commit that holds it returned.
    if (taken) taken = co_await keep_deposit(s.keeping(), request.token, blob, now);
    if (!taken) {
        co_return refuse(s, out, rejection_text(s, taken.error()), "deposit");
    }
    s.counters.deposits.fetch_add(1, std::memory_order_relaxed);
    out.set(kind_byte(RelayFrameKind::DepositAccepted), {});
    out.say("[relay] deposit under {}… ({} opaque bytes)\n", token_prefix(request.token), blob.size());
}

Task<void> pull(RelayShared& s, const RelayRequest& request, std::uint64_t most, std::uint64_t now, Reply& out) {
    const auto verified = verify_relay_request(s.store.settings(), kRelayOpPull, request, {}, now);
    if (!verified) {
        co_return refuse(s, out, rejection_text(s, verified.error()), "pull");
    }
    if (auto remembered = s.replay.remember(*verified, now); !remembered) {
        co_return refuse(s, out, rejection_text(s, remembered.error()), "pull");
    }
    // The blobs leave only once the commit that removes their rows returned;
    // when it failed they are queued again and the pull is refused.
    auto pulled = co_await keep_pull(s.keeping(), request.token, now, most);
    if (!pulled) {
        co_return refuse(s, out, kRelayUnavailable, "pull");
    }
    s.counters.pulls.fetch_add(1, std::memory_order_relaxed);
    out.set_blob_list(kind_byte(RelayFrameKind::Records), pulled->blobs);
    out.say("[relay] pull {}… → {} message(s), burned\n", token_prefix(request.token), pulled->blobs.size());
}

void peek(RelayShared& s, const RelayRequest& request, std::uint64_t now, Reply& out) {
    const auto verified = verify_relay_request(s.store.settings(), kRelayOpPeek, request, {}, now);
    std::expected<BlobBatch, RelayRejection> peeked = std::unexpected(RelayRejection::Stale);
    if (!verified) {
        peeked = std::unexpected(verified.error());
    } else if (auto remembered = s.replay.remember(*verified, now); !remembered) {
        peeked = std::unexpected(remembered.error());
    } else {
        std::lock_guard g(s.lock);
        peeked = copy_blobs_within(s.store, request.token, now, kMaxFramePayload);
    }
    if (!peeked) return refuse(s, out, rejection_text(s, peeked.error()));
    s.counters.peeks.fetch_add(1, std::memory_order_relaxed);
    out.set_blob_list(kind_byte(RelayFrameKind::Records), *peeked);
    out.say("[relay] peek {}… → {} record(s)\n", token_prefix(request.token), peeked->size());
}

Task<void> handle_request(RelayShared& s, const FrameView& frame, Reply& out) {
    const std::uint64_t now = relay_unix_now();
    const bool is_request = frame.kind == kind_byte(RelayFrameKind::Deposit) ||
                            frame.kind == kind_byte(RelayFrameKind::Pull) ||
                            frame.kind == kind_byte(RelayFrameKind::Peek);
    if (!is_request) co_return refuse(s, out, kRelayUnknown);
    auto request = parse_relay_header(frame.payload);
    if (!request) co_return refuse(s, out, kRelayMalformed);
    const ByteView body = frame.payload.subspan(RELAY_HEADER_LEN);
    if (frame.kind == kind_byte(RelayFrameKind::Deposit)) co_return co_await deposit(s, *request, body, now, out);
    // A pull and a peek bind an empty payload. A pull's body may name the
    // most blobs it takes (see pull_count_body); the body of a peek is
    // ignored.
    if (frame.kind == kind_byte(RelayFrameKind::Pull)) {
        const auto most = parse_pull_count_body(body);
        if (!most) co_return refuse(s, out, kRelayMalformed, "pull");
        co_return co_await pull(s, *request, *most, now, out);
    }
    peek(s, *request, now, out);
}

// One connection: requests and replies in turn until the stream fails or
// misses its deadline: the idle limit for each frame and each reply, and
// for a request the trickle limit from its first bytes.
Task<void> handle_relay_connection(std::shared_ptr<Server> server, std::shared_ptr<Connection> conn) {
    ByteStream& stream = *conn->stream;
    // A request usually comes whole in one read; what a read brings beyond
    // it waits for the next.
    FrameReader requests(stream, kRequestBuffer);
    // A request's deadline moves closer once its first bytes are in: the
    // rest must follow within the trickle limit.
    const std::function<void()> started = [&deadline = conn->deadline, limit = std::min(server->idle, kTrickleLimit)] {
        deadline.arm_sooner(limit);
    };
    Reply reply;
    try {
        for (;;) {
            conn->deadline.arm(server->idle);
            conn->waiting_since_ms = now_ms();
            auto frame = co_await requests.next_view(&started);
            if (conn->waiting_since_ms.exchange(0) == kClosing) break;  // closed to make room
            conn->deadline.disarm();
            if (!frame) break;  // ended, reset, unreadable or too slow: no reply, no line
            reply.line.clear();
            co_await handle_request(*server->shared, *frame, reply);
            // Said before the reply goes: the client's next request (on any
            // connection) may come as soon as it is read, and its line must
            // come after this one.
            if (!reply.line.empty()) server->lines.add(reply.line);
            conn->deadline.arm(server->idle);
            auto written = co_await stream.write_all(reply.frame);
            conn->deadline.disarm();
            (void)written;           // a broken stream ends the connection at the next read
            if (conn->leave) break;  // room for a newcomer
            // The room of a large reply goes again.
            if (reply.frame.capacity() > kRequestBuffer) Bytes().swap(reply.frame);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[relay] internal failure in a connection: %s\n", e.what());
    }
    stream.close();
    server->connections.remove(conn);
}

// Flushes the request lines now and then.
Task<void> flush_lines(std::shared_ptr<Server> server) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(kFlushTick);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        server->lines.flush();
    }
}

// Expired blobs leave the store (and then the database) at the start and
// every RELAY_PERSIST_INTERVAL_SECS after.
Task<void> relay_sweep_task(std::shared_ptr<RelayShared> s) {
    for (;;) {
        co_await keep_sweep(s->keeping(), relay_unix_now());
        co_await pause_for(std::chrono::seconds(RELAY_PERSIST_INTERVAL_SECS));
    }
}

std::size_t connection_cap(const RelayServerConfig& config) {
    if (config.max_connections) return static_cast<std::size_t>(*config.max_connections);
    std::uint64_t cap = kDefaultRelayMaxConnections;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        cap = std::min<std::uint64_t>(cap, limit.rlim_cur > 2 * kReservedDescriptors
                                               ? limit.rlim_cur - kReservedDescriptors
                                               : std::max<std::uint64_t>(1, limit.rlim_cur / 2));
    return static_cast<std::size_t>(cap);
}

// One accepted connection. At the cap, the connection that has waited
// longest for a complete request makes room, else the one open longest after
// its current reply; while every one has only just come, the new one waits.
Task<void> take_relay_connection(tcp::socket socket, std::shared_ptr<Server> server, std::shared_ptr<bool> failing) {
    *failing = false;
    co_await server->connections.wait_for_room(kEvictGraceMs, kRoomPoll);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = server->connections.add(wrap_socket(std::move(socket)));
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, handle_relay_connection(server, std::move(conn)), asio::detached);
}

RelayStoreSettings store_settings(const RelayServerConfig& config) {
    RelayStoreSettings s;
    s.time_window_secs = config.time_window_secs;
    s.ttl_secs = config.ttl_secs;
    s.max_blob_bytes = config.max_blob_bytes;
    s.max_blobs_per_token = config.max_blobs_per_token;
    s.max_blobs_total = config.max_blobs_total;
    s.pow_bits = config.pow_bits;
    s.access_key = config.access_key;
    return s;
}

}  // namespace

Task<Result<void>> run_relay_server(RelayServerConfig config) {
    auto shared = std::make_shared<RelayShared>(store_settings(config));
    auto opened = open_relay_store(config.data_path, shared->store, {.accept_damage = config.accept_damage});
    if (!opened) co_return fail(std::move(opened.error()));
    // One relay per data file: held until the process ends.
    const FileLock data_file_lock = std::move(opened->lock);
    RelayWriterOptions writing;
    if (config.checkpoint_pages) writing.checkpoint_pages = *config.checkpoint_pages;
    shared->writer = std::make_unique<RelayWriter>(std::move(opened->db), shared->lock, shared->store, writing);
    auto listener = co_await listen_on(config.bind_addr);
    if (!listener) co_return fail(std::move(listener.error().error));

    print_out(fmt::format("oblivious relay on {} — {} access, PoW {} bits, {} msg(s) restored\n", config.bind_addr,
                          config.access_key ? "GATED (shared key)" : "OPEN", config.pow_bits,
                          shared->store.total_blobs()));
    if (!config.access_key)
        print_err(
            "[relay] NOTE: running OPEN (no WENDLAR_RELAY_KEY). Anyone may use it; set the key to gate access.\n");
    print_out(fmt::format("  stores opaque blobs by token, burns on pull, persists to {}\n", config.data_path));

    auto executor = co_await asio::this_coro::executor;
    if (auto health = env_text("WENDLAR_RELAY_HEALTH"); health && !health->empty()) {
        if (is_loopback_host(parse_host_port(*health).host))
            asio::co_spawn(executor, relay_health_listener(*health, shared), asio::detached);
        else
            print_err(fmt::format(
                "[relay] REFUSING health endpoint on non-loopback {} — bind 127.0.0.1 (fail closed)\n", *health));
    }
    asio::co_spawn(executor, relay_sweep_task(shared), asio::detached);

    auto server = std::make_shared<Server>(shared, connection_cap(config),
                                           std::chrono::seconds(config.idle_timeout_secs));
    asio::co_spawn(executor, flush_lines(server), asio::detached);

    // Accepting goes on whatever one accept meets (a full descriptor table,
    // say): the failure is reported once and retried after a short pause.
    auto failing = std::make_shared<bool>(false);
    AcceptHandlers handlers;
    handlers.on_connection = [server, failing](tcp::socket socket) {
        return take_relay_connection(std::move(socket), server, failing);
    };
    handlers.on_failure = [failing](const boost::system::error_code& ec) {
        if (!*failing) print_err(fmt::format("[relay] accept failed: {}; retrying\n", error_from(ec).chain()));
        *failing = true;
        return kAcceptRetryPause;
    };
    co_await accept_loop(*listener, std::move(handlers));
    co_return Result<void>{};
}

}  // namespace wendlar
