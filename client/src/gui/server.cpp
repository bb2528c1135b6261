// The HTTP side of the browser interface: the listener, one task per
// connection with keep-alive, the hand-over of WebSocket requests, and the
// `gui` command around it.
#include "gui/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "base/env.hpp"
#include "base/print.hpp"
#include "base/text.hpp"
#include "gui/access.hpp"
#include "gui/ws_session.hpp"
#include "net/asio_stream.hpp"
#include "net/capped_connections.hpp"
#include "net/listener.hpp"
#include "net/stream_deadline.hpp"
#include "net/tcp.hpp"
#include "offline_client/cover_traffic.hpp"
#include "relay_client/relay_connect.hpp"
#include "settings/settings.hpp"
#include "tor/interrupt.hpp"
#include "wendlar/concurrency/queues.hpp"
#include "wendlar/concurrency/task_group.hpp"
#include "wendlar/core/crypto.hpp"

extern char** environ;

namespace wendlar::gui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// Descriptors kept out of the connection cap for everything else.
constexpr rlim_t kReservedDescriptors = 128;
// The pause after an accept failure such as running out of descriptors.
constexpr std::chrono::milliseconds kAcceptErrorPause{100};
// How long a later start waits for the proof of what answers on its address.
constexpr std::chrono::seconds kProofTime{5};
constexpr std::size_t kProofReplyLimit = 4096;
// How long and how much of an unread request body is drained before closing.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 32 * 1024 * 1024;
// How long the replies to requests cut short by a stop are given to go out
// (and their connections to close) once the grace is over.
constexpr auto kCutShortReplyTime = kLingerTime + std::chrono::seconds(1);

HttpRequest request_head(const http::request<http::string_body>& msg) {
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    const auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& field : msg) req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    return req;
}

