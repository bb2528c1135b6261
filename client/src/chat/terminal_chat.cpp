/*
 * Runs one chat over an open stream: a receiver task shows what the peer sends, a second task
 * sends keep-alives, and the input loop runs in the calling coroutine. Receiver and loop share the
 * writer, its ratchet and the contact, whose accepted state decides whether typed text may go to a
 * changed key. One wake-up tells the loop both of new input and of the receiver's end. On the way
 * out the stream is closed before the tasks are joined, and both are joined before the return,
 * because the receiver writes to the caller's sink.
 */
#include "chat/terminal_chat.hpp"

#include <fmt/format.h>

#include <atomic>

#include "base/env.hpp"
#include "chat/chat_message.hpp"
#include "chat/display.hpp"
#include "histdb/history.hpp"
#include "net/frame.hpp"
#include "store/identity_store.hpp"
#include "wendlar/concurrency/queues.hpp"
#include "wendlar/concurrency/task_group.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {

namespace {

constexpr std::string_view kFileCommand = "/file";
constexpr std::string_view kFileUsage = "[usage: /file <path> — the path of the file to send]";

// A history that cannot be loaded is reported and the chat goes on without it; an empty one prints
// nothing. The rows are gathered into one text so that the replay is a single write.
void replay_history(const std::string& contact, LineSink& out) {
    const auto loaded = load_history(contact);
    if (!loaded) {
        out.write(fmt::format("--- the earlier messages with this contact cannot be shown: {} ---\n",
                              loaded.error().chain()));
        return;
    }
    const auto& rows = *loaded;
    if (rows.empty()) return;
    std::string text = fmt::format("--- {} earlier message(s) with this contact ---\n", rows.size());
    for (const auto& row : rows)
        text += fmt::format("  [history] {}> {}\n", row.sent ? "you" : "peer", history_text_for_display(row.text));
    text += "--- end of history ---\n";
    out.write(text);
}

// `stopping` is set before the chat closes the stream, so that the failing
// read is known to be its own.
Task<void> receive_terminal_chat(std::shared_ptr<const std::atomic<bool>> stopping, std::shared_ptr<ByteStream> stream,
                                 std::shared_ptr<ChatWriter> writer, ChatContactPtr contact,
                                 std::shared_ptr<FileRefusals> refusals, LineSink* out, int download_dir) {
    BodyHandler bodies(*out, std::move(contact), download_dir, std::move(refusals));
    ChatFrames frames(*stream);
    for (;;) {
        auto frame = co_await frames.next();
        if (!frame) break;
        auto got = receive_chat_frame(writer->ratchet(), *frame);
        // A frame that cannot be decrypted costs only itself and the reading goes on. An empty
        // body, such as the kick-off, has done its work in the ratchet and is not shown.
        if (got.kind == ReceivedFrame::Kind::Undecryptable) {
            out->write("[undecryptable message dropped]\n");
        } else if (got.kind == ReceivedFrame::Kind::Body && !got.body.empty()) {
            bodies.handle(got.body);
            // A refusal goes back at once; a failing write ends the reading
            // soon after with the stream.
            for (Bytes& reply : bodies.take_replies()) (void)co_await writer->send(std::move(reply));
        }
    }
    // An unfinished file is closed with what it holds when `bodies` goes.
    if (stopping->load()) co_return;
    // Reached only when the chat did not close the stream itself, so the end is reported as the
    // peer's, with the silence named first if that was the cause.
    if (frames.went_silent())
        out->write(fmt::format("\n[nothing heard from the peer for {} s]",
                               std::chrono::duration_cast<std::chrono::seconds>(kPeerSilenceLimit).count()));
    out->write("\n[peer disconnected]\n");
}

// What /verify and /accept do: pin the contact to the key this session's
// peer presented (with `verified`), or mark an unchanged key verified.
void decide_on_key(TerminalChatSession& session, ChatContact* contact, bool verified, LineSink& out) {
    if (contact == nullptr) {
        out.write("[there is no contact in this chat to pin]\n");
        return;
    }
    const std::string& name = contact->name();
    if (!contact->accepted()) {
        // The outer result tells whether the contact book could be updated, the inner value
        // whether the contact was still in it; each gets its own message below.
        auto repinned = repin_contact(name, session.peer_key, session.pairwise_root, verified);
        if (!repinned || !*repinned) {
            out.write(fmt::format("[could not pin '{}' to the new key: {}]\n", name,
                                  repinned ? "it is no longer in the contact book" : repinned.error().message));
            return;
        }
        // Opens sending only after the new pin is stored. In the other order a failed update would
        // leave the chat sending to a key that was not pinned.
        contact->accept();
        const std::string fp = short_fingerprint(session.peer_key);
        out.write(verified
                      ? fmt::format("✓ '{}' is now pinned to the new key {} and VERIFIED; sending is open.\n", name, fp)
                      : fmt::format("✓ '{}' is now pinned to the new key {}, NOT verified; sending is open. "
                                    "Compare this session's safety emoji with your peer, then type /verify.\n",
                                    name, fp));
        return;
    }
    if (!verified) {
        out.write("[nothing to accept: this peer's key is the one pinned for this contact]\n");
        return;
    }
    // The book is looked up afresh, as the contact may have been removed or pinned to another key
    // since the chat began; the verified mark must not land on a key this session did not see.
    auto marked = update_contacts([&](ContactBook& book) {
        auto it = book.find(name);
        if (it == book.end() || it->second.key != session.peer_key) return false;
        it->second.verified = true;
        return true;
    });
    if (!marked || !*marked) {
        out.write(fmt::format("[could not mark '{}' verified: {}]\n", name,
                              marked ? "it is no longer pinned to this key" : marked.error().message));
        return;
    }
    out.write(fmt::format("✓ contact '{}' marked as verified.\n", name));
}

// Everything after the receiver has started: kick-off, one-shot message,
// ready line, input loop.
Task<Result<void>> chat_body(TerminalChatSession& session, ChatWriter& writer, ChatContact* contact,
                             std::shared_ptr<FileRefusals> refusals, const TaskGroup& receiving, LineReader& input,
                             Wakeup& wakeup, LineSink& out) {
    SharedRatchet& ratchet = writer.ratchet();
    // Held while the peer presents a key other than the pinned one, until
    // the user takes it.
    const bool changed_key = is_gated(session.pin_outcome);
    // Evaluated anew for each line, so an acceptance takes effect from the next one. With a
    // changed key and no contact it stays true for the whole chat, since decide_on_key() has
    // nothing to pin.
    auto held = [&] { return changed_key && (contact == nullptr || !contact->accepted()); };

    // A send that fails once the peer is gone is that end, not an error.
    auto gone_or = [&](Error error) -> Result<void> {
        // A receiver that still runs means the peer has not been seen to leave, so the error is a
        // real one and ends the chat.
        if (receiving.count() != 0) return fail(std::move(error));
        out.write(fmt::format("{}\n", kPeerGone));
        return {};
    };

    // A text that is too long for one message is refused before the ratchet
    // is touched.
    auto too_long = [&](const std::string& text) {
        // Counts bytes, not characters; a text of exactly kMaxTextSize still goes.
        if (text.size() <= kMaxTextSize) return false;
        out.write(fmt::format("[{}]\n", kMessageTooLong));
        return true;
    };

    // The kick-off is an empty body and goes out even to a changed key, as it carries nothing of
    // the user's. The one-shot message after it is subject to the hold and the size limit like a
    // typed line.
    if (session.kick_off) {
        Bytes kick_off;
        if (auto r = co_await writer.send(std::move(kick_off)); !r) co_return fail(std::move(r.error()));
        if (session.message && held()) {
            out.write(fmt::format("[your message was not sent: {}]\n", kHeldForChangedKey));
        } else if (session.message && !too_long(*session.message)) {
            // Sends a copy, because the original is still needed for the echo below.
            std::string message = *session.message;
            if (auto r = co_await send_own_text(writer, std::move(message), contact); !r)
                co_return fail(std::move(r.error()));
            out.write(fmt::format("you> {}\n", escape_controls(*session.message)));
        }
    }
    out.write(kChatReadyLine);

    for (;;) {
        // When the peer is gone and a line waits too, which comes first is
        // drawn anew each time.
        if (receiving.count() == 0 && random_uniform(2) == 0) co_return Result<void>{};
        // The queue is tried before any wait, so lines that were queued before the listener was
        // set are found without a notification.
        auto item = input.take();
        if (!item) {
            if (receiving.count() == 0) co_return Result<void>{};
            // Either a new input item or the end of the receiver ends this wait; the loop then
            // looks again to learn which it was.
            co_await wakeup.wait();
            continue;
        }
        if (item->kind == InputItem::Kind::End) co_return Result<void>{};
        if (item->kind == InputItem::Kind::Failed) co_return fail(std::move(item->error));
        const std::string& line = item->line;
        // Ends the chat instead of skipping the line, so nothing that is not UTF-8 reaches a
        // command, a message or the history.
        if (!is_valid_utf8(line)) co_return fail("standard input: a line is not valid UTF-8");

        if (line.empty()) continue;
        // Once the peer is known to be gone, nothing more is sent or filed.
        if (receiving.count() == 0) {
            out.write(fmt::format("{}\n", kPeerGone));
            co_return Result<void>{};
        }
        // The chat's own commands work at any time: they send nothing.
        if (line == "/help") {
            out.write(kHelpLines);
            continue;
        }
        if (line == "/verify" || line == "/accept") {
            decide_on_key(session, contact, line == "/verify", out);
            continue;
        }
        // The command must stand alone or be followed by a space: "/file a.txt" is a command,
        // while "/filename" is sent as text. With only spaces after it the path is empty and the
        // usage is shown.
        const bool file = line == kFileCommand || line.starts_with(std::string(kFileCommand) + " ");
        const std::string path = file ? std::string(trim(std::string_view(line).substr(kFileCommand.size()), true))
                                      : std::string();
        if (file && path.empty()) {
            out.write(fmt::format("{}\n", kFileUsage));
            continue;
        }
        // Asked before the hold, so on the listening side a line typed before the peer's first
        // message gets this answer even when the key has changed.
        if (!ratchet.can_send()) {
            out.write(fmt::format("{}\n", kNotReadyToSend));
            continue;
        }
        if (held()) {
            out.write(fmt::format("[not sent: {}]\n", kHeldForChangedKey));
            continue;
        }
        if (file) {
            // A file that cannot be sent is reported and the loop goes on, unlike a failed text,
            // which ends the chat.
            if (auto r = co_await send_file(path, writer, out, refusals); !r)
                out.write(fmt::format("[{}]\n", r.error().message));
            continue;
        }
        if (too_long(line)) continue;
        std::string text = line;
        if (auto r = co_await send_own_text(writer, std::move(text), contact); !r)
            co_return gone_or(std::move(r.error()));
    }
}

}  // namespace

