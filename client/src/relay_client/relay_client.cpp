#include "relay_client/relay_client.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/env.hpp"
#include "base/print.hpp"
#include "net/frame.hpp"
#include "net/relay_wire.hpp"
#include "net/stream_deadline.hpp"
#include "wendlar/concurrency/task_group.hpp"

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
    // The waiting request. It is handed the race to hold once resumed: while
    // it waits, only the timer and the attempt hold the race, so that a
    // runtime that ends first frees the race, and the request with it.
    std::move_only_function<void(std::shared_ptr<ConnectRace>)> resume;

    // With `m` held: the waiting request, to be resumed after unlocking.
    auto take_resume() { return std::exchange(resume, nullptr); }
};

// The end of the connection attempt.
void connected(const std::shared_ptr<ConnectRace>& race, Result<ByteStreamPtr> stream) {
    std::move_only_function<void(std::shared_ptr<ConnectRace>)> resume;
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
    if (resume) resume(race);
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
            std::move_only_function<void(std::shared_ptr<ConnectRace>)> resume;
            {
                std::lock_guard g(race->m);
                if (race->connected) return;
                race->timed_out = true;
                resume = race->take_resume();
            }
            if (resume) resume(race);
        });
    }
    // Not joined: a connection that comes after the time-out is dropped when
    // it comes. The attempt holds only its own arguments (and the race) and
    // ends with its last try, or is freed with the runtime.
    asio::co_spawn(executor, relay_connect_with_fallback(std::move(relay), isolation_key),
                   [race](std::exception_ptr failure, Result<ByteStreamPtr> stream) {
                       if (failure) stream = fail("the relay connection failed internally");
                       connected(race, std::move(stream));
                   });
    // The initiation holds a plain pointer to the frame's `race`: g++ 12
    // destroys the initiation object of a co_await twice, which a shared
    // pointer in it would not survive. A request that waits gives its hold
    // up and gets it back when resumed.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [slot = &race](auto handler) {
            auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            ConnectRace& r = **slot;
            std::unique_lock l(r.m);
            if (r.connected || r.timed_out) {
                l.unlock();
                asio::post(ex, std::move(handler));
                return;
            }
            r.resume = [h = std::move(handler), ex = std::move(ex), slot](std::shared_ptr<ConnectRace> self) mutable {
                *slot = std::move(self);
                asio::post(ex, std::move(h));
            };
            const std::shared_ptr<ConnectRace> given_up = std::move(*slot);
            l.unlock();
        },
        asio::use_awaitable);
    std::lock_guard g(race->m);
    if (!race->connected) co_return fail(connect_timeout_error(limit));
    if (race->error) co_return fail(std::move(*race->error));
    co_return std::move(race->stream);
}

// Writes the request frame on an open stream and reads one reply frame, both
// within `left` (what remains of the reply limit). A failed write is the
// outer error; a failed read is the reply's.
Task<Result<Reply>> exchange_on(ByteStream& s, const Bytes& wire, RelayExchangeOptions options,
                                std::chrono::steady_clock::duration left) {
    StreamDeadline deadline(s);
    deadline.arm(std::max(left, std::chrono::steady_clock::duration(std::chrono::milliseconds(1))));
    if (auto w = co_await s.write_all(wire); !w) {
        if (deadline.expired()) co_return fail(reply_timeout_error(options.reply_timeout));
        co_return fail(std::move(w.error()));
    }
    // (Not awaited inside a braced initializer: g++ 12 destroys such a
    // temporary twice.)
    auto frame = co_await read_frame(s);
    deadline.disarm();
    if (!frame && deadline.expired()) frame = fail(reply_timeout_error(options.reply_timeout));
    co_return Reply{std::move(frame)};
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
    auto reply = co_await exchange_on(s, *wire, options, until - std::chrono::steady_clock::now());
    s.close();
    co_return reply;
}

Result<void> deposit_outcome(Result<Reply> reply) {
    if (!reply) return fail(std::move(reply.error()));
    if (!reply->frame) return fail(Error("no relay reply: " + reply->frame.error().chain()));
    const Frame& f = *reply->frame;
    if (f.kind == kind_byte(RelayFrameKind::DepositAccepted)) return {};
    if (f.kind == kind_byte(RelayFrameKind::Rejection))
        return fail(Error("relay rejected the deposit: " + lossy_utf8(as_text(f.payload))));
    return fail("unexpected relay reply");
}

Result<std::vector<Bytes>> records_outcome(Result<Reply> reply) {
    if (!reply) return fail(std::move(reply.error()));
    if (!reply->frame) return fail(std::move(reply->frame.error()));
    const Frame& f = *reply->frame;
    if (f.kind == kind_byte(RelayFrameKind::Records)) return decode_blob_list(f.payload);
    if (f.kind == kind_byte(RelayFrameKind::Rejection))
        return fail(Error("relay rejected the request: " + lossy_utf8(as_text(f.payload))));
    return std::vector<Bytes>{};
}

