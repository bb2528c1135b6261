// The steps that every terminal session command shares once it holds a
// stream, whatever carries it (direct TCP or Tor): the handshake, pinning
// the peer and the terminal chat; and running the command on its runtime.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "net/byte_stream.hpp"
#include "store/contact_store.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/identity.hpp"

namespace wendlar {

// Prints "your identity: {}\n" with the fingerprint of the own key.
void print_own_identity(const Identity& identity);

// The listening side's handling of one peer: the responder handshake (within
// handshake_deadline()), the peer pinned (the contact that holds its key,
// else a new one named by the key's fingerprint), the terminal chat. A
// failure ends only this peer and is reported on standard error ("handshake
// error: {}" or "chat ended: {}", the outer message only).
Task<void> serve_terminal_peer(std::shared_ptr<ByteStream> stream, const Identity& identity,
                               std::string_view label);

// The connecting side: the initiator handshake, the peer pinned as
// `naming` says (ByKey: `contact` is the address as the user gave it, used
// for a key no contact holds; AsNamed: the contact the user dialled), the
// terminal chat with the kick-off and the optional one-shot message. Errors
// are returned.
Task<Result<void>> run_connecting_session(std::shared_ptr<ByteStream> stream, const Identity& identity,
                                          std::string_view label, std::string contact,
                                          std::optional<std::string> message,
                                          PeerNaming naming = PeerNaming::ByKey);

// Runs a session command's operation on its own runtime and hands its error
// on as one text: the message, then ": " and each cause.
Result<void> run_session_command(std::function<Task<Result<void>>()> op);

}  // namespace wendlar
