#include "mailbox/relay_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "chat/frame.hpp"
#include "mailbox/relay_wire.hpp"
#include "mailbox/stream_deadline.hpp"
#include "main/env.hpp"

// g++ 12 takes the frame allocation of some coroutines for a mismatched
// new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wendlar {

namespace {

Error reply_timeout_error(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0)
        return Error(fmt::format("the relay did not answer within {} s", limit.count() / 1000));
    return Error(fmt::format("the relay did not answer within {} ms", limit.count()));
}

struct Reply {
    Result<Frame> frame;
};

// Writes the request frame on an open stream and reads one reply frame, both
// within the reply limit. A failed write is the outer error; a failed read
// is the reply's.
Task<Result<Reply>> exchange_on(ByteStream& s, const Bytes& wire, RelayExchangeOptions options) {
    StreamDeadline deadline(s);
    deadline.arm(options.reply_timeout);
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

// Connects, then exchange_on, all of it after the connection within the
// reply limit. A failed connection or write is the outer error.
Task<Result<Reply>> send_request(std::string relay, std::optional<IsolationKey> isolation_key, std::uint8_t kind,
                                 Bytes payload, RelayExchangeOptions options) {
    // Refused before any connection is opened: nothing would be sent anyway.
    auto wire = encode_frame(kind, payload);
    if (!wire) co_return fail(std::move(wire.error()));

    auto stream = co_await relay_connect_with_fallback(std::move(relay), isolation_key);
    if (!stream) co_return fail(std::move(stream.error()));
    ByteStream& s = **stream;
    auto reply = co_await exchange_on(s, *wire, options);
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

// The proof of work is minutes of hashing at high settings: it runs on the
// pool for blocking work, never on a runtime thread.
Task<Result<RelayRequest>> solve(std::uint8_t op, const RelayTarget& target, ByteView body) {
    co_return co_await boost::asio::co_spawn(blocking_executor(),
                                             build_on_pool(op, target, Bytes(body.begin(), body.end())),
                                             boost::asio::use_awaitable);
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
        const ByteView body = r.op == kRelayOpDeposit ? ByteView(r.body) : ByteView();
        auto request = co_await solve(r.op, target, body);
        if (!request) {
            outcome = fail(std::move(request.error()));
        } else {
            auto wire = encode_frame(frame_kind_of(r.op), request_payload(*request, body));
            Result<Reply> reply = fail("not sent");
            if (!wire) {
                reply = fail(std::move(wire.error()));
            } else {
                if (stream && std::chrono::steady_clock::now() - last_used > kReuseWithin) {
                    stream->close();
                    stream.reset();
                }
                if (!stream) {
                    auto opened =
                        co_await relay_connect_with_fallback(batch->common.relay, batch->common.isolation_key);
                    if (opened) {
                        stream = std::move(*opened);
                    } else {
                        std::lock_guard g(batch->mutex);
                        if (!batch->any_exchange && !batch->unreachable) batch->unreachable = opened.error();
                        reply = fail(std::move(opened.error()));
                    }
                }
                if (stream) {
                    reply = co_await exchange_on(*stream, *wire, batch->options);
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
                                                std::uint8_t kind, RelayRequest request,
                                                RelayExchangeOptions options) {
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
                                                          std::function<void()> on_done,
                                                          RelayExchangeOptions options) {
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
        using Op = decltype(boost::asio::co_spawn(ex, batch_worker(batch), boost::asio::deferred));
        std::vector<Op> ops;
        ops.reserve(workers);
        for (std::size_t w = 0; w < workers; ++w)
            ops.push_back(boost::asio::co_spawn(ex, batch_worker(batch), boost::asio::deferred));
        auto [order, errors] = co_await boost::asio::experimental::make_parallel_group(std::move(ops)).async_wait(
            boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
        (void)order;
        for (const auto& e : errors)
            if (e) std::rethrow_exception(e);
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