Result<RelayRequest> build(std::uint8_t op, const RelayTarget& target, ByteView body) {
    auto request = build_relay_request(op, target.access_key, target.token, relay_unix_now(), body, target.pow_bits);
    if (!request) return fail(kPowUnsolved);
    return *request;
}

Task<Result<RelayRequest>> build_on_pool(std::uint8_t op, RelayTarget target, Bytes body) {
    co_return build(op, target, body);
}

// A proof of work that takes longer than kPowQuietTime is said on standard
// error, and then again every kPowProgressEvery until it is done.
constexpr auto kPowQuietTime = std::chrono::seconds(1);
constexpr auto kPowProgressEvery = std::chrono::seconds(10);

// The report's timer, and whether the work is done, both touched only on
// `strand`: the end of the work cancels the timer at once, so that a request
// waits for its proof of work and for nothing more.
struct PowProgress {
    explicit PowProgress(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)), timer(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    bool done = false;
};

void end_pow_progress(const std::shared_ptr<PowProgress>& progress) {
    asio::post(progress->strand, [progress] {
        progress->done = true;
        progress->timer.cancel();
    });
}

Task<void> tell_pow_progress(std::shared_ptr<PowProgress> progress, std::uint8_t bits) {
    const auto start = std::chrono::steady_clock::now();
    auto next = start + kPowQuietTime;
    while (!progress->done) {
        progress->timer.expires_at(next);
        boost::system::error_code ec;
        co_await progress->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec || progress->done) co_return;
        const auto now = std::chrono::steady_clock::now();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
        print_err(next == start + kPowQuietTime
                      ? fmt::format("computing the relay's proof of work ({} bits; the more bits, the longer)…\n", bits)
                      : fmt::format("… still computing the proof of work ({} bits, {} s so far)\n", bits, seconds));
        next = now + kPowProgressEvery;
    }
}

// The proof of work is minutes of hashing at high settings: it runs on the
// pool for blocking work, never on a runtime thread.
Task<Result<RelayRequest>> solve(std::uint8_t op, const RelayTarget& target, ByteView body) {
    auto progress = std::make_shared<PowProgress>(co_await asio::this_coro::executor);
    struct SayDone {
        std::shared_ptr<PowProgress> progress;
        ~SayDone() { end_pow_progress(progress); }
    } say_done{progress};
    TaskGroup reporting;
    Task<void> tell = tell_pow_progress(progress, target.pow_bits);
    reporting.spawn(progress->strand, std::move(tell));
    Task<Result<RelayRequest>> work = build_on_pool(op, target, Bytes(body.begin(), body.end()));
    auto request = co_await on_blocking_pool(std::move(work));
    end_pow_progress(progress);
    co_await reporting.wait();
    co_return request;
}

Bytes request_payload(const RelayRequest& request, ByteView body) {
    ByteWriter w(RELAY_HEADER_LEN + body.size());
    write_relay_header(w, request);
    w.bytes(body);
    return std::move(w).take();
}

std::uint8_t frame_kind_of(std::uint8_t op) {
    if (op == kRelayOpDeposit) return kind_byte(RelayFrameKind::Deposit);
    if (op == kRelayOpPull) return kind_byte(RelayFrameKind::Pull);
    return kind_byte(RelayFrameKind::Peek);
}

// What the workers of one batch share.
struct Batch {
    RelayTarget common;
    std::vector<RelayBatchRequest> requests;
    std::vector<std::optional<Result<std::vector<Bytes>>>> results;
    std::size_t next = 0;  // taken on the runtime's threads, under `mutex`
    std::mutex mutex;
    std::function<void()> on_done;
    RelayExchangeOptions options;
    // Set when a connection failed before any exchange of the batch
    // succeeded: the relay is taken for unreachable, and the requests not
    // yet sent fail with this error instead of trying (and waiting) again.
    std::optional<Error> unreachable;  // under `mutex`
    bool any_exchange = false;         // under `mutex`
};

