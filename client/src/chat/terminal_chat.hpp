// The interactive chat of the terminal commands, after a session's
// handshake: the stored conversation replayed, a receiver task printing what
// the peer sends, and standard input sent line by line ("/file <path>" sends
// a file, "/help" shows the commands). Transport-agnostic: it runs over any
// byte stream.
#pragma once

#include <fcntl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "chat/line_reader.hpp"
#include "chat/output.hpp"
#include "net/byte_stream.hpp"
#include "store/contact_store.hpp"
#include "wendlar/core/identity.hpp"
#include "wendlar/core/ratchet.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

inline constexpr const char* kNotReadyToSend =
    "[not sent: not ready to send yet — waiting for the peer's first message]";
inline constexpr const char* kPeerGone = "[not sent: the peer has disconnected]";
inline constexpr const char* kChatReadyLine =
    "--- chat ready: type a line + Enter to send, or '/file <path>' to send a file (Ctrl-C to quit) ---\n";
// Why nothing goes to a changed key, and the two ways to decide.
inline constexpr const char* kHeldForChangedKey =
    "sending is held until you accept the new key: type /verify once you have compared this session's safety "
    "emoji with your peer, or /accept to pin it unverified";
inline constexpr const char* kHelpLines =
    "  commands:  /file <path>  — send a file     /help — this help\n"
    "             /verify — mark this contact verified, once you have compared this session's safety emoji\n"
    "             /accept — pin a changed identity key without verifying it\n"
    "  anything else is sent as a text message. Ctrl-C to quit.\n";

struct TerminalChatSession {
    std::shared_ptr<ByteStream> stream;  // right after the handshake
    RatchetState ratchet;
    // Replayed and recorded under this name; none: nothing is.
    std::optional<std::string> contact;
    // Sent at the start after the kick-off (connecting side only).
    std::optional<std::string> message;
    bool kick_off = false;  // the connecting side
    PinOutcome pin_outcome;
    // The key the peer presented and this session's pairwise root: what
    // /accept and /verify pin the contact to.
    PublicKey peer_key{};
    Key32 pairwise_root;
};

// Where the chat reads and writes; the defaults are the process's standard
// input and output and the working directory.
struct ChatIo {
    LineReader* input = nullptr;
    LineSink* out = nullptr;
    int download_dir = AT_FDCWD;
    // Called once the receiver has ended (the peer left, or the chat is
    // closing): from then on the chat only winds down.
    std::function<void()> receiver_ended = nullptr;
};

// A session is gated when the peer presents a key other than the pinned
// one: nothing the user types or passes goes to it until the user accepts
// the key (/accept or /verify), and nothing it says is the contact's.
bool is_gated(const PinOutcome& outcome) noexcept;

// Runs until standard input ends or the peer disconnects (success) or an
// error. The receiver is stopped and the stream closed before it returns.
Task<Result<void>> run_terminal_chat(TerminalChatSession session, ChatIo io = {});

}  // namespace wendlar
