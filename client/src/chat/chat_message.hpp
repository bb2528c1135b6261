// What the two peers say after the handshake: one ratchet message per kind-4
// frame, whose plaintext is a padded message body (a text, one piece of a
// file transfer, or empty: the kick-off that lets the listening side's
// ratchet start sending). The send path, the receive rule and the handling
// of received bodies are shared by the terminal and the browser chats.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "chat/output.hpp"
#include "net/byte_stream.hpp"
#include "net/frame.hpp"
#include "net/stream_deadline.hpp"
#include "wendlar/concurrency/key_lock.hpp"
#include "wendlar/concurrency/queues.hpp"
#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/ratchet.hpp"

namespace wendlar {

// First byte of a non-empty body. A receiver ignores tags it does not know.
enum class BodyTag : std::uint8_t {
    Text = 0,
    FileOffer = 1,
    FileChunk = 2,
    FileEnd = 3,
    // The receiver did not take a file: u32 name length, the name as it was
    // offered, then the reason as text.
    FileRefused = 4,
    // The listener is in another chat and drops this one; nothing else.
    Busy = 5,
};

// Chat message: the 40-byte ratchet header, then the AEAD ciphertext of the
// padded body with its 16-byte tag.
inline constexpr std::size_t kChatHeaderSize = kRatchetHeaderSize;
inline constexpr std::size_t kChatTagSize = 16;
inline constexpr std::size_t kPadBlockSize = 256;
// The largest padded body whose message still fits one frame: 65,280.
inline constexpr std::size_t kMaxPaddedBody = (kMaxFramePayload - kChatHeaderSize - kChatTagSize) / kPadBlockSize *
                                              kPadBlockSize;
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

// A file received is refused when it is larger than the limit, or when
// writing it would leave less than this much free on the disk it goes to.
inline constexpr std::uint64_t kDefaultReceivedFileLimitMb = 100;
inline constexpr std::uint64_t kReceivedFileFreeMargin = 16u << 20;
inline constexpr const char* kReceivedFileLimitVariable = "WENDLAR_MAX_RECEIVED_FILE_MB";

// The most bytes a received file may have: kReceivedFileLimitVariable in
// megabytes (of 1,000,000 bytes), read at each offer; a value that is no
// decimal number is said on standard error, and the default is used.
std::uint64_t received_file_limit();

// A live chat sends a keep-alive frame this often while nothing else goes
// out, and a peer that has sent one is taken to be gone once nothing at
// all has come from it for kPeerSilenceLimit (it is not there, or whatever
// carried the stream lost it without a word).
inline constexpr std::chrono::milliseconds kKeepaliveInterval{2000};
inline constexpr std::chrono::milliseconds kPeerSilenceLimit{10000};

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
Bytes encode_file_refused(std::string_view name, std::string_view reason);
Bytes encode_busy();

struct FileRefusedBody {
    std::string name;    // as decoded, replacement characters for invalid UTF-8
    std::string reason;  // the same
};
// The refusal in a body that begins with its tag; absent when it is too
// short for the name length it gives.
std::optional<FileRefusedBody> decode_file_refused(ByteView body);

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

// Everything one chat writes to its stream goes through its writer: each
// message is numbered and written under one lock, so the sender, the
// receiver (when it answers the peer) and the keep-alives never write at
// once and messages go out in the order they were numbered. Shared by the
// chat's tasks.
class ChatWriter {
public:
    ChatWriter(std::shared_ptr<ByteStream> stream, std::shared_ptr<SharedRatchet> ratchet);

