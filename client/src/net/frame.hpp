// The framed wire protocol of every peer and relay byte stream: version,
// kind, big-endian u32 length, payload, back to back with nothing between.
// Frames are neither encrypted nor authenticated here; payloads that need it
// carry their own protection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/runtime.hpp"
#include "net/byte_stream.hpp"
#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

inline constexpr std::uint8_t kWireVersion = 1;
inline constexpr std::size_t kFrameHeaderSize = 6;  // version, kind, u32 length
inline constexpr std::size_t kFrameKindOffset = 1;
inline constexpr std::size_t kFrameLengthOffset = 2;
// The largest payload a frame may carry (the bound itself is allowed).
inline constexpr std::size_t kMaxFramePayload = 65536;

// Kinds of the peer session.
enum class FrameKind : std::uint8_t {
    Hello = 1,        // responder -> initiator
    ChatMessage = 4,  // both ways, after the handshake
    AuthReply = 5,    // initiator -> responder
    Confirm = 6,      // responder -> initiator
    // Both ways during a chat, empty: "still here". Receivers that do not
    // know it ignore it like any frame of another kind than 4.
    Keepalive = 7,
};

// Kinds of the relay exchange.
enum class RelayFrameKind : std::uint8_t {
    Deposit = 10,
    Pull = 11,
    Records = 12,
    Rejection = 13,
    DepositAccepted = 14,
    Peek = 15,
};

inline constexpr const char* kUnsupportedWireVersion = "unsupported wire version";
inline constexpr const char* kFrameExceedsCap = "frame exceeds size cap";
inline constexpr const char* kFrameTooLarge = "frame too large";

// One received frame. The kind is not interpreted here: callers check it.
struct Frame {
    std::uint8_t kind = 0;
    Bytes payload;
};

// A received frame whose payload is a view of somebody else's buffer.
struct FrameView {
    std::uint8_t kind = 0;
    ByteView payload;
};

// Reads one whole frame. The header is checked (version first, then the
// length against the cap) before any payload buffer is allocated. The stream
// ending early is the error kUnexpectedEof. After any error the stream is out
// of step and must not be read again.
Task<Result<Frame>> read_frame(ByteStream& stream);
// The same once the caller has read the header itself (to time its first
// bytes, say): checks it and reads the payload.
Task<Result<Frame>> read_frame_after(ByteStream& stream, const ByteArray<kFrameHeaderSize>& header);

// Reads frames like read_frame, through a buffer of its own: one read of
// the stream may bring several frames, so a busy connection costs far fewer
// reads. It must be the stream's only reader from its first call on (a chat
// receiver); bytes it has read ahead belong to it.
class FrameReader {
public:
    // Room for several of the largest frames.
    static constexpr std::size_t kDefaultBuffer = 4 * (kFrameHeaderSize + kMaxFramePayload);
    // `buffer`: how much one read may fetch; a frame larger than that gets
    // room of its own while it is read.
    explicit FrameReader(ByteStream& stream, std::size_t buffer = kDefaultBuffer);
    // `on_start`, when given, is called once the frame's first bytes are in
    // (at once when they were read ahead); it must outlive the read. A
    // pointer, not a defaulted reference: a task kept past the expression
    // that made it would hold a reference to a destroyed temporary.
    Task<Result<Frame>> next(const std::function<void()>* on_start = nullptr);
    // The same without a copy: the payload is a view of the reader's buffer,
    // valid until the next read.
    Task<Result<FrameView>> next_view(const std::function<void()>* on_start = nullptr);

private:
    // Reads until at least `n` unread bytes are buffered; false at the end
    // of the stream, an error when the stream fails.
    Task<Result<bool>> fill(std::size_t n);

    ByteStream& stream_;
    std::size_t room_;
    Bytes buffer_;
    std::size_t start_ = 0, end_ = 0;
};

// The frame's bytes on the wire: header and payload in one buffer. A payload
// over the cap is the error "frame too large".
Result<Bytes> encode_frame(std::uint8_t kind, ByteView payload);

// Appends the frame's header for a payload of `length` bytes (at most the
// cap) to `out`; the payload goes after it.
void append_frame_header(Bytes& out, std::uint8_t kind, std::size_t length);

// Writes one frame in a single write of header and payload. A payload over
// the cap fails with "frame too large" before anything is written; stream
// errors are passed on unchanged.
Task<Result<void>> write_frame(ByteStream& stream, std::uint8_t kind, ByteView payload);

template <class Kind>
constexpr std::uint8_t kind_byte(Kind k) noexcept {
    return static_cast<std::uint8_t>(k);
}

}  // namespace wendlar
