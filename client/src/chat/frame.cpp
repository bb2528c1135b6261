/*
 * Reads and writes chat frames: a version byte, a kind byte and a 32-bit payload length, then the
 * payload, with one size cap for both directions.
 */
#include "chat/frame.hpp"

namespace wendlar {

Task<Result<Frame>> read_frame(ByteStream& stream) {
    ByteArray<kFrameHeaderSize> header{};
    if (auto r = co_await read_exact(stream, header); !r) co_return fail(std::move(r.error()));
    ByteReader reader(header);
    const std::uint8_t version = *reader.u8();
    const std::uint8_t kind = *reader.u8();
    const std::uint64_t length = *reader.u32();
    if (version != kWireVersion) co_return fail(kUnsupportedWireVersion);
    // The length is the peer's claim, so it is checked before the payload is allocated; 32 bits
    // could ask for almost 4 GiB.
    if (length > kMaxFramePayload) co_return fail(kFrameExceedsCap);
    Frame frame{kind, Bytes(static_cast<std::size_t>(length))};
    if (!frame.payload.empty())
        if (auto r = co_await read_exact(stream, frame.payload); !r) co_return fail(std::move(r.error()));
    co_return frame;
}

Result<Bytes> encode_frame(std::uint8_t kind, ByteView payload) {
    if (payload.size() > kMaxFramePayload) return fail(kFrameTooLarge);
    ByteWriter out(kFrameHeaderSize + payload.size());
    out.u8(kWireVersion).u8(kind).u32(static_cast<std::uint32_t>(payload.size())).bytes(payload);
    return std::move(out).take();
}

Task<Result<void>> write_frame(ByteStream& stream, std::uint8_t kind, ByteView payload) {
    auto bytes = encode_frame(kind, payload);
    if (!bytes) co_return fail(std::move(bytes.error()));
    // Header and payload go out in a single write_all, from a buffer this coroutine keeps until
    // the write is done.
    co_return co_await stream.write_all(*bytes);
}

}  // namespace wendlar
