#include "chat/terminal_chat.hpp"

#include <fmt/format.h>

#include <atomic>

#include "base/env.hpp"
#include "chat/chat_message.hpp"
#include "chat/display.hpp"
#include "chat/queues.hpp"
#include "histdb/history.hpp"
#include "net/frame.hpp"
#include "wendlar/concurrency/task_group.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {

namespace {

constexpr std::string_view kFileCommand = "/file ";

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
        text += fmt::format("  [history] {}> {}\n", row.sent ? "you" : "peer", escape_controls(row.text));
    text += "--- end of history ---\n";
    out.write(text);
}

// `stopping` is set before the chat closes the stream, so that the failing
// read is known to be its own.
Task<void> receive_terminal_chat(std::shared_ptr<const std::atomic<bool>> stopping, std::shared_ptr<ByteStream> stream,
                                 std::shared_ptr<SharedRatchet> ratchet, std::optional<std::string> contact,
                                 LineSink* out, int download_dir) {
    BodyHandler bodies(*out, std::move(contact), download_dir);
    FrameReader frames(*stream);
    for (;;) {
        auto frame = co_await frames.next();
        if (!frame) break;
        auto got = receive_chat_frame(*ratchet, *frame);
        if (got.kind == ReceivedFrame::Kind::Undecryptable) {
            out->write("[undecryptable message dropped]\n");
        } else if (got.kind == ReceivedFrame::Kind::Body && !got.body.empty()) {
            bodies.handle(got.body);
        }
    }
    // An unfinished file is closed with what it holds when `bodies` goes.
    if (!stopping->load()) out->write("\n[peer disconnected]\n");
}

// Everything after the receiver has started: kick-off, one-shot message,
// ready line, input loop.
Task<Result<void>> chat_body(TerminalChatSession& session, SharedRatchet& ratchet, const TaskGroup& receiving,
                             LineReader& input, Wakeup& wakeup, LineSink& out) {
    ByteStream& stream = *session.stream;
    const bool gated = is_gated(session.pin_outcome);

    // Sends one typed or passed text; false when it is too long for one
    // message (refused before the ratchet is touched).
    auto too_long = [&](const std::string& text) {
        if (text.size() <= kMaxTextSize) return false;
        out.write(fmt::format("[{}]\n", kMessageTooLong));
        return true;
    };

    if (session.kick_off) {
        if (auto r = co_await send_chat_message(ratchet, stream, {}); !r) co_return fail(std::move(r.error()));
        if (session.message && !gated && !too_long(*session.message)) {
            if (auto r = co_await send_chat_message(ratchet, stream, encode_text_body(*session.message)); !r)
                co_return fail(std::move(r.error()));
            out.write(fmt::format("you> {}\n", *session.message));
            if (session.contact) record_message(*session.contact, true, now_ms(), *session.message);
        }
    }
    out.write(kChatReadyLine);

    for (;;) {
        // When the peer is gone and a line waits too, which comes first is
        // drawn anew each time.
        if (receiving.count() == 0 && random_uniform(2) == 0) co_return Result<void>{};
        auto item = input.take();
        if (!item) {
            if (receiving.count() == 0) co_return Result<void>{};
            co_await wakeup.wait();
            continue;
        }
        if (item->kind == InputItem::Kind::End) co_return Result<void>{};
        if (item->kind == InputItem::Kind::Failed) co_return fail(std::move(item->error));
        const std::string& line = item->line;
        if (!is_valid_utf8(line)) co_return fail("standard input: a line is not valid UTF-8");

        if (line.empty()) continue;
        if (!ratchet.can_send()) {
            out.write(fmt::format("{}\n", kNotReadyToSend));
            continue;
        }
        if (line == "/help") {
            out.write("  commands:  /file <path>  — send a file     /help — this help\n"
                      "  anything else is sent as a text message. Ctrl-C to quit.\n");
            continue;
        }
        if (gated) continue;
        if (line.starts_with(kFileCommand)) {
            const std::string path(trim(std::string_view(line).substr(kFileCommand.size()), true));
            if (auto r = co_await send_file(path, ratchet, stream, out); !r)
                out.write(fmt::format("[{}]\n", r.error().message));
            continue;
        }
        if (too_long(line)) continue;
        if (auto r = co_await send_chat_message(ratchet, stream, encode_text_body(line)); !r)
            co_return fail(std::move(r.error()));
        if (session.contact) record_message(*session.contact, true, now_ms(), line);
    }
}

}  // namespace

bool is_gated(const PinOutcome& outcome) noexcept {
    return outcome.kind == PinOutcome::Kind::Changed && outcome.was_verified;
}

Task<Result<void>> run_terminal_chat(TerminalChatSession session, ChatIo io) {
    LineReader& input = io.input != nullptr ? *io.input : stdin_lines();
    LineSink* out = io.out != nullptr ? io.out : &stdout_sink();

    if (session.contact) replay_history(*session.contact, *out);

    auto ratchet = std::make_shared<SharedRatchet>(std::move(session.ratchet));
    auto stream = session.stream;
    auto wakeup = std::make_shared<Wakeup>();
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    TaskGroup receiving;
    // The input loop hears of the receiver's end through the wake-up.
    receiving.spawn(runtime_executor(),
                    receive_terminal_chat(stopping, stream, ratchet, session.contact, out, io.download_dir),
                    [wakeup] { wakeup->notify(); });
    input.set_listener(wakeup);

    Result<void> result;
    std::exception_ptr failure;
    try {
        result = co_await chat_body(session, *ratchet, receiving, input, *wakeup, *out);
    } catch (...) {
        failure = std::current_exception();
    }
    input.set_listener(nullptr);
    stopping->store(true);
    stream->close();
    co_await receiving.join();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

}  // namespace wendlar