// A header name is a token; a value holds no control character but tab.
bool header_is_sound(const HttpHeader& h) {
    if (h.name.empty()) return false;
    for (const char ch : h.name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || ch == ':') return false;
    }
    for (const char ch : h.value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// One connection's socket and its deadline: a read or write that the
// deadline's time passes ends with the connection shut down.
struct TimedSocket {
    tcp::socket& socket;
    StreamDeadline& deadline;
};

Task<bool> send_response(TimedSocket stream, HttpResponse r, bool head_only, bool keep_alive,
                         std::chrono::steady_clock::duration idle) {
    if (!std::all_of(r.headers.begin(), r.headers.end(), header_is_sound))
        r = plain_text(500, "failed to parse header value");
    http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
    for (const auto& h : r.headers) res.insert(h.name, h.value);
    for (const auto& h : kInterfaceReplyHeaders)
        if (res.find(h.name) == res.end()) res.insert(h.name, h.value);
    res.keep_alive(keep_alive);
    res.body() = std::move(r.body);
    res.prepare_payload();
    stream.deadline.arm(idle);
    boost::system::error_code ec;
    if (head_only) {
        http::response_serializer<http::string_body> sr(res);
        std::tie(ec, std::ignore) = co_await http::async_write_header(stream.socket, sr,
                                                                      asio::as_tuple(asio::use_awaitable));
    } else {
        std::tie(ec, std::ignore) = co_await http::async_write(stream.socket, res, asio::as_tuple(asio::use_awaitable));
    }
    stream.deadline.disarm();
    co_return !ec;
}

// Ends a connection whose request body was left unread: the reply has gone
// out; the rest of the body is read and dropped for a moment so that closing
// does not reset the connection before the client has read the reply.
Task<void> linger_close(TimedSocket stream) {
    boost::system::error_code ec;
    stream.socket.shutdown(tcp::socket::shutdown_send, ec);
    stream.deadline.arm(kLingerTime);
    std::vector<char> sink(64 * 1024);
    for (std::size_t drained = 0; drained < kLingerBytes;) {
        auto [rec, n] = co_await stream.socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (rec) break;
        drained += n;
    }
    stream.deadline.disarm();
    // Closed by the caller, once its table entry no longer names the socket.
}

// One connection in the table. The serving task owns the socket; the accept
// loop may only shut down one that waits for its next request head, to make
// room for a new connection, and a stop shuts down the ones that wait so and
// the WebSockets. `fd` is -1 once the task no longer owns the socket
// (closing).
struct ConnectionSlot {
    std::mutex mutex;
    int fd = -1;
    bool idle = false;
    bool evicted = false;
    bool websocket = false;  // handed over: its chat goes on until it ends
    bool handling = false;   // a handler runs for its request
    bool cut_short = false;  // a stop's grace is over before the handler was done
    // Wakes the task waiting for its handler: the handler is done, or the
    // request is cut short.
    Wakeup wake;
};

// The connections being served: at most `cap` at once. When the table is
// full, a new connection takes the place of the one that has waited longest
// for its next request; when none waits, accepting pauses until one ends
// (further connections wait in the listen queue).
class ConnectionTable {
public:
    explicit ConnectionTable(ServeLimits limits) : limits_(limits), open_(limits.max_connections) {}

    const ServeLimits& limits() const noexcept { return limits_; }

    std::shared_ptr<ConnectionSlot> add(int fd) {
        auto slot = std::make_shared<ConnectionSlot>();
        slot->fd = fd;
        open_.add(slot);
        return slot;
    }

    void remove(const std::shared_ptr<ConnectionSlot>& slot) {
        {
            std::lock_guard held(slot->mutex);
            slot->fd = -1;
        }
        open_.remove(slot);
    }

    // Marks the slot as waiting for a request head, or as busy again; the
    // waiting ones are kept in the order they started to wait. False when
    // the serving stops: a connection then waits for no further request.
    bool set_idle(const std::shared_ptr<ConnectionSlot>& slot, bool idle) {
        bool may_wait = true;
        auto mark = [&] {
            std::lock_guard held(slot->mutex);
            slot->idle = idle;
            may_wait = !idle || !stopping_.load();
        };
        // An accept loop waiting for room may now make some.
        if (idle)
            open_.move_to_end(slot, mark);
        else
            mark();
        return may_wait;
    }

    void set_websocket(const std::shared_ptr<ConnectionSlot>& slot) {
        open_.with_open([&](const Open&) {
            std::lock_guard held(slot->mutex);
            slot->websocket = true;
            if (stopping_.load()) shut(*slot);
        });
    }

    // Marks the slot's handler as running, or as done; whether a stop has
    // cut its request short.
    void set_handling(const std::shared_ptr<ConnectionSlot>& slot, bool handling) {
        std::lock_guard held(slot->mutex);
        slot->handling = handling;
    }
    bool is_cut_short(const std::shared_ptr<ConnectionSlot>& slot) {
        std::lock_guard held(slot->mutex);
        return slot->cut_short;
    }

    // Returns once another connection may be taken, or the table stops.
    Task<void> wait_for_room() {
        co_await open_.wait_for_room([](const Open& open) {
            evict_longest_idle(open);
            return true;
        });
    }

    // The serving stops: a waiting accept loop goes on to find its listener
    // closed, the connections waiting for a request and the WebSockets are
    // shut down, and every other one ends after its reply.
    void stop() {
        open_.with_open([this](const Open& open) {
            stopping_.store(true);
            for (const auto& slot : open) {
                std::lock_guard held(slot->mutex);
                if (slot->idle || slot->websocket) shut(*slot);
            }
        });
        open_.stop();
    }
    bool stopping() const noexcept { return stopping_.load(); }

    // The grace of a stop is over: a request whose handler still runs is
    // answered that it was cut short, and every other connection is shut
    // down.
    void cut_short() {
        open_.with_open([](const Open& open) {
            for (const auto& slot : open) {
                std::lock_guard held(slot->mutex);
                if (slot->handling) {
                    slot->cut_short = true;
                    slot->wake.notify();
                } else {
                    shut(*slot);
                }
            }
        });
    }

    // Ends the pending read or write of the slot's connection (not once the
    // slot no longer names the socket); its task then closes the socket.
    static void shut_down(ConnectionSlot& slot) {
        std::lock_guard held(slot.mutex);
        shut(slot);
    }

    std::size_t count() { return open_.count(); }

private:
    using Open = CappedConnections<ConnectionSlot>::Open;

    // Under the slot's lock: ends the pending read or write; the task then
    // closes the socket itself.
    static void shut(ConnectionSlot& slot) {
        if (slot.fd >= 0) ::shutdown(slot.fd, SHUT_RDWR);
    }

    // Under the table's lock. At most one eviction at a time is under way:
    // the next one comes once it has made room.
    static void evict_longest_idle(const Open& open) {
        for (const auto& slot : open) {
            std::lock_guard held(slot->mutex);
            if (slot->evicted) return;
        }
        for (const auto& slot : open) {
            std::lock_guard held(slot->mutex);
            if (!slot->idle || slot->fd < 0) continue;
            slot->evicted = true;
            shut(*slot);
            return;
        }
    }

    const ServeLimits limits_;
    CappedConnections<ConnectionSlot> open_;  // waiting ones in the order they began to wait
    std::atomic<bool> stopping_{false};
};

// What a handler ended with, handed from its own task to the connection's.
struct HandlerOutcome {
    std::mutex mutex;
    bool done = false;
    std::optional<HttpResponse> reply;  // none: it failed with `failure`
    std::string failure;
};

// A handler runs as a task of its own, so that a stop can answer its
// request without it. It holds what it uses: the router its route is in,
// and its request.
Task<HttpResponse> run_handler(std::shared_ptr<const Router> router, const Route* route, HttpRequest req) {
    (void)router;
    co_return co_await route->handler(std::move(req));
}

// What became of a request's handler.
struct Handled {
    std::optional<HttpResponse> reply;  // none: it failed (logged) or was cut short
    bool cut_short = false;             // a stop's grace ended before the handler did
};

Task<Handled> handle(std::shared_ptr<const Router> router, const Route* route, HttpRequest req,
                     std::shared_ptr<ConnectionTable> table, std::shared_ptr<ConnectionSlot> slot) {
    auto outcome = std::make_shared<HandlerOutcome>();
    auto executor = co_await asio::this_coro::executor;
    table->set_handling(slot, true);
    // Left detached: a handler cut short by a stop runs on without its
    // connection, on what it holds, until it ends or the runtime does.
    asio::co_spawn(executor, run_handler(std::move(router), route, std::move(req)),
                   [outcome, wake = slot->wake](std::exception_ptr e, HttpResponse reply) {
                       {
                           std::lock_guard held(outcome->mutex);
                           outcome->done = true;
                           if (!e) {
                               outcome->reply = std::move(reply);
                           } else {
                               try {
                                   std::rethrow_exception(e);
                               } catch (const std::exception& x) {
                                   outcome->failure = x.what();
                               } catch (...) {
                                   outcome->failure = "unknown exception";
                               }
                           }
                       }
                       wake.notify();
                   });
    Handled handled;
    for (;;) {
        {
            std::lock_guard held(outcome->mutex);
            if (outcome->done) break;
        }
        if (table->is_cut_short(slot)) {
            handled.cut_short = true;
            break;
        }
        co_await slot->wake.wait();
    }
    table->set_handling(slot, false);
    if (handled.cut_short) co_return handled;
    {
        std::lock_guard held(outcome->mutex);
        handled.reply = std::move(outcome->reply);
        if (!handled.reply) {
            std::fprintf(stderr, "internal failure in a task: %s\n", outcome->failure.c_str());
            std::fflush(stderr);
        }
    }
    co_return handled;
}

Task<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router, std::uint16_t port,
                            std::shared_ptr<ConnectionTable> table, std::shared_ptr<ConnectionSlot> slot) {
    const auto idle = table->limits().idle_timeout;
    // Destroyed before the socket: the table stops naming the descriptor
    // before it is closed (and its number perhaps reused).
    struct ForgetDescriptor {
        ConnectionSlot& slot;
        ~ForgetDescriptor() {
            std::lock_guard held(slot.mutex);
            slot.fd = -1;
        }
    } forget{*slot};
    // Past its time, the connection is shut down as an eviction does it, and
    // this task then ends it.
    StreamDeadline deadline([&slot = *slot] { ConnectionTable::shut_down(slot); });
    const TimedSocket stream{socket, deadline};
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        // A declared length is checked against the route's limit once the
        // route is known; chunked bodies are limited as they are read.
        parser.body_limit(boost::none);
        // The whole head must come within the idle time, however slowly it
        // trickles in.
        deadline.arm(idle);
        if (!table->set_idle(slot, true)) co_return;
        auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)n;
        table->set_idle(slot, false);
        deadline.disarm();
        if (ec) {
            // A head that is no HTTP request (a Content-Length that is no
            // length among them) is told so; a connection that closed, sat
            // idle or was evicted is closed.
            if (ec.category() == http::make_error_code(http::error::bad_field).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message &&
                ec != http::error::short_read) {
                if (co_await send_response(stream, bad_request(), false, false, idle)) co_await linger_close(stream);
            }
            co_return;
        }

        HttpRequest req = request_head(parser.get());
        const bool head_only = req.method == "HEAD";
        const bool wants_keep_alive = parser.get().keep_alive();
        auto decision = router->route(req, port);

        if (auto* refusal = std::get_if<HttpResponse>(&decision)) {
            // The body is not read; unless there is none, the connection
            // cannot carry another request after this reply. Nor can one
            // whose request was malformed.
            const bool body_left = !parser.is_done();
            const bool keep = wants_keep_alive && !body_left && refusal->status != 400 && !table->stopping();
            if (!co_await send_response(stream, std::move(*refusal), head_only, keep, idle)) co_return;
            if (body_left || (wants_keep_alive && table->stopping())) co_await linger_close(stream);
            if (!keep) co_return;
            continue;
        }

        if (std::holds_alternative<Router::ToWebSocket>(decision)) {
            std::ostringstream head;
            head << parser.get().base();
            WsUpgrade up;
            up.raw = head.str();
            const auto pending = buffer.data();
            up.raw.append(static_cast<const char*>(pending.data()), pending.size());
            up.executor = socket.get_executor();
            // The WebSocket side owns a descriptor of its own for the
            // socket, while this task keeps the one the table names, so
            // that a stop can still shut the socket down; the chat counts
            // in the table until it is over.
            boost::system::error_code pe;
            const auto local = socket.local_endpoint(pe);
            up.ipv6 = !pe && local.address().is_v6();
            up.fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
            if (pe || up.fd < 0) co_return;
            up.request = std::move(req);
            table->set_websocket(slot);
            co_await api_ws(std::move(up));
            co_return;
        }

        auto& target = std::get<Router::ToHandler>(decision);
        const Route* route = target.route;
        if (const auto declared = parser.content_length(); declared && *declared > route->body_limit) {
            if (co_await send_response(stream, body_too_large(), head_only, false, idle)) co_await linger_close(stream);
            co_return;
        }
        parser.body_limit(route->body_limit);
        if (!parser.is_done()) {
            deadline.arm(idle);
            if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                http::response<http::empty_body> go_on{http::status::continue_, 11};
                auto [cec, cn] = co_await http::async_write(socket, go_on, asio::as_tuple(asio::use_awaitable));
                (void)cn;
                if (cec) co_return;
            }
            auto [bec, bn] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
            (void)bn;
            deadline.disarm();
            if (bec == http::error::body_limit) {
                if (co_await send_response(stream, body_too_large(), head_only, false, idle))
                    co_await linger_close(stream);
                co_return;
            }
            if (bec) co_return;
        }
        req.body = std::move(parser.get().body());
        req.params = std::move(target.params);
        if (route->body == BodyKind::Ignored) req.body.clear();

        HttpResponse reply;
        bool cut_short = false;
        if (auto bad = Router::check_body(*route, req.body)) {
            reply = std::move(*bad);
        } else {
            Handled handled = co_await handle(router, route, std::move(req), table, slot);
            cut_short = handled.cut_short;
            if (cut_short)
                reply = stopped_before_done();
            else if (handled.reply)
                reply = std::move(*handled.reply);
            else
                co_return;  // an internal failure ends this connection without a reply
        }
        // While the serving stops, a reply is the connection's last.
        const bool keep = wants_keep_alive && !cut_short && !table->stopping();
        if (!co_await send_response(stream, std::move(reply), head_only, keep, idle)) co_return;
        if (!keep) {
            if (wants_keep_alive) co_await linger_close(stream);
            co_return;
        }
    }
}