bool is_gated(const PinOutcome& outcome) noexcept { return outcome.kind == PinOutcome::Kind::Changed; }

Task<Result<void>> run_terminal_chat(TerminalChatSession session, ChatIo io) {
    LineReader& input = io.input != nullptr ? *io.input : stdin_lines();
    LineSink* out = io.out != nullptr ? io.out : &stdout_sink();

    // Done before the receiver starts, so that new messages cannot appear in the middle of the old
    // ones.
    if (session.contact) replay_history(*session.contact, *out);

    ChatContactPtr contact;
    // A contact starts out accepted unless its key has changed; only decide_on_key() opens it
    // later.
    if (session.contact)
        contact = std::make_shared<ChatContact>(*session.contact, short_fingerprint(session.peer_key),
                                                !is_gated(session.pin_outcome));
    auto ratchet = std::make_shared<SharedRatchet>(std::move(session.ratchet));
    auto stream = session.stream;
    auto writer = std::make_shared<ChatWriter>(stream, ratchet);
    auto refusals = std::make_shared<FileRefusals>();
    auto wakeup = std::make_shared<Wakeup>();
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    auto keepalive_stop = std::make_shared<KeepaliveStop>();
    TaskGroup receiving, keeping_alive;
    // The input loop hears of the receiver's end through the wake-up.
    receiving.spawn(runtime_executor(),
                    receive_terminal_chat(stopping, stream, writer, contact, refusals, out, io.download_dir),
                    [wakeup, ended = io.receiver_ended] {
                        if (ended) ended();
                        wakeup->notify();
                    });
    keeping_alive.spawn(runtime_executor(), send_keepalives(writer, keepalive_stop));
    input.set_listener(wakeup);

    Result<void> result;
    std::exception_ptr failure;
    // The exception is carried out of the handler because a coroutine cannot await inside a catch
    // block, and the tasks must be joined on this path too.
    try {
        result = co_await chat_body(session, *writer, contact.get(), refusals, receiving, input, *wakeup, *out);
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared first, so the reader, which may serve a later chat, no longer notifies this one.
    input.set_listener(nullptr);
    stopping->store(true);
    keepalive_stop->stop();
    // Ends the receiver's pending read; without it the join below could wait for as long as the
    // peer stays connected.
    stream->close();
    co_await keeping_alive.join();
    co_await receiving.join();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

}  // namespace wendlar
