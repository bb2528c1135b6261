// The three handshake frames that open every live session, over any byte
// stream: the listening side (responder) sends its hello, the connecting side
// (initiator) answers with its authenticated reply, the responder confirms.
// Both end with the peer's identity key, the pairwise root and a ratchet
// state, and announce the session with its safety emoji. Trust decisions on
// the peer's key are the caller's.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "chat/output.hpp"
#include "net/byte_stream.hpp"
#include "wendlar/core/identity.hpp"
#include "wendlar/core/ratchet.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

// The announcement labels of the transports.
inline constexpr std::string_view kDirectLabel = " — direct (fast, NOT anonymous)";
inline constexpr std::string_view kTorLabel = " — over Tor";
inline constexpr std::string_view kDirectGuiLabel = " — direct (GUI)";
inline constexpr std::string_view kTorGuiLabel = " — over Tor (GUI)";

inline constexpr const char* kExpectedHello = "expected a handshake hello";
inline constexpr const char* kMalformedHello = "malformed hello";
inline constexpr const char* kInvalidResponderKey =
    "responder's handshake key is invalid (low-order/contributory) — aborting";
inline constexpr const char* kInvalidResponderMlKemKey = "responder's ML-KEM-768 handshake key is malformed — aborting";
inline constexpr const char* kExpectedConfirm = "expected a responder confirm";
inline constexpr const char* kMalformedConfirm = "malformed confirm";
inline constexpr const char* kExpectedAuthReply = "expected an authenticated reply";
inline constexpr const char* kMalformedAuthReply = "malformed auth reply";
inline constexpr const char* kPeerVerificationFailed = "peer identity verification FAILED — aborting (possible MITM)";

struct EstablishedSession {
    // Initiator: can send at once. Responder: can send once the peer's first
    // message has been decrypted.
    RatchetState ratchet;
    PublicKey peer_identity{};
    Key32 pairwise_root;
};

// Where a handshake stands, for the error of one that did not finish in
// time. Written by the driver, read by whoever times it.
enum class HandshakeStep : int {
    SendingHello,
    AwaitingReply,
    SendingConfirm,
    AwaitingHello,
    SendingReply,
    AwaitingConfirm,
    Done,
};
using HandshakeProgress = std::atomic<HandshakeStep>;
// "waiting for the peer's hello", ...
std::string_view handshake_step_text(HandshakeStep step);

// Both leave the stream right after the last handshake frame. On failure
// nothing is printed and the stream must be dropped.
Task<Result<EstablishedSession>> handshake_responder(ByteStream& stream, const Identity& identity,
                                                     std::string_view label, LineSink& out = stdout_sink(),
                                                     HandshakeProgress* progress = nullptr);
Task<Result<EstablishedSession>> handshake_initiator(ByteStream& stream, const Identity& identity,
                                                     std::string_view label, LineSink& out = stdout_sink(),
                                                     HandshakeProgress* progress = nullptr);

// How long either side gives the other to finish the handshake (30 s unless
// tests shorten it). A peer that connects and says nothing, or trickles,
// would otherwise hold the connection for ever. replace_handshake_deadline
// sets it and returns the one it replaced.
std::chrono::steady_clock::duration handshake_deadline();
std::chrono::steady_clock::duration replace_handshake_deadline(std::chrono::steady_clock::duration deadline);

// The error of a peer that did not finish the handshake in time, naming the
// step it stopped at, and whether an error is that one.
std::string handshake_timeout_text(std::chrono::steady_clock::duration deadline, HandshakeStep step);
bool is_handshake_timeout(const Error& error);

// The drivers under handshake_deadline(): when it passes first, the stream
// is closed and the error is handshake_timeout_text.
Task<Result<EstablishedSession>> handshake_responder_within_deadline(ByteStream& stream, const Identity& identity,
                                                                     std::string_view label,
                                                                     LineSink& out = stdout_sink());
Task<Result<EstablishedSession>> handshake_initiator_within_deadline(ByteStream& stream, const Identity& identity,
                                                                     std::string_view label,
                                                                     LineSink& out = stdout_sink());

// The three lines of an established session: transport label, the peer's
// fingerprint (whether it is the pinned key is the pinning's to say), the
// safety emoji of this session (the same on both sides).
void announce_session(std::string_view label, const Key32& session_key, const PublicKey& peer_identity, LineSink& out);

}  // namespace wendlar