Task<void> serve_connection_guarded(tcp::socket socket, std::shared_ptr<const Router> router, std::uint16_t port,
                                    std::shared_ptr<ConnectionTable> table, std::shared_ptr<ConnectionSlot> slot) {
    try {
        co_await serve_connection(std::move(socket), std::move(router), port, table, slot);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "internal failure in a task: %s\n", e.what());
        std::fflush(stderr);
    }
    table->remove(slot);
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused || ec == asio::error::interrupted || ec == asio::error::try_again;
}

// One accepted connection, counted in the table and served by a task of
// `connections`.
Task<void> take_connection(tcp::socket socket, std::shared_ptr<const Router> router, std::uint16_t port,
                           std::shared_ptr<ConnectionTable> table, TaskGroup* connections) {
    auto executor = co_await asio::this_coro::executor;
    auto slot = table->add(socket.native_handle());
    connections->spawn(executor, serve_connection_guarded(std::move(socket), router, port, table, std::move(slot)));
}

// Accepts without end, within the table's cap, each connection served by a
// task of `connections`; returns only when the listener is closed.
Task<void> accept_into(tcp::acceptor& acceptor, std::shared_ptr<const Router> router, std::uint16_t port,
                       std::shared_ptr<ConnectionTable> table, TaskGroup& connections) {
    AcceptHandlers handlers;
    handlers.before_accept = [table] { return table->wait_for_room(); };
    handlers.on_connection = [router, port, table, group = &connections](tcp::socket socket) {
        return take_connection(std::move(socket), router, port, table, group);
    };
    handlers.on_failure = [](const boost::system::error_code& ec) {
        return is_transient_accept_error(ec) ? std::chrono::milliseconds(0) : kAcceptErrorPause;
    };
    co_await accept_loop(acceptor, std::move(handlers));
}

