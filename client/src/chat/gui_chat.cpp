#include "chat/gui_chat.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <atomic>
#include <exception>

#include "base/text.hpp"
#include "chat/chat_message.hpp"
#include "histdb/disappear.hpp"
#include "histdb/history.hpp"
#include "net/frame.hpp"
#include "wendlar/concurrency/queues.hpp"
#include "wendlar/concurrency/task_group.hpp"

namespace wendlar {

namespace {

namespace asio = boost::asio;

// The most bytes of an offered file's name shown to the page.
constexpr std::size_t kShownNameBytes = 120;

// What the receiver tells the sender: the ratchet may have gained its
// sending chain, or the peer is gone.
struct ChatSignals {
    Wakeup changed;
    std::atomic<bool> peer_gone{false};
};

// `stopping` is set before the sender closes the stream, so that the failing
// read is known to be its own.
Task<void> receive_gui_chat(std::shared_ptr<const std::atomic<bool>> stopping, std::shared_ptr<ByteStream> stream,
                            TextSender events, std::shared_ptr<ChatWriter> writer, ChatContactPtr contact,
                            std::shared_ptr<ChatSignals> signals) {
    ChatFrames frames(*stream);
    SharedRatchet& ratchet = writer->ratchet();
    for (;;) {
        auto frame = co_await frames.next();
        if (!frame) break;
        auto got = receive_chat_frame(ratchet, *frame);
        if (got.kind == ReceivedFrame::Kind::Undecryptable) {
            events.send(kUndecryptableEvent);
            continue;
        }
        if (got.kind != ReceivedFrame::Kind::Body) continue;
        // The first message (the kick-off included) lets a listening side send.
        signals->changed.notify();
        if (got.body.empty()) continue;
        const auto tag = static_cast<BodyTag>(got.body[0]);
        if (tag == BodyTag::Text) {
            std::string text = decode_utf8_lossy(ByteView(got.body).subspan(1));
            if (contact && !contact->accepted()) {
                events.send(kChangedKeyTextPrefix + text);
                continue;
            }
            // Kept before the page hears of it: a text sent in answer is kept after it.
            if (contact) record_message(contact->name(), false, now_ms(), received_text_for_history(text));
            events.send("peer\n" + text);
        } else if (tag == BodyTag::FileOffer) {
            // Refused, with a word to the page and to the peer; its pieces
            // are dropped as they come (they open no file).
            if (auto offer = decode_file_offer(got.body)) {
                events.send(file_refused_event(offer->name, offer->size));
                Bytes refusal = encode_file_refused(offer->name, kBrowserRefusesFiles);
                (void)co_await writer->send(std::move(refusal));
            }
        } else if (tag == BodyTag::Busy) {
            events.send(kPeerBusyEvent);
        }
    }
    // Set before the page hears of it, so that a text it sends on seeing the
    // line is refused rather than written to a peer that has gone.
    signals->peer_gone.store(true);
    signals->changed.notify();
    if (!stopping->load()) events.send(kPeerDisconnectedEvent);
}

// Ends the page's side of the chat: its queue is closed first, so that any
// text the page sends once it has the line is refused rather than queued for
// a task that has ended.
void refuse_further_texts(TextReceiver& texts) { TextReceiver closed = std::move(texts); }

}  // namespace

std::string file_refused_event(std::string_view name, std::uint64_t size) {
    std::string shown = escape_controls(name);
    if (shown.size() > kShownNameBytes) {
        // Cut on a character boundary.
        std::size_t cut = kShownNameBytes;
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
        shown = shown.substr(0, cut) + "…";
    }
    return fmt::format("sys\n[file not received: '{}' ({} bytes) — {}; the sender was told]", shown, size,
                       kBrowserRefusesFiles);
}

namespace {

// Sends the page's texts until its side of the queue is gone (success) or a
// send fails (its error; the page has been told, and its further texts are
// refused).
Task<Result<void>> send_texts(GuiChatSession& session, ChatWriter& writer, std::shared_ptr<ChatSignals> signals) {
    SharedRatchet& ratchet = writer.ratchet();
    if (session.kick_off) {
        Bytes kick_off;
        if (auto r = co_await writer.send(std::move(kick_off)); !r) co_return r;
    }
    for (;;) {
        auto text = co_await session.texts.receive();
        if (!text) break;
        if (text->empty()) continue;
        // On the listening side the ratchet sends once the peer's first
        // message is in; the texts wait for it, in order.
        if (!ratchet.can_send() && !signals->peer_gone.load()) {
            const auto until = std::chrono::steady_clock::now() + session.ready_wait;
            // Wakes the wait below when its time is up; a plain handler, not
            // a task: it holds the signals alone and is over once it has run.
            asio::steady_timer timer(co_await asio::this_coro::executor, session.ready_wait);
            timer.async_wait([signals](const boost::system::error_code& ec) {
                if (!ec) signals->changed.notify();
            });
            while (!ratchet.can_send() && !signals->peer_gone.load() && std::chrono::steady_clock::now() < until)
                co_await signals->changed.wait();
        }
        if (signals->peer_gone.load()) {
            refuse_further_texts(session.texts);
            session.events.send(kPeerGoneEvent);
            co_return fail("the peer has disconnected");
        }
        if (!ratchet.can_send()) {
            session.events.send(kNotReadyEvent);
            continue;
        }
        if (session.contact && !session.contact->accepted()) {
            session.events.send(kHeldForChangedKeyEvent);
            continue;
        }
        if (text->size() > kMaxTextSize) {
            session.events.send(kTooLongEvent);
            continue;
        }
        if (auto r = co_await send_own_text(writer, std::move(*text), session.contact.get()); !r) {
            refuse_further_texts(session.texts);
            session.events.send(fmt::format("{}: {}]", kNotSentPrefix, r.error().message));
            co_return r;
        }
        session.events.send(kSentEvent);
    }
    co_return Result<void>{};
}

}  // namespace

Task<Result<void>> run_gui_chat(GuiChatSession session) {
    auto ratchet = std::make_shared<SharedRatchet>(std::move(session.ratchet));
    auto signals = std::make_shared<ChatSignals>();
    auto stream = session.stream;
    auto writer = std::make_shared<ChatWriter>(stream, ratchet);
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    auto keepalive_stop = std::make_shared<KeepaliveStop>();
    TaskGroup receiving, keeping_alive;
    keeping_alive.spawn(runtime_executor(), send_keepalives(writer, keepalive_stop));
    receiving.spawn(runtime_executor(),
                    receive_gui_chat(stopping, stream, session.events, writer, session.contact, signals),
                    // However the receiver ends (a failure included), no text waits on it.
                    [signals] {
                        signals->peer_gone.store(true);
                        signals->changed.notify();
                    });
    Result<void> result;
    std::exception_ptr failure;
    try {
        result = co_await send_texts(session, *writer, signals);
    } catch (...) {
        failure = std::current_exception();
    }
    if (result && !failure) {
        // The page is gone: stop the receiver without a word and close the stream.
        stopping->store(true);
        stream->close();
    } else {
        // The receiver runs on until its own read fails (the stream's owner
        // closes it once the page is done); the page's texts are refused.
        refuse_further_texts(session.texts);
    }
    co_await receiving.join();
    keepalive_stop->stop();
    co_await keeping_alive.join();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

}  // namespace wendlar