// One worker: takes the next request, solves its proof on the pool, and
// sends it on this worker's own connection, opened at its first request and
// again after a failure.
Task<void> batch_worker(std::shared_ptr<Batch> batch) {
    // A relay closes a connection that stays quiet for a while (60 s by
    // default); one quiet for longer than this is not used again.
    constexpr auto kReuseWithin = std::chrono::seconds(20);
    ByteStreamPtr stream;
    auto last_used = std::chrono::steady_clock::now();
    for (;;) {
        std::size_t i = 0;
        std::optional<Error> unreachable;
        {
            std::lock_guard g(batch->mutex);
            if (batch->next >= batch->requests.size()) break;
            i = batch->next++;
            unreachable = batch->unreachable;
        }
        if (unreachable) {
            batch->results[i] = fail(std::move(*unreachable));
            if (batch->on_done) batch->on_done();
            continue;
        }
        const RelayBatchRequest& r = batch->requests[i];
        RelayTarget target = batch->common;
        target.token = r.token;
        Result<std::vector<Bytes>> outcome = std::vector<Bytes>{};
        // A deposit binds its blob; a pull sends its body (the count it asks
        // for) unbound, and a peek sends none.
        const ByteView bound = r.op == kRelayOpDeposit ? ByteView(r.body) : ByteView();
        const ByteView sent = r.op == kRelayOpPeek ? ByteView() : ByteView(r.body);
        auto request = co_await solve(r.op, target, bound);
        if (!request) {
            outcome = fail(std::move(request.error()));
        } else {
            auto wire = encode_frame(frame_kind_of(r.op), request_payload(*request, sent));
            Result<Reply> reply = fail("not sent");
            if (!wire) {
                reply = fail(std::move(wire.error()));
            } else {
                if (stream && std::chrono::steady_clock::now() - last_used > kReuseWithin) {
                    stream->close();
                    stream.reset();
                }
                const auto until = std::chrono::steady_clock::now() + batch->options.reply_timeout;
                if (!stream) {
                    auto opened = co_await connect_within(batch->common.relay, batch->common.isolation_key,
                                                          batch->options.reply_timeout);
                    if (opened) {
                        stream = std::move(*opened);
                    } else {
                        std::lock_guard g(batch->mutex);
                        if (!batch->any_exchange && !batch->unreachable) batch->unreachable = opened.error();
                        reply = fail(std::move(opened.error()));
                    }
                }
                if (stream) {
                    reply = co_await exchange_on(*stream, *wire, batch->options,
                                                 until - std::chrono::steady_clock::now());
                    last_used = std::chrono::steady_clock::now();
                    if (reply && reply->frame) {
                        std::lock_guard g(batch->mutex);
                        batch->any_exchange = true;
                    }
                    // A connection that failed once is not trusted with the next request.
                    if (!reply || !reply->frame) {
                        stream->close();
                        stream.reset();
                    }
                }
            }
            if (r.op == kRelayOpDeposit) {
                auto done = deposit_outcome(std::move(reply));
                if (!done) outcome = fail(std::move(done.error()));
            } else {
                outcome = records_outcome(std::move(reply));
            }
        }
        batch->results[i] = std::move(outcome);
        if (batch->on_done) batch->on_done();
    }
    if (stream) stream->close();
}

}  // namespace

Task<Result<void>> relay_deposit(RelayTarget target, Bytes blob, RelayExchangeOptions options) {
    auto request = co_await solve(kRelayOpDeposit, target, blob);
    if (!request) co_return fail(std::move(request.error()));
    auto reply = co_await send_request(std::move(target.relay), target.isolation_key,
                                       kind_byte(RelayFrameKind::Deposit), request_payload(*request, blob), options);
    co_return deposit_outcome(std::move(reply));
}

Task<Result<std::vector<Bytes>>> relay_exchange(std::string relay, std::optional<IsolationKey> isolation_key,
                                                std::uint8_t kind, RelayRequest request, RelayExchangeOptions options) {
    auto reply = co_await send_request(std::move(relay), isolation_key, kind, request_payload(request, {}), options);
    co_return records_outcome(std::move(reply));
}

Task<Result<std::vector<Bytes>>> relay_pull(RelayTarget target, RelayExchangeOptions options) {
    auto request = co_await solve(kRelayOpPull, target, {});
    if (!request) co_return fail(std::move(request.error()));
    co_return co_await relay_exchange(std::move(target.relay), target.isolation_key, kind_byte(RelayFrameKind::Pull),
                                      *request, options);
}

Task<Result<std::vector<Bytes>>> relay_peek(RelayTarget target, RelayExchangeOptions options) {
    auto request = co_await solve(kRelayOpPeek, target, {});
    if (!request) co_return fail(std::move(request.error()));
    co_return co_await relay_exchange(std::move(target.relay), target.isolation_key, kind_byte(RelayFrameKind::Peek),
                                      *request, options);
}

Task<std::vector<Result<std::vector<Bytes>>>> relay_batch(RelayTarget common, std::vector<RelayBatchRequest> requests,
                                                          std::function<void()> on_done, RelayExchangeOptions options) {
    auto batch = std::make_shared<Batch>();
    const std::size_t n = requests.size();
    batch->common = std::move(common);
    batch->requests = std::move(requests);
    batch->results.resize(n);
    batch->on_done = std::move(on_done);
    batch->options = options;
    const std::size_t workers = std::min<std::size_t>(n, relay_batch_width());
    if (workers > 0) {
        auto ex = co_await boost::asio::this_coro::executor;
        // (Not a ranged parallel group: Boost 1.81's reads the range of
        // operations after starting the last one, which on a runtime of
        // several threads may already have ended the group and freed it.)
        TaskGroup group;
        for (std::size_t w = 0; w < workers; ++w) group.spawn(ex, batch_worker(batch));
        co_await group.join();
    }
    std::vector<Result<std::vector<Bytes>>> out;
    out.reserve(n);
    for (auto& r : batch->results) out.push_back(r ? std::move(*r) : Result<std::vector<Bytes>>(fail("not sent")));
    co_return out;
}

std::size_t relay_batch_width() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores == 0 ? 1 : cores, 1, kRelayBatchMaxWidth);
}

}  // namespace wendlar
