// What the two peers say after the handshake: one ratchet message per kind-4
// frame, whose plaintext is a padded message body (a text, one piece of a
// file transfer, or empty: the kick-off that lets the listening side's
// ratchet start sending). The send path, the receive rule and the handling
// of received bodies are shared by the terminal and the browser chats.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "chat/output.hpp"
#include "net/byte_stream.hpp"
#include "net/frame.hpp"
#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/ratchet.hpp"

namespace wendlar {

// First byte of a non-empty body.
enum class BodyTag : std::uint8_t { Text = 0, FileOffer = 1, FileChunk = 2, FileEnd = 3 };

// Chat message: the 40-byte ratchet header, then the AEAD ciphertext of the
// padded body with its 16-byte tag.
inline constexpr std::size_t kChatHeaderSize = kRatchetHeaderSize;
inline constexpr std::size_t kChatTagSize = 16;
inline constexpr std::size_t kPadBlockSize = 256;
// The largest padded body whose message still fits one frame: 65,280.
inline constexpr std::size_t kMaxPaddedBody =
    (kMaxFramePayload - kChatHeaderSize - kChatTagSize) / kPadBlockSize * kPadBlockSize;
// Padding puts a u32 length before the body: at most 65,276 body bytes, so a
// text of at most 65,275 bytes.
inline constexpr std::size_t kMaxBodySize = kMaxPaddedBody - 4;
inline constexpr std::size_t kMaxTextSize = kMaxBodySize - 1;
// A kick-off (empty body) on the wire: header, one pad block, tag.
inline constexpr std::size_t kKickOffPayloadSize = kChatHeaderSize + kPadBlockSize + kChatTagSize;

// File offer after its tag: u32 name length, name, u64 size.
inline constexpr std::size_t kOfferFixedSize = 4 + 8;
inline constexpr std::size_t kFileChunkSize = 8192;
// A sent file is read this many chunks at a time, and their messages go
// out in one write of the stream.
inline constexpr std::size_t kFileChunksPerWrite = 16;

inline constexpr const char* kMessageTooLong = "message too long";
inline constexpr std::string_view kReceivedFilePrefix = "recv-";

// The session's ratchet state, shared by its sender and its receiver. The
// lock is held for one encryption, one decryption or one test, never across
// a wait.
class SharedRatchet {
public:
    explicit SharedRatchet(RatchetState state) : state_(std::move(state)) {}
    bool can_send() const;

    // Pads and encrypts one body.
    RatchetMessage encrypt(ByteView body);
    // Decrypts and unpads one message: the body, or absent (state unchanged
    // when the message does not open).
    std::optional<Bytes> decrypt(const RatchetMessage& message);

private:
    mutable std::mutex mutex_;
    RatchetState state_;
};

Bytes encode_text_body(std::string_view text);
Bytes encode_file_offer(std::string_view name, std::uint64_t size);

struct FileOffer {
    std::string name;  // as decoded, replacement characters for invalid UTF-8
    std::uint64_t size = 0;
};
// The offer in a body that begins with its tag; absent when the body is too
// short for the name length it gives. Bytes after the size are ignored.
std::optional<FileOffer> decode_file_offer(ByteView body);

// "recv-" followed by the name with every character other than an ASCII
// letter, digit, '-', '.' or '_' turned into one '_': always one plain file
// name, never a path and never "." or "..".
std::string received_file_name(std::string_view name);

// The name a sent file is announced under: the path's last normal component,
// or "file" when there is none (empty path, ".", "..", a root).
std::string sent_file_name(std::string_view path);

// One body as the bytes of its kind-4 frame, encrypted. A body over
// kMaxBodySize is refused with "message too long" before the ratchet is
// touched, so no message number is used up.
Result<Bytes> encode_chat_frame(SharedRatchet& ratchet, ByteView body);
// The same frame appended to `out`.
Result<void> append_chat_frame(SharedRatchet& ratchet, ByteView body, Bytes& out);

// Sends one body as a kind-4 frame. The state must have a sending chain. A
// body over kMaxBodySize is refused with "message too long" before the
// ratchet is touched, so no message number is used up.
Task<Result<void>> send_chat_message(SharedRatchet& ratchet, ByteStream& out, ByteView body);

struct ReceivedFrame {
    enum class Kind { Ignored, Undecryptable, Body };
    Kind kind = Kind::Ignored;
    Bytes body;  // Body: possibly empty (the kick-off)
};
// The rule every chat receiver applies to a frame: frames of other kinds
// and payloads shorter than the ratchet header are ignored; a message that
// does not decrypt or unpad is undecryptable.
ReceivedFrame receive_chat_frame(SharedRatchet& ratchet, const Frame& frame);

// Milliseconds since the Unix epoch; 0 before it.
std::int64_t now_ms();

// The receiving side of one chat: prints texts, records them under the
// contact name (when there is one) and writes received files into a
// directory (the working directory unless given), one at a time.
class BodyHandler {
public:
    explicit BodyHandler(LineSink& out, std::optional<std::string> contact = std::nullopt, int dir_fd = AT_FDCWD);
    ~BodyHandler();
    BodyHandler(const BodyHandler&) = delete;
    BodyHandler& operator=(const BodyHandler&) = delete;

    // Acts on a non-empty body; unknown tags and pieces without an open file
    // are ignored.
    void handle(ByteView body);

    bool receiving() const noexcept { return incoming_.has_value(); }

private:
    struct IncomingFile {
        std::string name;  // as announced (decoded)
        std::string path;  // relative to the directory
        std::uint64_t announced_size = 0;
        std::uint64_t written = 0;
        bool overflow = false;  // the peer sent more than it announced
        int fd = -1;
    };
    void text(ByteView rest);
    void offer(ByteView body);
    void chunk(ByteView bytes);
    void end();
    void close_incoming() noexcept;

    LineSink& out_;
    std::optional<std::string> contact_;
    int dir_fd_;
    std::optional<IncomingFile> incoming_;
};

// "can't read '{path}': {reason}".
Error file_read_error(std::string_view path, const Error& reason);

// Sends a file as an offer of its size, chunks of at most kFileChunkSize
// bytes and an end, then prints the sent-file line. A file that cannot be
// opened or read at its start is refused before its offer; one that fails
// or shrinks part way is ended early (the peer sees a shortfall) and
// reported. A failing send ends the transfer with its error.
Task<Result<void>> send_file(std::string path, SharedRatchet& ratchet, ByteStream& out, LineSink& sink);

}  // namespace wendlar
