// Helpers for the chat tests: a runtime for one test body, polling waits, a
// matched pair of ratchet states, the far end of a chat played by the test
// (one that answers each text at once among them), an input pipe and a
// scratch directory.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "chat/chat_message.hpp"
#include "histdb/history.hpp"
#include "net/frame.hpp"
#include "testsupport/scopes.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/ratchet.hpp"

namespace wendlar::test {

// A contact whose key matched its pin.
inline ChatContactPtr known_contact(std::string name) {
    return std::make_shared<ChatContact>(std::move(name), "", true);
}

inline Task<void> sleep_ms(int ms) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(boost::asio::use_awaitable);
}

// Polls `condition` until it holds or `timeout_ms` pass.
inline Task<bool> eventually(std::function<bool()> condition, int timeout_ms = 5000) {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (condition()) co_return true;
        co_await sleep_ms(5);
    }
    co_return condition();
}

// The two states of one session: the initiator can send at once, the
// responder once it has decrypted the initiator's first message.
struct RatchetPair {
    RatchetState initiator;
    RatchetState responder;
};
inline RatchetPair make_ratchets() {
    const Key32 root = random_secret<32>();
    const Key32 responder_secret = random_secret<32>();
    return {init_ratchet(root, x25519_public(responder_secret)), init_responder_ratchet(root, responder_secret)};
}

// Sends one body as a kind-4 frame, as the far end of a chat that needs no
// writer of its own does (the state must have a sending chain).
inline Task<Result<void>> send_chat_message(SharedRatchet& ratchet, ByteStream& out, ByteView body) {
    auto frame = encode_chat_frame(ratchet, body);
    if (!frame) co_return fail(std::move(frame.error()));
    co_return co_await out.write_all(*frame);
}

// The next body the far end receives (frames that are not bodies are
// skipped); an error when its stream fails.
inline Task<Result<Bytes>> next_body(ByteStream& stream, SharedRatchet& ratchet) {
    for (;;) {
        auto frame = co_await read_frame(stream);
        if (!frame) co_return fail(std::move(frame.error()));
        auto got = receive_chat_frame(ratchet, *frame);
        if (got.kind == ReceivedFrame::Kind::Body) co_return std::move(got.body);
    }
}

// The next text; kick-offs are skipped.
inline Task<Result<std::string>> next_text(ByteStream& stream, SharedRatchet& ratchet) {
    for (;;) {
        auto body = co_await next_body(stream, ratchet);
        if (!body) co_return fail(std::move(body.error()));
        if (!body->empty() && (*body)[0] == static_cast<std::uint8_t>(BodyTag::Text))
            co_return std::string(as_text(ByteView(*body).subspan(1)));
    }
}

// How the far end of a chat with `contact`, played on a WriteSeam, takes the
// chat's messages: each text T is answered at once with "re: T", before the
// write that carried it has returned, and that write returns once the
// answer is in the history (or after a few seconds without it). With
// `fail_writes` set, writes fail instead and carry nothing.
struct AnswerAtOnce {
    std::string contact;
    std::atomic<bool> fail_writes{false};
};

inline constexpr const char* kSeamWriteFailure = "the connection broke";

// A WriteSeam's function: `peer_stream` and `peer` are the far end.
inline Task<Result<void>> answer_at_once(ByteView bytes, ByteStream& inner, ByteStream& peer_stream,
                                         SharedRatchet& peer, const AnswerAtOnce* how) {
    if (how->fail_writes.load()) co_return fail(kSeamWriteFailure);
    if (auto written = co_await inner.write_all(bytes); !written) co_return written;
    auto body = co_await next_body(peer_stream, peer);
    if (!body || body->empty() || (*body)[0] != static_cast<std::uint8_t>(BodyTag::Text)) co_return Result<void>{};
    const std::string answer = "re: " + std::string(as_text(ByteView(*body).subspan(1)));
    const Bytes reply = encode_text_body(answer);
    if (auto sent = co_await send_chat_message(peer, peer_stream, reply); !sent) co_return Result<void>{};
    std::function<bool()> kept = [how, answer] {
        auto rows = load_history(how->contact);
        return rows && std::ranges::any_of(*rows, [&](const HistoryRow& r) { return r.text == answer; });
    };
    (void)co_await eventually(std::move(kept));
    co_return Result<void>{};
}

// A pipe whose read end stands in for standard input.
class InputPipe {
public:
    InputPipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        read_fd_ = fds[0];
        write_fd_ = fds[1];
    }
    ~InputPipe() { close_write(); }
    int read_fd() const { return read_fd_; }
    void write(std::string_view text) const {
        while (!text.empty()) {
            ssize_t n = ::write(write_fd_, text.data(), text.size());
            if (n <= 0) std::abort();
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close_write() {
        if (write_fd_ >= 0) ::close(write_fd_);
        write_fd_ = -1;
    }

private:
    int read_fd_ = -1;  // left open: the reader's thread may still use it
    int write_fd_ = -1;
};

}  // namespace wendlar::test
