#include "mailbox/relay_client.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "chat/frame.hpp"
#include "mailbox/relay_wire.hpp"
#include "mailbox/stream_deadline.hpp"
#include "main/env.hpp"

namespace wendlar {

namespace {

namespace asio = boost::asio;

Error reply_timeout_error(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0)
        return Error(fmt::format("the relay did not answer within {} s", limit.count() / 1000));
    return Error(fmt::format("the relay did not answer within {} ms", limit.count()));
}

Error connect_timeout_error(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0)
        return Error(fmt::format("no connection to the relay within {} s", limit.count() / 1000));
    return Error(fmt::format("no connection to the relay within {} ms", limit.count()));
}

struct Reply {
    Result<Frame> frame;
};

// A connection attempt raced against the time left: whichever ends first
// resumes the request; a connection made after the time ran out is closed.
struct ConnectRace {
    explicit ConnectRace(asio::any_io_executor ex) : timer(std::move(ex)) {}
    std::mutex m;
    asio::steady_timer timer;
    // The outcome of the connection attempt, once it has one.
    bool connected = false;
    ByteStreamPtr stream;
    std::optional<Error> error;
    bool timed_out = false;
    std::move_only_function<void()> resume;

    // With `m` held: the waiting request, to be resumed after unlocking.
    std::move_only_function<void()> take_resume() { return std::exchange(resume, nullptr); }
};

// The end of the connection attempt.
void connected(const std::shared_ptr<ConnectRace>& race, Result<ByteStreamPtr> stream) {
    std::move_only_function<void()> resume;
    {
        std::lock_guard g(race->m);
        if (race->timed_out) {
            if (stream) (*stream)->close();
            return;
        }
        if (stream)
            race->stream = std::move(*stream);
        else
            race->error = std::move(stream.error());
        race->connected = true;
        race->timer.cancel();
        resume = race->take_resume();
    }
    if (resume) resume();
}

// The relay stream, or the time-out error once `limit` has passed.
Task<Result<ByteStreamPtr>> connect_within(std::string relay, std::optional<IsolationKey> isolation_key,
                                           std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    auto race = std::make_shared<ConnectRace>(executor);
    {
        std::lock_guard g(race->m);
        race->timer.expires_after(limit);
        race->timer.async_wait([race](const boost::system::error_code& ec) {
            if (ec) return;
            std::move_only_function<void()> resume;
            {
                std::lock_guard g(race->m);
                if (race->connected) return;
                race->timed_out = true;
                resume = race->take_resume();
            }
            if (resume) resume();
        });
    }
    asio::co_spawn(executor, relay_connect_with_fallback(std::move(relay), isolation_key),
                   [race](std::exception_ptr failure, Result<ByteStreamPtr> stream) {
                       if (failure) stream = fail("the relay connection failed internally");
                       connected(race, std::move(stream));
                   });
    // The initiation holds a plain pointer (the frame keeps `race`): g++ 12
    // destroys the initiation object of a co_await twice, which a shared
    // pointer in it would not survive.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [race = race.get()](auto handler) {
            auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            std::move_only_function<void()> resume = [h = std::move(handler), ex = std::move(ex)]() mutable {
                asio::post(ex, std::move(h));
            };
            std::unique_lock l(race->m);
            if (race->connected || race->timed_out) {
                l.unlock();
                resume();
                return;
            }
            race->resume = std::move(resume);
        },
        asio::use_awaitable);
    std::lock_guard g(race->m);
    if (!race->connected) co_return fail(connect_timeout_error(limit));
    if (race->error) co_return fail(std::move(*race->error));
    co_return std::move(race->stream);
}

