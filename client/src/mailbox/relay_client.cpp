#include "mailbox/relay_client.hpp"

#include <fmt/format.h>

#include "chat/frame.hpp"
#include "mailbox/relay_wire.hpp"
#include "mailbox/stream_deadline.hpp"
#include "main/env.hpp"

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

// Connects, writes the request frame and reads one reply frame, all of it
// after the connection within the reply limit. A failed connection or write
// is the outer error; a failed read is the reply's.
Task<Result<Reply>> send_request(std::string relay, std::optional<IsolationKey> isolation_key, std::uint8_t kind,
                                 Bytes payload, RelayExchangeOptions options) {
    // Refused before any connection is opened: nothing would be sent anyway.
    auto wire = encode_frame(kind, payload);
    if (!wire) co_return fail(std::move(wire.error()));

    auto stream = co_await relay_connect_with_fallback(std::move(relay), isolation_key);
    if (!stream) co_return fail(std::move(stream.error()));
    ByteStream& s = **stream;

    StreamDeadline deadline(s);
    deadline.arm(options.reply_timeout);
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
