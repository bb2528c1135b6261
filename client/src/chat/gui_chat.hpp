// The two tasks behind a live chat in the browser: the sender encrypts and
// sends every text the page queues, the receiver turns every incoming
// message into an event for the page. They meet the browser side only
// through two unbounded queues of strings. Transport-agnostic: they run over
// any byte stream.
#pragma once

#include <fcntl.h>

#include <memory>
#include <optional>
#include <string>

#include "chat/output.hpp"
#include "chat/queues.hpp"
#include "main/runtime.hpp"
#include "net/byte_stream.hpp"
#include "wendlar/core/ratchet.hpp"

namespace wendlar {

// Events for the page: the kind, a line feed, the body.
inline constexpr const char* kPeerDisconnectedEvent = "sys\n[peer disconnected]";
inline constexpr const char* kUndecryptableEvent = "sys\n[undecryptable message dropped]";
inline constexpr const char* kNotReadyEvent = "sys\n[not ready to send yet — waiting for the peer's first message]";
inline constexpr const char* kTooLongEvent = "sys\n[message too long]";

struct GuiChatSession {
    // Right after the handshake. The browser side may keep a copy and close
    // it to end both tasks when the page goes.
    std::shared_ptr<ByteStream> stream;
    RatchetState ratchet;
    std::optional<std::string> contact;  // none: nothing is recorded
    bool kick_off = false;               // the connecting side only
    TextSender events;                   // to the page
    TextReceiver texts;                  // from the page
};

// Where received files go and where their lines are printed: the working
// directory and standard output unless given.
struct GuiChatIo {
    LineSink* out = nullptr;
    int download_dir = AT_FDCWD;
};

// The sender task; it starts the receiver first. It ends with success when
// the page's side of `texts` is gone (the receiver is stopped and the stream
// closed), or with the error of a failing send (the receiver then runs on
// until its stream fails).
Task<Result<void>> run_gui_chat(GuiChatSession session, GuiChatIo io = {});

}  // namespace wendlar
