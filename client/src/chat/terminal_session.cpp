#include "chat/terminal_session.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/print.hpp"
#include "chat/handshake_driver.hpp"
#include "chat/output.hpp"
#include "chat/terminal_chat.hpp"
#include "store/contact_store.hpp"
#include "store/identity_store.hpp"

namespace wendlar {

void print_own_identity(const Identity& identity) {
    stdout_sink().write(fmt::format("your identity: {}\n", short_fingerprint(identity.public_key())));
}

Task<void> serve_terminal_peer(std::shared_ptr<ByteStream> stream, const Identity& identity,
                               std::string_view label) {
    auto session = co_await handshake_responder_within_deadline(*stream, identity, label);
    if (!session) {
        print_err(fmt::format("handshake error: {}\n", session.error().message));
        stream->close();
        co_return;
    }
    // A peer already in the book is that contact; a new one is named by its
    // key's fingerprint.
    auto peer = pin_session_peer(short_fingerprint(session->peer_identity), session->peer_identity,
                                 session->pairwise_root, PeerNaming::ByKey);
    if (!peer) {
        print_err(fmt::format("chat ended: {}\n", peer.error().message));
        stream->close();
        co_return;
    }
    // Named, then moved: g++ 12 mishandles a class prvalue handed straight
    // to a coroutine's by-value parameter.
    TerminalChatSession chat_session{stream, std::move(session->ratchet), std::move(peer->name), std::nullopt, false,
                                     std::move(peer->outcome)};
    auto chat = co_await run_terminal_chat(std::move(chat_session));
    if (!chat) print_err(fmt::format("chat ended: {}\n", chat.error().message));
}

Task<Result<void>> run_connecting_session(std::shared_ptr<ByteStream> stream, const Identity& identity,
                                          std::string_view label, std::string contact,
                                          std::optional<std::string> message, PeerNaming naming) {
    auto session = co_await handshake_initiator(*stream, identity, label);
    if (!session) {
        stream->close();
        co_return fail(std::move(session.error()));
    }
    auto peer = pin_session_peer(contact, session->peer_identity, session->pairwise_root, naming);
    if (!peer) {
        stream->close();
        co_return fail(std::move(peer.error()));
    }
    TerminalChatSession chat_session{stream, std::move(session->ratchet), std::move(peer->name), std::move(message),
                                     true, std::move(peer->outcome)};
    co_return co_await run_terminal_chat(std::move(chat_session));
}

Result<void> run_session_command(std::function<Task<Result<void>>()> op) {
    auto result = run_to_completion<void>(std::move(op));
    if (!result) return fail(Error(result.error().chain()));
    return {};
}

}  // namespace wendlar
