// The interactive chat of the terminal commands, after a session's
// handshake: the stored conversation replayed, a receiver task printing what
// the peer sends, and standard input sent line by line ("/file <path>" sends
// a file, "/help" shows the commands). Transport-agnostic: it runs over any
// byte stream.
#pragma once

#include <fcntl.h>

#include <memory>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "chat/line_reader.hpp"
#include "chat/output.hpp"
#include "net/byte_stream.hpp"
#include "store/contact_store.hpp"
#include "wendlar/core/ratchet.hpp"

namespace wendlar {

inline constexpr const char* kNotReadyToSend = "[not ready to send yet — waiting for the peer's first message]";
inline constexpr const char* kChatReadyLine =
    "--- chat ready: type a line + Enter to send, or '/file <path>' to send a file (Ctrl-C to quit) ---\n";

struct TerminalChatSession {
    std::shared_ptr<ByteStream> stream;  // right after the handshake
    RatchetState ratchet;
    // Replayed and recorded under this name; none: nothing is.
    std::optional<std::string> contact;
    // Sent at the start after the kick-off (connecting side only).
    std::optional<std::string> message;
    bool kick_off = false;  // the connecting side
    PinOutcome pin_outcome;
};

// Where the chat reads and writes; the defaults are the process's standard
// input and output and the working directory.
struct ChatIo {
    LineReader* input = nullptr;
    LineSink* out = nullptr;
    int download_dir = AT_FDCWD;
};

// A session is gated when the peer presents a changed key for a contact the
// user had verified: nothing the user types or passes is sent.
bool is_gated(const PinOutcome& outcome) noexcept;

// Runs until standard input ends or the peer disconnects (success) or an
// error. The receiver is stopped and the stream closed before it returns.
Task<Result<void>> run_terminal_chat(TerminalChatSession session, ChatIo io = {});

}  // namespace wendlar
