// The steps that every terminal session command shares once it holds a
// stream, whatever carries it (direct TCP or Tor): the handshake, pinning
// the peer and the terminal chat; the listeners' serving of their peers;
// and running the command on its runtime.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "chat/terminal_chat.hpp"
#include "net/byte_stream.hpp"
#include "store/contact_store.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/identity.hpp"

namespace wendlar {

// Prints "your identity: {}\n" with the fingerprint of the own key.
void print_own_identity(const Identity& identity);

// The connecting side: the initiator handshake (within
// handshake_deadline()), the peer pinned as `naming` says (ByKey: `contact`
// is the address as the user gave it, used for a key no contact holds;
// AsNamed: the contact the user dialled), the terminal chat with the
// kick-off and the optional one-shot message. Errors are returned.
Task<Result<void>> run_connecting_session(std::shared_ptr<ByteStream> stream, const Identity& identity,
                                          std::string_view label, std::string contact,
                                          std::optional<std::string> message, PeerNaming naming = PeerNaming::ByKey);

// Where a listener's connections come from (a TCP listener, an onion
// service). Nothing here depends on the chat: it serves any listener whose
// connections each begin with a handshake.
struct ListenerSource {
    // Accepts until the source ends (or is closed), as `handlers` say.
    std::function<Task<void>(StreamAcceptHandlers)> accept_all;
    // Ends the accepting, also one under way, and any later one; from any
    // thread.
    std::function<void()> close;
};

// How many connections a listener serves at once: handshakes under way and
// the chat. Further connections wait in the source until one ends.
inline constexpr std::size_t kMaxConnectionsAtOnce = 16;

// Runs `serve` on every connection of `source`, up to `at_once` of them at
// the same time, so that a connection that is slow or silent never holds
// up another: the source accepts no further one until one of them ends.
// When the source ends, the connections still being served are
// closed and waited for.
Task<void> serve_side_by_side(ListenerSource source, std::size_t at_once,
                              std::function<Task<void>(std::shared_ptr<ByteStream>)> serve);

// What a terminal listener needs of its transport besides its connections.
struct TerminalListener {
    ListenerSource source;
    std::string label;         // of the handshake's announcement
    std::string waiting_line;  // printed whenever it is free for the next peer
    // Asked after each chat: an error ends the listener with it (its
    // transport has failed), none lets it go on.
    std::function<Task<std::optional<Error>>()> after_chat;
    // The listener's result once its source has ended on its own.
    std::function<Task<Result<void>>()> at_end;
};

// A terminal listener: handshakes side by side (each within
// handshake_deadline()), one chat at a time. The peer is the contact that
// holds its key, else a new one named by the key's fingerprint. A failure
// ends only that peer and is reported on standard error ("handshake error:
// {}" or "chat ended: {}", the outer message only). A peer whose handshake
// completes while a chat runs is told that the user is busy and dropped;
// lines typed while no chat runs are answered at once with "[not sent: no
// peer connected]". Returns when the source ends, or with the error of
// `after_chat`.
Task<Result<void>> serve_terminal_listener(TerminalListener listener, const Identity& identity, ChatIo io = {});

inline constexpr const char* kNoPeerConnected = "[not sent: no peer connected]";

// Runs a session command's operation on its own runtime and hands its error
// on as one text: the message, then ": " and each cause.
Result<void> run_session_command(std::function<Task<Result<void>>()> op);

}  // namespace wendlar
