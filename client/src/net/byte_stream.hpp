// The byte-stream interface that every peer and relay connection is used
// through: a TCP connection, a Tor data stream or an incoming onion-service
// stream all look the same to the code that reads and writes frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/runtime.hpp"
#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

// A connected, ordered, reliable byte stream.
//
// One read and one write may be in progress at the same time, from different
// tasks and threads (the receiving and the sending half of a chat); two reads
// or two writes at once are not allowed. `close` may be called from anywhere,
// at any time and more than once: operations in progress then fail, and so
// does every later one. The object must outlive the operations in progress.
class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Waits until at least one byte is there and copies up to
    // `buffer.size()` bytes into `buffer`. 0 means the peer ended the stream
    // (or `buffer` is empty).
    virtual Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;

    // Hands every byte of `bytes` to the stream, over as many writes as it
    // takes. Nothing is buffered on our side, so no flush is needed.
    virtual Task<Result<void>> write_all(ByteView bytes) = 0;

    // Ends the stream in both directions and releases the connection.
    virtual void close() noexcept = 0;
};

using ByteStreamPtr = std::unique_ptr<ByteStream>;

// What a listener that hands out byte streams (the direct TCP listener, an
// onion service) does around each accept.
struct StreamAcceptHandlers {
    // Awaited before each accept (a bound on connections waits here for
    // room); none: accept at once.
    std::function<Task<void>()> before_accept;
    // Each accepted stream and the peer's address ("1.2.3.4:5", "[::1]:5";
    // empty where the transport tells none). Awaited before the next accept.
    std::function<Task<void>(ByteStreamPtr, std::string)> on_stream;
    // A failed accept; the listener pauses before it accepts again.
    std::function<void(const Error&)> on_failure;
};

// The text of the error that `read_exact` gives when the stream ends early.
inline constexpr const char* kUnexpectedEof = "unexpected end of file";

// The text of the error that `write_all` gives when the stream stops taking
// bytes before all of them were written.
inline constexpr const char* kWriteZero = "failed to write whole buffer";

// Fills `buffer` completely, over as many reads as it takes; the stream
// ending first is the error kUnexpectedEof.
Task<Result<void>> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer);

}  // namespace wendlar