    SharedRatchet& ratchet() const noexcept { return *ratchet_; }
    // One body as one message (send_chat_message's rules).
    Task<Result<void>> send(Bytes body);
    // Several bodies, numbered in order and written at once.
    Task<Result<void>> send_all(std::vector<Bytes> bodies);
    // A keep-alive frame.
    Task<Result<void>> keepalive();

private:
    std::shared_ptr<ByteStream> stream_;
    std::shared_ptr<SharedRatchet> ratchet_;
    std::shared_ptr<AsyncMutex> lock_;
};

// Ends a chat's keep-alives at once, from any thread.
struct KeepaliveStop {
    Wakeup wake;
    std::atomic<bool> stopped{false};
    void stop() {
        stopped.store(true);
        wake.notify();
    }
};

// Sends a keep-alive every `interval` until stopped or a write fails.
Task<void> send_keepalives(std::shared_ptr<ChatWriter> writer, std::shared_ptr<KeepaliveStop> stop,
                           std::chrono::milliseconds interval = kKeepaliveInterval);

// A chat's incoming frames: keep-alives are signs of life and are not handed
// on; once the peer has sent one (so it sends them), a silence longer than
// `silence` closes the stream, and the read fails as for a peer that left.
// Used on the runtime, by the stream's only reader.
class ChatFrames {
public:
    explicit ChatFrames(ByteStream& stream, std::chrono::milliseconds silence = kPeerSilenceLimit);
    Task<Result<Frame>> next();
    // Whether the stream ended because the peer fell silent.
    bool went_silent() const noexcept { return deadline_.expired(); }

private:
    FrameReader reader_;
    StreamDeadline deadline_;
    std::chrono::milliseconds silence_;
    bool keeps_alive_ = false;
};

// What a peer said about the files sent to it: the sender of a file stops
// as soon as the peer has refused it. Shared by a chat's receiver and its
// sender.
class FileRefusals {
public:
    void refused(std::string name);
    // Whether the peer refused a file of this name since `since` (a mark).
    bool refused_since(std::uint64_t since, std::string_view name) const;
    std::uint64_t mark() const;

private:
    mutable std::mutex mutex_;
    std::uint64_t count_ = 0;
    std::vector<std::pair<std::uint64_t, std::string>> names_;
};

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

// The contact a chat records its messages under. While the peer presents a
// key other than the contact's pinned one, and until the user accepts it,
// nothing it says is the contact's: received texts are shown as the changed
// key's and not recorded.
class ChatContact {
public:
    // `presented`: the short fingerprint of the peer's key; `accepted`:
    // whether it is the contact's pinned key.
    ChatContact(std::string name, std::string presented, bool accepted)
        : name_(std::move(name)), presented_(std::move(presented)), accepted_(accepted) {}
    const std::string& name() const noexcept { return name_; }
    const std::string& presented() const noexcept { return presented_; }
    bool accepted() const noexcept { return accepted_.load(); }
    void accept() noexcept { accepted_.store(true); }

private:
    std::string name_;
    std::string presented_;
    std::atomic<bool> accepted_;
};
using ChatContactPtr = std::shared_ptr<ChatContact>;

// How a received text is introduced on the terminal: "peer> ", or, for a
// changed key not accepted, "peer [changed key {fingerprint}]> ".
std::string peer_prefix(const ChatContact* contact);

// The receiving side of one chat: prints texts, records them under the
// contact (when there is one and its key is accepted) and writes received
// files into a directory (the working directory unless given), one at a
// time, each at most received_file_limit() bytes and only while the disk
// keeps kReceivedFileFreeMargin free. What the peer must hear back (a file
// refused) is queued for the caller to send (take_replies).
class BodyHandler {
public:
    explicit BodyHandler(LineSink& out, ChatContactPtr contact = nullptr, int dir_fd = AT_FDCWD,
                         std::shared_ptr<FileRefusals> refusals = nullptr);
    ~BodyHandler();
    BodyHandler(const BodyHandler&) = delete;
    BodyHandler& operator=(const BodyHandler&) = delete;

    // Acts on a non-empty body; unknown tags and pieces without an open file
    // are ignored.
    void handle(ByteView body);

    bool receiving() const noexcept { return incoming_.has_value(); }

    // The bodies to send the peer, oldest first; the queue is emptied.
    std::vector<Bytes> take_replies();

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
    void refused(ByteView body);
    void busy();
    // Refuses the offered file: said here and queued for the peer.
    void refuse(const std::string& name, std::uint64_t size, const std::string& reason);
    void close_incoming() noexcept;

    LineSink& out_;
    ChatContactPtr contact_;
    int dir_fd_;
    std::shared_ptr<FileRefusals> refusals_;
    std::optional<IncomingFile> incoming_;
    std::vector<Bytes> replies_;
};

// "can't read '{path}': {reason}".
Error file_read_error(std::string_view path, const Error& reason);

// Sends a file as an offer of its size, chunks of at most kFileChunkSize
// bytes and an end, then prints the sent-file line. A file that cannot be
// opened or read at its start is refused before its offer; one that fails
// or shrinks part way is ended early (the peer sees a shortfall) and
// reported. A failing send ends the transfer with its error. When the peer
// refuses the file meanwhile (`refusals`), nothing more of it is sent and
// no sent-file line is printed (the receiver tells the refusal).
Task<Result<void>> send_file(std::string path, ChatWriter& writer, LineSink& sink,
                             std::shared_ptr<FileRefusals> refusals = nullptr);

// Sends one text of this user's and keeps it in the history of `contact`
// (none, or a key not accepted: nowhere). The row is stored before the text
// is written, so that what the peer answers, which it can only do once the
// text is out, is stored after it. A write that fails takes the row back:
// the history holds only what went out, as for any send that fails. The
// result is the write's.
Task<Result<void>> send_own_text(ChatWriter& writer, std::string text, const ChatContact* contact);

}  // namespace wendlar