// Whether what answers on `bind_text` proves that it holds `key`: asked
// with a fresh nonce on each address the text resolves to, within
// kProofTime in all.
Task<bool> answers_with_key(const InterfaceKey& key, std::string bind_text) {
    auto executor = co_await asio::this_coro::executor;
    const HostPort hp = parse_host_port(bind_text);
    const std::string host(strip_brackets(hp.host));
    const auto deadline = std::chrono::steady_clock::now() + kProofTime;
    tcp::resolver resolver(executor);
    auto [rec, endpoints] = co_await resolver.async_resolve(
        host, std::to_string(key.port()), tcp::resolver::numeric_service, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return false;
    for (const auto& entry : endpoints) {
        const auto nonce = random_array<kProofNonceBytes>();
        tcp::socket stream(executor);
        boost::system::error_code oec;
        stream.open(entry.endpoint().protocol(), oec);
        if (oec) continue;
        StreamDeadline proof_time([fd = stream.native_handle()] { ::shutdown(fd, SHUT_RDWR); });
        proof_time.arm(deadline - std::chrono::steady_clock::now());
        auto [cec] = co_await stream.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
        if (cec) continue;
        http::request<http::empty_body> req{http::verb::get, std::string(kProofPath) + "?nonce=" + to_hex(nonce), 11};
        req.set(http::field::host, bind_text);
        req.keep_alive(false);
        auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
        (void)wn;
        if (wec) continue;
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(kProofReplyLimit);
        auto [rdec, rn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)rn;
        if (rdec || parser.get().result() != http::status::ok) continue;
        const std::string want = "{\"proof\":\"" + key.proof(nonce) + "\"}";
        if (equal_ct(as_bytes(parser.get().body()), as_bytes(want))) co_return true;
    }
    co_return false;
}

// What a stop reaches while the accept loop runs: the listener and the table.
struct StopReach {
    std::mutex mutex;
    tcp::acceptor* acceptor = nullptr;
    std::shared_ptr<ConnectionTable> table;
};

}  // namespace

