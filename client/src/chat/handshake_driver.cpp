/*
 * Runs the three-frame key agreement from either end of a byte stream and turns it into a session
 * or an error. The two drivers send, wait and check in strict turn, and write to the output only
 * after the last check has passed. A wrapper runs either driver against a time limit: it lends the
 * driver an atomic step marker, arms a timer on the stream, and reads the marker afterwards to say
 * where a late peer stopped. The limit is one process-wide atomic.
 */
#include "chat/handshake_driver.hpp"

#include <fmt/format.h>

#include <atomic>
#include <string>

#include "net/frame.hpp"
#include "net/stream_deadline.hpp"
#include "store/identity_store.hpp"
#include "wendlar/core/handshake.hpp"
#include "wendlar/core/pqkem.hpp"

namespace wendlar {

namespace {

// Both the builder of the timeout text and its recogniser use this constant, so rewording it keeps
// them in step. An unrelated error must not begin with the same words.
constexpr std::string_view kTimeoutPrefix = "the peer did not finish the handshake within ";

// Stored as a bare tick count of the steady clock, so it can be swapped as an integer. Relaxed
// ordering is enough because no other data is published along with it.
std::atomic<std::chrono::steady_clock::rep> g_handshake_deadline{
    std::chrono::steady_clock::duration(std::chrono::seconds(30)).count()};

}  // namespace

std::chrono::steady_clock::duration handshake_deadline() {
    return std::chrono::steady_clock::duration(g_handshake_deadline.load(std::memory_order_relaxed));
}

// The exchange is a single atomic step, so the caller gets exactly the value it displaced and can
// put it back later. A handshake already under way keeps the limit it read.
std::chrono::steady_clock::duration replace_handshake_deadline(std::chrono::steady_clock::duration deadline) {
    return std::chrono::steady_clock::duration(
        g_handshake_deadline.exchange(deadline.count(), std::memory_order_relaxed));
}

std::string_view handshake_step_text(HandshakeStep step) {
    switch (step) {
        case HandshakeStep::SendingHello:
            return "sending our hello";
        case HandshakeStep::AwaitingReply:
            return "waiting for the peer's authenticated reply";
        case HandshakeStep::SendingConfirm:
            return "sending our confirm";
        case HandshakeStep::AwaitingHello:
            return "waiting for the peer's hello";
        case HandshakeStep::SendingReply:
            return "sending our authenticated reply";
        case HandshakeStep::AwaitingConfirm:
            return "waiting for the peer's confirm";
        // Shares the text after the switch, and with no default label a compiler can warn when a
        // new step lacks a case.
        case HandshakeStep::Done:
            break;
    }
    return "finishing";
}

std::string handshake_timeout_text(std::chrono::steady_clock::duration deadline, HandshakeStep step) {
    using namespace std::chrono;
    // Truncates to whole milliseconds, then prefers seconds when nothing is lost: 30 s is 30000 ms
    // and prints "30 s", while 1500 ms prints "1500 ms".
    const auto ms = duration_cast<milliseconds>(deadline).count();
    const std::string span = ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
    return fmt::format("{}{} (it stopped while {}); connection dropped", kTimeoutPrefix, span,
                       handshake_step_text(step));
}

// Only the start is compared, since the span and the step that follow vary.
bool is_handshake_timeout(const Error& error) { return error.message.starts_with(kTimeoutPrefix); }

namespace {

using Driver = Task<Result<EstablishedSession>> (*)(ByteStream&, const Identity&, std::string_view, LineSink&,
                                                    HandshakeProgress*);

Task<Result<EstablishedSession>> within_deadline(Driver driver, HandshakeStep first, ByteStream& stream,
                                                 const Identity& identity, std::string_view label, LineSink& out) {
    // The driver receives a view of this copy, which lives in the coroutine frame until the driver
    // has returned.
    const std::string label_text(label);
    // Read once, so the timer and the error text agree even if the limit is replaced meanwhile.
    const auto limit = handshake_deadline();
    // Starts at the driver's own first step, so a timeout has a step to name from the outset. The
    // driver holds a plain pointer to it, valid because it is awaited here.
    HandshakeProgress progress{first};
    StreamDeadline deadline(stream);
    deadline.arm(limit);
    auto session = co_await driver(stream, identity, label_text, out, &progress);
    // The timer has to stop before the stream goes back to the caller, who carries on the session
    // over it.
    deadline.disarm();
    // Once it has fired the stream is closed, whatever the handshake made of it.
    if (deadline.expired()) co_return fail(Error(handshake_timeout_text(limit, progress.load())));
    // Finished in time, so the driver's own result passes through, including its own errors.
    co_return session;
}

// The marker is null when a driver is called directly, without a time limit.
void advance(HandshakeProgress* progress, HandshakeStep step) {
    if (progress != nullptr) progress->store(step);
}

}  // namespace

Task<Result<EstablishedSession>> handshake_responder_within_deadline(ByteStream& stream, const Identity& identity,
                                                                     std::string_view label, LineSink& out) {
    return within_deadline(&handshake_responder, HandshakeStep::SendingHello, stream, identity, label, out);
}

Task<Result<EstablishedSession>> handshake_initiator_within_deadline(ByteStream& stream, const Identity& identity,
                                                                     std::string_view label, LineSink& out) {
    return within_deadline(&handshake_initiator, HandshakeStep::AwaitingHello, stream, identity, label, out);
}

// The label lands straight after "ML-KEM-768" inside the brackets, so it has to bring its own
// separator, as " — over Tor" does. The emoji comes from the pairwise root, not from the session
// key itself.
void announce_session(std::string_view label, const Key32& session_key, const PublicKey& peer_identity, LineSink& out) {
    out.write(
        fmt::format("post-quantum session established ✓ (X25519 + ML-KEM-768{})\n"
                    "peer identity: {}\n"
                    "safety check (compare with your peer out-of-band): {}\n",
                    label, short_fingerprint(peer_identity), derive_safety_emoji(derive_pairwise_root(session_key))));
}

Task<Result<EstablishedSession>> handshake_responder(ByteStream& stream, const Identity& identity,
                                                     std::string_view label, LineSink& out,
                                                     HandshakeProgress* progress) {
    // The label may point into the caller's frame only until the first wait.
    const std::string label_text(label);
    HandshakeKeys keys = generate_handshake_keys();
    advance(progress, HandshakeStep::SendingHello);
    if (auto w = co_await write_frame(stream, kind_byte(FrameKind::Hello), keys.hello); !w)
        co_return fail(std::move(w.error()));

    advance(progress, HandshakeStep::AwaitingReply);
    auto reply = co_await read_frame(stream);
    if (!reply) co_return fail(std::move(reply.error()));
    // The kind is checked before decoding, so a wrong frame and a damaged reply give different
    // errors.
    if (reply->kind != kind_byte(FrameKind::AuthReply)) co_return fail(kExpectedAuthReply);
    auto auth = decode_handshake_auth(reply->payload);
    if (!auth) co_return fail(kMalformedAuthReply);

    // The keys are moved away here, so they serve one reply and must not be used below.
    auto accepted = accept_handshake_auth(std::move(keys), *auth, identity);
    if (!accepted) co_return fail(kPeerVerificationFailed);

    const HandshakeConfirm confirm = encode_handshake_confirm(*accepted);
    advance(progress, HandshakeStep::SendingConfirm);
    if (auto w = co_await write_frame(stream, kind_byte(FrameKind::Confirm), confirm); !w)
        co_return fail(std::move(w.error()));

    advance(progress, HandshakeStep::Done);
    announce_session(label_text, accepted->session_key, accepted->peer_identity, out);
    // The initiator starts its ratchet from the X25519 key in the hello, so this side starts from
    // the X25519 secret.
    EstablishedSession session{init_responder_ratchet(accepted->session_key, accepted->x25519_secret),
                               accepted->peer_identity, derive_pairwise_root(accepted->session_key)};
    co_return session;
}

Task<Result<EstablishedSession>> handshake_initiator(ByteStream& stream, const Identity& identity,
                                                     std::string_view label, LineSink& out,
                                                     HandshakeProgress* progress) {
    const std::string label_text(label);
    advance(progress, HandshakeStep::AwaitingHello);
    auto hello = co_await read_frame(stream);
    if (!hello) co_return fail(std::move(hello.error()));
    if (hello->kind != kind_byte(FrameKind::Hello)) co_return fail(kExpectedHello);
    // The subspans taken from the payload below rely on this exact size.
    if (hello->payload.size() != kHelloSize) co_return fail(kMalformedHello);

    // The error names the key that cannot be used.
    if (!mlkem_public_key_valid(ByteView(hello->payload).subspan(kHelloMlKemOffset)))
        co_return fail(kInvalidResponderMlKemKey);
    // The ML-KEM key has already passed its check, so a failure here is reported as a low-order
    // key.
    auto initiated = build_handshake_auth(hello->payload, identity);
    if (!initiated) co_return fail(kInvalidResponderKey);
    advance(progress, HandshakeStep::SendingReply);
    if (auto w = co_await write_frame(stream, kind_byte(FrameKind::AuthReply), encode_handshake_auth(initiated->auth));
        !w)
        co_return fail(std::move(w.error()));

    advance(progress, HandshakeStep::AwaitingConfirm);
    auto confirm = co_await read_frame(stream);
    if (!confirm) co_return fail(std::move(confirm.error()));
    if (confirm->kind != kind_byte(FrameKind::Confirm)) co_return fail(kExpectedConfirm);
    if (confirm->payload.size() != kConfirmSize) co_return fail(kMalformedConfirm);
    // Success yields the responder's identity key, which this side learns only now, from the last
    // frame.
    auto responder = check_handshake_confirm(*initiated, confirm->payload);
    if (!responder) co_return fail(kPeerVerificationFailed);

    advance(progress, HandshakeStep::Done);
    announce_session(label_text, initiated->session_key, *responder, out);
    // A view into the hello payload, which must stay alive until the ratchet has been set up.
    const auto responder_x25519 = ByteView(hello->payload).subspan<kHelloX25519Offset, kX25519KeySize>();
    EstablishedSession session{init_ratchet(initiated->session_key, responder_x25519), *responder,
                               derive_pairwise_root(initiated->session_key)};
    co_return session;
}

}  // namespace wendlar
