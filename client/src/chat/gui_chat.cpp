#include "chat/gui_chat.hpp"

#include <fmt/format.h>

#include "chat/chat_message.hpp"
#include "chat/chat_tasks.hpp"
#include "chat/display.hpp"
#include "chat/frame.hpp"
#include "histdb/disappear.hpp"
#include "histdb/history.hpp"

namespace wendlar {

namespace {

Task<void> receive_gui_chat(std::shared_ptr<ReceiverTask> self, std::shared_ptr<ByteStream> stream,
                            TextSender events, std::shared_ptr<SharedRatchet> ratchet,
                            std::optional<std::string> contact, LineSink* out, int download_dir) {
    BodyHandler bodies(*out, contact, download_dir);
    FrameReader frames(*stream);
    for (;;) {
        auto frame = co_await frames.next();
        if (!frame) break;
        auto got = receive_chat_frame(*ratchet, *frame);
        if (got.kind == ReceivedFrame::Kind::Undecryptable) {
            events.send(kUndecryptableEvent);
        } else if (got.kind == ReceivedFrame::Kind::Body && !got.body.empty()) {
            if (got.body[0] == static_cast<std::uint8_t>(BodyTag::Text)) {
                std::string text = decode_utf8_lossy(ByteView(got.body).subspan(1));
                events.send("peer\n" + text);
                if (contact) record_message(*contact, false, now_ms(), received_text_for_history(text));
            } else {
                bodies.handle(got.body);
            }
        }
    }
    if (!self->stop_requested()) events.send(kPeerDisconnectedEvent);
}

// One send of the sender task; a failure is told to the page as well. The
// page's queue is closed first, so that any text the page sends once it has
// the line is refused rather than queued for a task that has ended.
Task<Result<void>> send_to_peer(SharedRatchet& ratchet, ByteStream& stream, const TextSender& events,
                                TextReceiver& texts, ByteView body) {
    auto r = co_await send_chat_message(ratchet, stream, body);
    if (!r) {
        { TextReceiver closed = std::move(texts); }
        events.send(fmt::format("sys\n[message not sent: {}]", r.error().message));
    }
    co_return r;
}

}  // namespace

Task<Result<void>> run_gui_chat(GuiChatSession session, GuiChatIo io) {
    LineSink* out = io.out != nullptr ? io.out : &stdout_sink();
    auto ratchet = std::make_shared<SharedRatchet>(std::move(session.ratchet));
    auto stream = session.stream;
    auto receiver = ReceiverTask::spawn([=, events = session.events, contact = session.contact,
                                         dir = io.download_dir](std::shared_ptr<ReceiverTask> self) {
        return receive_gui_chat(std::move(self), stream, events, ratchet, contact, out, dir);
    });
    // A failing send ends the sender with its error and leaves the receiver
    // running until its own read fails.
    if (session.kick_off)
        if (auto r = co_await send_chat_message(*ratchet, *stream, {}); !r) co_return r;
    for (;;) {
        auto text = co_await session.texts.receive();
        if (!text) break;
        if (text->empty()) continue;
        if (!ratchet->can_send()) {
            session.events.send(kNotReadyEvent);
            continue;
        }
        if (text->size() > kMaxTextSize) {
            session.events.send(kTooLongEvent);
            continue;
        }
        const Bytes body = encode_text_body(*text);
        if (auto r = co_await send_to_peer(*ratchet, *stream, session.events, session.texts, body); !r) co_return r;
        if (session.contact) record_message(*session.contact, true, now_ms(), *text);
    }
    // The page is gone: stop the receiver without a word and close the stream.
    receiver->request_stop();
    stream->close();
    co_await receiver->join();
    co_return Result<void>{};
}

}  // namespace wendlar