int open_browser(const std::string& url) {
    std::string program = "xdg-open";
    std::string arg = url;
    char* argv[] = {program.data(), arg.data(), nullptr};
    // The opener (and a browser it starts) gets the three standard streams
    // only: an inherited listener would keep the port taken after we end.
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
    (void)::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    // Reaped as soon as it ends, so that no finished opener stays behind as
    // a zombie for the life of the interface. Nothing waits for the reaper.
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        }).detach();
    } catch (const std::exception&) {
        // No thread to be had: the child is reaped when this process ends.
    }
    return pid;
}

ServeLimits default_serve_limits() {
    ServeLimits limits;
    // Room for the descriptors everything else needs: relay connections,
    // Tor, the history database.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const rlim_t spare = files.rlim_cur > 2 * kReservedDescriptors ? files.rlim_cur - kReservedDescriptors
                                                                       : files.rlim_cur / 2;
        limits.max_connections = std::clamp<std::size_t>(static_cast<std::size_t>(spare), 1, limits.max_connections);
    }
    return limits;
}

struct HttpListener::Socket {
    tcp::acceptor acceptor;
};

HttpListener::HttpListener(std::unique_ptr<Socket> socket) noexcept : socket_(std::move(socket)) {}
HttpListener::HttpListener(HttpListener&&) noexcept = default;
HttpListener& HttpListener::operator=(HttpListener&&) noexcept = default;
HttpListener::~HttpListener() = default;

