// The chat phase of a browser socket: once a live session is established and
// its peer pinned, the page's texts go to the chat's sender task and every
// event of the chat comes back to the page, one text message each
// ("{kind}\n{body}"). The page may also accept a changed identity key here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "chat/gui_chat.hpp"
#include "chat/handshake_driver.hpp"
#include "gui/page_socket.hpp"
#include "net/byte_stream.hpp"
#include "store/contact_store.hpp"
#include "wendlar/concurrency/queues.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

inline constexpr std::string_view GATED_SENTENCE =
    " You had VERIFIED this contact, so sending is GATED until you re-verify or accept the new identity.";
inline constexpr std::string_view kHeldSentence = " Sending is held until you verify or accept the new identity.";

// The page's request to pin a contact to the key it presented in this chat.
inline constexpr std::string_view kAcceptKeyCommand = "__accept_key__";
inline constexpr std::string_view kRepinFailedEvent = "sys\n⚠ could not re-pin this contact";
// The page's request, once the user has compared the new key's safety
// emoji, to pin the contact to that key as verified.
inline constexpr std::string_view kVerifyKeyCommand = "__verify_key__";
// Told to the page at the start of a chat with a changed key: the safety
// emoji of the presented key's session, which the user compares before
// verifying it.
inline constexpr std::string_view kNewSafetyNumberEvent = "sys\n🛡️ NEW safety number: ";
// Told to the page at the start of every chat: the safety emoji of this
// session. They differ from session to session; both sides show the same
// ones for one session, so the users compare them while connected.
inline constexpr std::string_view kSessionSafetyNumberEvent = "sys\n🛡️ safety number of this session: ";

// "sys\n" followed by `text`.
std::string sys_message(std::string_view text);

// The event that tells the page how the peer was pinned under `name`.
std::string session_status_line(std::string_view name, const PinOutcome& outcome);

// Present only when pinning found another key under the name: the key the
// peer presented and the pairwise root of this session, for the page to
// accept.
struct PendingRepin {
    bool present = false;
    PublicKey key{};
    Key32 root;
};

// Pins the peer of `session` as `naming` says (`name` is the dialled
// contact, or the transport's name for a key no contact holds): the contact
// it was pinned as, the status line for the page and the re-pin the page may
// ask for. An error when the contact book cannot take the pin.
struct PinnedPeer {
    std::string name;
    std::string status_line;
    PendingRepin repin;
};
Result<PinnedPeer> pin_peer(std::string_view name, const EstablishedSession& session, PeerNaming naming);

// Sends every event of the queue to the page until the queue ends or a send
// fails.
Task<void> forward_events(PageSenderPtr page, TextReceiver events);

struct ChatBridgeInput {
    std::shared_ptr<ByteStream> stream;  // to the peer
    PageSenderPtr page_out;
    PageReceiverPtr page_in;
    std::string contact;  // the name the peer was pinned under
    EstablishedSession session;
    bool kick_off = false;  // the side that connected
    PendingRepin repin;
};

// Runs the chat until the page's socket ends, or the page sends a text after
// the sender task has ended. Then the sender task, its receiver and the
// forwarder are stopped and the peer stream is closed before it returns.
// What the chat tasks threw is rethrown after the teardown.
Task<void> gui_chat_bridge(ChatBridgeInput input);

}  // namespace wendlar
