#include "gui/chat_bridge.hpp"

#include <fmt/format.h>

#include <exception>

#include "store/identity_store.hpp"
#include "wendlar/concurrency/task_group.hpp"
#include "wendlar/core/handshake.hpp"

namespace wendlar {

namespace asio = boost::asio;

namespace {

Task<void> sender_task(GuiChatSession chat) {
    // A failed send has already been told to the page by the chat task.
    (void)co_await run_gui_chat(std::move(chat));
}

std::string accepted_line(std::string_view name) {
    return fmt::format(
        "sys\n✓ Accepted — \"{}\" is now pinned to the new key, but NOT verified. Compare the NEW safety number "
        "🛡️ "
        "to verify.",
        name);
}

std::string verified_line(std::string_view name) {
    return fmt::format("sys\n✓ Verified — \"{}\" is now pinned to the new key: VERIFIED contact ✅", name);
}

}  // namespace

std::string sys_message(std::string_view text) {
    std::string out = "sys\n";
    out += text;
    return out;
}

std::string session_status_line(std::string_view name, const PinOutcome& outcome) {
    switch (outcome.kind) {
        case PinOutcome::Kind::New:
            return fmt::format(
                "sys\n✓ connected to \"{}\" — NEW contact, pinned but NOT yet verified. Compare the safety number "
                "🛡️ "
                "before trusting.",
                name);
        case PinOutcome::Kind::Known:
            if (outcome.verified) return fmt::format("sys\n✓ connected to \"{}\" — VERIFIED contact ✅", name);
            return fmt::format(
                "sys\n✓ connected to \"{}\" — pinned, but NOT yet verified. Compare the safety number 🛡️ "
                "before "
                "trusting.",
                name);
        case PinOutcome::Kind::Changed:
            break;
    }
    return fmt::format(
        "sys\n⚠ SECURITY: \"{}\" is presenting a NEW identity key (was {}, now {}).{} If they reinstalled or "
        "switched device this can be expected — but your earlier verification no longer applies, and it could also "
        "be an impersonation / man-in-the-middle. Do NOT share anything sensitive until you've confirmed with them "
        "over another channel.",
        name, outcome.previous, outcome.presented, outcome.was_verified ? GATED_SENTENCE : kHeldSentence);
}

Result<PinnedPeer> pin_peer(std::string_view name, const EstablishedSession& session, PeerNaming naming) {
    auto peer = pin_session_peer(name, session.peer_identity, session.pairwise_root, naming);
    if (!peer) return fail(std::move(peer.error()));
    PinnedPeer pinned;
    pinned.status_line = session_status_line(peer->name, peer->outcome);
    pinned.name = std::move(peer->name);
    if (peer->outcome.kind == PinOutcome::Kind::Changed) {
        pinned.repin.present = true;
        pinned.repin.key = session.peer_identity;
        pinned.repin.root = session.pairwise_root;
    }
    return pinned;
}

Task<void> forward_events(PageSenderPtr page, TextReceiver events) {
    for (;;) {
        auto text = co_await events.receive();
        if (!text) break;
        auto sent = co_await page->send(std::move(*text));
        if (!sent) break;
    }
}

Task<void> gui_chat_bridge(ChatBridgeInput input) {
    auto events = make_text_queue();
    auto texts = make_text_queue();
    std::optional<TextSender> outgoing(std::move(texts.first));
    std::optional<TextSender> own_events(events.first);

    // One group each: they are waited for one after the other.
    // Until the page accepts a changed key, nothing goes to it and nothing
    // it says is the contact's.
    auto contact = std::make_shared<ChatContact>(input.contact, short_fingerprint(input.session.peer_identity),
                                                 !input.repin.present);
    // The emoji the terminal of the other side shows for this session, and
    // (for a changed key) those the page's verify view shows for the key
    // the peer presents now: before anything the peer says.
    own_events->send(std::string(kSessionSafetyNumberEvent) + derive_safety_emoji(input.session.pairwise_root));
    if (input.repin.present)
        own_events->send(std::string(kNewSafetyNumberEvent) + derive_safety_emoji(input.repin.root));
    TaskGroup sender;
    GuiChatSession chat{input.stream,   std::move(input.session.ratchet), contact,
                        input.kick_off, std::move(events.first),          std::move(texts.second)};
    sender.spawn(runtime_executor(), sender_task(std::move(chat)));

    TaskGroup forwarder;
    forwarder.spawn(runtime_executor(), forward_events(std::move(input.page_out), std::move(events.second)));

    for (;;) {
        PageMessage message = co_await input.page_in->next();
        if (message.kind == PageMessage::Kind::End) break;
        if (message.kind != PageMessage::Kind::Text) continue;
        const bool accept = message.text == kAcceptKeyCommand, verify = message.text == kVerifyKeyCommand;
        if (input.repin.present && (accept || verify)) {
            // Stays pending: asking again pins again and answers again. The
            // new key and its verified mark go in one change of the book.
            auto repinned = repin_contact(input.contact, input.repin.key, input.repin.root, verify);
            const bool pinned = repinned && *repinned;
            if (pinned) contact->accept();
            own_events->send(!pinned  ? std::string(kRepinFailedEvent)
                             : verify ? verified_line(input.contact)
                                      : accepted_line(input.contact));
            continue;
        }
        // A text while a changed key is not accepted is answered here, so
        // that no acceptance that comes after it can let it go.
        if (!contact->accepted() && !message.text.empty()) {
            own_events->send(kHeldForChangedKeyEvent);
            continue;
        }
        // Refused once the sender task has ended: the chat is over.
        if (!outgoing->send(std::move(message.text))) break;
    }

    // The sender task stops its receiver when its queue closes; closing the
    // stream also ends a send that the peer does not take and a receiver left
    // running by a failed send.
    outgoing.reset();
    input.stream->close();
    co_await sender.wait();
    input.page_in.reset();
    // The forwarder ends once the receiver's and our handles are gone and
    // what they queued is delivered (or the socket refuses it).
    own_events.reset();
    co_await forwarder.wait();
    if (auto failure = sender.first_failure()) std::rethrow_exception(failure);
    co_await forwarder.join();
}

}  // namespace wendlar