std::uint16_t HttpListener::port() const {
    boost::system::error_code ec;
    return socket_->acceptor.local_endpoint(ec).port();
}

Task<std::expected<HttpListener, HttpBindFailure>> bind_http_listener(std::string bind_text) {
    // The interface serves the contact book and takes changes, so it must
    // never face the network.
    auto bound = co_await listen_on(bind_text, {.loopback_only = true});
    if (bound) co_return HttpListener(std::make_unique<HttpListener::Socket>(HttpListener::Socket{std::move(*bound)}));
    using Step = ListenFailure::Step;
    switch (bound.error().step) {
        case Step::NotLoopback:
            co_return std::unexpected(HttpBindFailure{
                false, Error(fmt::format("refusing to serve the browser interface on {}: it may listen on a loopback "
                                         "address only (one of 127.0.0.0/8, [::1], or a name such as localhost that "
                                         "resolves to one), never on one the network can reach",
                                         bind_text))});
        case Step::Address:
            co_return std::unexpected(
                HttpBindFailure{false, error_from(make_error_code(boost::system::errc::invalid_argument))});
        case Step::NoAddress:
            co_return std::unexpected(
                HttpBindFailure{false, error_from(make_error_code(boost::system::errc::address_not_available))});
        case Step::Resolve:
        case Step::Bind:
            break;
    }
    const auto code = bound.error().code;
    co_return std::unexpected(HttpBindFailure{code == asio::error::address_in_use, error_from(code)});
}

void ServeStop::request() {
    std::function<void()> stop;
    {
        std::lock_guard held(mutex_);
        requested_ = true;
        stop = stop_;
    }
    if (stop) stop();
}

void ServeStop::on_request(std::function<void()> stop) {
    bool now = false;
    {
        std::lock_guard held(mutex_);
        stop_ = stop;
        now = requested_;
    }
    if (now && stop) stop();
}