// Connects, writes the request frame and reads one reply frame, all of it
// within the reply limit, counted from the first connection attempt. A
// failed connection or write is the outer error; a failed read is the
// reply's.
Task<Result<Reply>> send_request(std::string relay, std::optional<IsolationKey> isolation_key, std::uint8_t kind,
                                 Bytes payload, RelayExchangeOptions options) {
    // Refused before any connection is opened: nothing would be sent anyway.
    auto wire = encode_frame(kind, payload);
    if (!wire) co_return fail(std::move(wire.error()));

    const auto until = std::chrono::steady_clock::now() + options.reply_timeout;
    auto stream = co_await connect_within(std::move(relay), isolation_key, options.reply_timeout);
    if (!stream) co_return fail(std::move(stream.error()));
    ByteStream& s = **stream;

    StreamDeadline deadline(s);
    std::chrono::steady_clock::duration left = until - std::chrono::steady_clock::now();
    left = std::max(left, std::chrono::steady_clock::duration(std::chrono::milliseconds(1)));
    deadline.arm(left);
    if (auto w = co_await s.write_all(*wire); !w) {
        if (deadline.expired()) co_return fail(reply_timeout_error(options.reply_timeout));
        co_return fail(std::move(w.error()));
    }
    // (Not awaited inside a braced initializer: g++ 12 destroys such a
    // temporary twice.)
    auto frame = co_await read_frame(s);
    deadline.disarm();
    if (!frame && deadline.expired()) frame = fail(reply_timeout_error(options.reply_timeout));
    s.close();
    co_return Reply{std::move(frame)};
}

Result<RelayRequest> build(std::uint8_t op, const RelayTarget& target, ByteView body) {
    auto request = build_relay_request(op, target.access_key, target.token, relay_unix_now(), body, target.pow_bits);
    if (!request) return fail(kPowUnsolved);
    return *request;
}

Bytes request_payload(const RelayRequest& request, ByteView body) {
    ByteWriter w(RELAY_HEADER_LEN + body.size());
    write_relay_header(w, request);
    w.bytes(body);
    return std::move(w).take();
}

}  // namespace

Task<Result<void>> relay_deposit(RelayTarget target, Bytes blob, RelayExchangeOptions options) {
    auto request = build(kRelayOpDeposit, target, blob);
    if (!request) co_return fail(std::move(request.error()));
    auto reply = co_await send_request(std::move(target.relay), target.isolation_key,
                                       kind_byte(RelayFrameKind::Deposit), request_payload(*request, blob), options);
    if (!reply) co_return fail(std::move(reply.error()));
    if (!reply->frame) co_return fail(Error("no relay reply: " + reply->frame.error().chain()));
    const Frame& f = *reply->frame;
    if (f.kind == kind_byte(RelayFrameKind::DepositAccepted)) co_return Result<void>{};
    if (f.kind == kind_byte(RelayFrameKind::Rejection))
        co_return fail(Error("relay rejected the deposit: " + lossy_utf8(as_text(f.payload))));
    co_return fail("unexpected relay reply");
}

Task<Result<std::vector<Bytes>>> relay_exchange(std::string relay, std::optional<IsolationKey> isolation_key,
                                                std::uint8_t kind, RelayRequest request,
                                                RelayExchangeOptions options) {
    auto reply = co_await send_request(std::move(relay), isolation_key, kind, request_payload(request, {}), options);
    if (!reply) co_return fail(std::move(reply.error()));
    if (!reply->frame) co_return fail(std::move(reply->frame.error()));
    const Frame& f = *reply->frame;
    if (f.kind == kind_byte(RelayFrameKind::Records)) co_return decode_blob_list(f.payload);
    if (f.kind == kind_byte(RelayFrameKind::Rejection))
        co_return fail(Error("relay rejected the request: " + lossy_utf8(as_text(f.payload))));
    co_return std::vector<Bytes>{};
}

Task<Result<std::vector<Bytes>>> relay_pull(RelayTarget target, RelayExchangeOptions options) {
    auto request = build(kRelayOpPull, target, {});
    if (!request) co_return fail(std::move(request.error()));
    co_return co_await relay_exchange(std::move(target.relay), target.isolation_key, kind_byte(RelayFrameKind::Pull),
                                      *request, options);
}

Task<Result<std::vector<Bytes>>> relay_peek(RelayTarget target, RelayExchangeOptions options) {
    auto request = build(kRelayOpPeek, target, {});
    if (!request) co_return fail(std::move(request.error()));
    co_return co_await relay_exchange(std::move(target.relay), target.isolation_key, kind_byte(RelayFrameKind::Peek),
                                      *request, options);
}

}  // namespace wendlar
