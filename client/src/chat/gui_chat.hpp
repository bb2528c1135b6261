// The two tasks behind a live chat in the browser: the sender encrypts and
// sends every text the page queues, the receiver turns every incoming
// message into an event for the page. They meet the browser side only
// through two unbounded queues of strings. Transport-agnostic: they run over
// any byte stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "chat/chat_message.hpp"
#include "net/byte_stream.hpp"
#include "wendlar/concurrency/queues.hpp"
#include "wendlar/core/ratchet.hpp"

namespace wendlar {

// Events for the page: the kind, a line feed, the body.
inline constexpr const char* kPeerDisconnectedEvent = "sys\n[peer disconnected]";
inline constexpr const char* kUndecryptableEvent = "sys\n[undecryptable message dropped]";
// Every text the page queues is answered by exactly one of these, in the
// order the texts came: "sent" once it has gone to the peer, or a status
// line beginning "[message not sent" when it has not (and never will).
inline constexpr const char* kSentEvent = "sent\n";
inline constexpr const char* kNotSentPrefix = "sys\n[message not sent";
inline constexpr const char* kNotReadyEvent =
    "sys\n[message not sent: the peer has not said its first message yet — try again in a moment]";
inline constexpr const char* kTooLongEvent = "sys\n[message not sent: too long]";
inline constexpr const char* kPeerGoneEvent = "sys\n[message not sent: the peer has disconnected]";
inline constexpr const char* kHeldForChangedKeyEvent =
    "sys\n[message not sent: sending is held until you accept or verify the new identity key]";
inline constexpr const char* kPeerBusyEvent =
    "sys\n[the peer is in another chat and took nothing from this one — try again later]";
// A text that came under a changed key not yet accepted: shown as a status
// line after this prefix, never as the contact's message, and not recorded.
inline constexpr const char* kChangedKeyTextPrefix = "sys\n[from the changed key, not stored] ";
// Told to the page when a file offered by the peer is refused (and the peer
// is told so as well).
inline constexpr const char* kBrowserRefusesFiles = "files can't be received in a browser chat";

// How long a text waits for the ratchet to be able to send (on the listening
// side, until the peer's first message) before it is given up.
inline constexpr std::chrono::seconds kGuiReadyWait{10};

struct GuiChatSession {
    // Right after the handshake. The browser side may keep a copy and close
    // it to end both tasks when the page goes.
    std::shared_ptr<ByteStream> stream;
    RatchetState ratchet;
    // None: nothing is recorded. While its key is not accepted (a changed
    // key), texts are neither sent nor recorded.
    ChatContactPtr contact;
    bool kick_off = false;  // the connecting side only
    TextSender events;      // to the page
    TextReceiver texts;     // from the page
    std::chrono::milliseconds ready_wait = kGuiReadyWait;
};

// The event that tells the page a file the peer offered was not taken: the
// browser chat has no place for files, so nothing of it is written anywhere.
std::string file_refused_event(std::string_view name, std::uint64_t size);

// The sender task; it starts the receiver first and never ends before it.
// It ends with success when the page's side of `texts` is gone (the
// receiver is stopped and the stream closed), or with the error of a
// failing send once the receiver has ended too (it runs on until its stream
// fails: the stream's owner closes it when the page is done). Once the
// receiver has seen the peer go, every further text is refused (the stream
// may still take bytes the peer will never read) and the task ends as after
// a failed send.
Task<Result<void>> run_gui_chat(GuiChatSession session);

}  // namespace wendlar