Task<std::size_t> serve_http(HttpListener listener, std::shared_ptr<const Router> router, ServeLimits limits,
                             std::shared_ptr<ServeStop> stop) {
    tcp::acceptor& acceptor = listener.socket().acceptor;
    const std::uint16_t port = listener.port();
    auto executor = co_await asio::this_coro::executor;
    auto table = std::make_shared<ConnectionTable>(limits);
    auto reach = std::make_shared<StopReach>();
    reach->acceptor = &acceptor;
    reach->table = table;
    // The listener is closed on the runtime it runs on.
    stop->on_request([executor, reach] {
        asio::post(executor, [reach] {
            std::lock_guard held(reach->mutex);
            if (reach->acceptor) reach->acceptor->close();
            if (reach->table) reach->table->stop();
        });
    });
    TaskGroup connections;
    co_await accept_into(acceptor, std::move(router), port, table, connections);
    stop->on_request({});
    {
        std::lock_guard held(reach->mutex);
        reach->acceptor = nullptr;
        reach->table.reset();
    }
    // The listener is closed and nothing waits for a next request: the
    // requests under way get the grace to finish, then those still running
    // are answered that they were cut short, and every other connection is
    // shut down. The runtime may end with this task, and a task suspended
    // on one of our own wake-ups is never freed by the runtime's teardown:
    // no connection's task is left waiting so (a handler cut short runs on,
    // detached, on what it holds).
    table->stop();
    if (!co_await connections.wait_for(limits.stop_grace)) {
        table->cut_short();
        (void)co_await connections.wait_for(kCutShortReplyTime);
    }
    co_return connections.count();
}

Task<Result<void>> gui_serve(std::string bind_text) {
    const std::string url = "http://" + bind_text;
    const HostPort hp = parse_host_port(bind_text);
    if (!hp.port) co_return fail(socket_address_error(bind_text));
    auto bound = co_await bind_http_listener(bind_text);
    if (!bound) {
        if (bound.error().in_use) {
            // The address is this profile's running interface only when
            // it proves that it holds the key of the profile's key file.
            const auto key = read_interface_key(*hp.port);
            if (!key || !co_await answers_with_key(*key, bind_text))
                co_return fail(Error(fmt::format("the address {} is held by another program", bind_text)));
            print_out(fmt::format("wendlar is already running — opening it: {}\n", url));
            open_browser(sign_in_page_path(*hp.port));
            co_return Result<void>{};
        }
        co_return fail(std::move(bound.error().error));
    }

    // A key of this start alone: the cookies of an earlier one no longer count.
    const std::uint16_t port = bound->port();
    auto key = std::make_shared<const InterfaceKey>(InterfaceKey::generate(port));
    if (auto w = write_interface_files(*key, "http://" + hp.host + ":" + std::to_string(port)); !w)
        co_return fail(std::move(w.error()));
    const std::string page = sign_in_page_path(port);
    print_out(
        fmt::format("\n  wendlar GUI ready — opening your browser:\n      {}\n  (if no browser opens, open this "
                    "file in one: {})\n  (close this window to quit)\n\n",
                    url, page));
    open_browser(page);

    // Tasks of the interface's whole life: the `gui` command serves until
    // the process ends, and they hold nothing but their own arguments.
    auto executor = co_await asio::this_coro::executor;
    if (tor_bridge_setting()) {
        set_relay_status(RelayStatus::Connecting);
        asio::co_spawn(executor, prime_relay_task(), asio::detached);
    }
    if (is_truthy(env_text("WENDLAR_COVER_TRAFFIC"))) {
        std::string relay = relay_address_setting();
        if (!relay.empty()) asio::co_spawn(executor, cover_traffic_task(std::move(relay)), asio::detached);
    }

    Router routes = build_router();
    routes.also_accept_host(hp.host);
    routes.require(interface_gate(std::move(key)));
    auto router = std::make_shared<const Router>(std::move(routes));
    // (Named before the call: g++ 12 mishandles class temporaries in a
    // co_await expression.) Asked to stop by SIGINT or SIGTERM: the
    // requests under way are answered, then the program ends by the signal.
    const ServeLimits limits = default_serve_limits();
    auto stop = std::make_shared<ServeStop>();
    auto signal = std::make_shared<std::atomic<int>>(0);
    watch_interrupts([stop, signal](int number) {
        signal->store(number);
        stop->request();
    });
    co_await serve_http(std::move(*bound), std::move(router), limits, stop);
    if (const int number = signal->load(); number != 0) co_await end_by_signal(number);
    co_return Result<void>{};
}

}  // namespace wendlar::gui
