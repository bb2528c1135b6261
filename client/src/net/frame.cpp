#include "net/frame.hpp"

#include <algorithm>

namespace wendlar {

Task<Result<Frame>> read_frame(ByteStream& stream) {
    ByteArray<kFrameHeaderSize> header{};
    if (auto r = co_await read_exact(stream, header); !r) co_return fail(std::move(r.error()));
    co_return co_await read_frame_after(stream, header);
}

Task<Result<Frame>> read_frame_after(ByteStream& stream, const ByteArray<kFrameHeaderSize>& header) {
    ByteReader reader(header);
    const std::uint8_t version = *reader.u8();
    const std::uint8_t kind = *reader.u8();
    const std::uint64_t length = *reader.u32();
    if (version != kWireVersion) co_return fail(kUnsupportedWireVersion);
    if (length > kMaxFramePayload) co_return fail(kFrameExceedsCap);
    Frame frame{kind, Bytes(static_cast<std::size_t>(length))};
    if (!frame.payload.empty())
        if (auto r = co_await read_exact(stream, frame.payload); !r) co_return fail(std::move(r.error()));
    co_return frame;
}

FrameReader::FrameReader(ByteStream& stream, std::size_t buffer)
    : stream_(stream), room_(std::max(buffer, kFrameHeaderSize)), buffer_(room_) {}

Task<Result<bool>> FrameReader::fill(std::size_t n) {
    while (end_ - start_ < n) {
        if (buffer_.size() - start_ < n) {
            // Move the unread bytes to the front to make room.
            std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                      buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
            end_ -= start_;
            start_ = 0;
            if (buffer_.size() < n) buffer_.resize(n);
        }
        auto got = co_await stream_.read_some(std::span(buffer_).subspan(end_));
        if (!got) co_return fail(std::move(got.error()));
        if (*got == 0) co_return false;
        end_ += *got;
    }
    co_return true;
}

Task<Result<Frame>> FrameReader::next(const std::function<void()>* on_start) {
    if (on_start != nullptr && *on_start) {
        auto first = co_await fill(1);
        if (!first) co_return fail(std::move(first.error()));
        if (!*first) co_return fail(kUnexpectedEof);
        (*on_start)();
    }
    auto header = co_await fill(kFrameHeaderSize);
    if (!header) co_return fail(std::move(header.error()));
    if (!*header) co_return fail(kUnexpectedEof);
    ByteReader reader(ByteView(buffer_).subspan(start_, kFrameHeaderSize));
    const std::uint8_t version = *reader.u8();
    const std::uint8_t kind = *reader.u8();
    const std::uint64_t length = *reader.u32();
    if (version != kWireVersion) co_return fail(kUnsupportedWireVersion);
    if (length > kMaxFramePayload) co_return fail(kFrameExceedsCap);
    const std::size_t whole = kFrameHeaderSize + static_cast<std::size_t>(length);
    auto body = co_await fill(whole);
    if (!body) co_return fail(std::move(body.error()));
    if (!*body) co_return fail(kUnexpectedEof);
    const ByteView payload = ByteView(buffer_).subspan(start_ + kFrameHeaderSize, static_cast<std::size_t>(length));
    Frame frame{kind, Bytes(payload.begin(), payload.end())};
    start_ += whole;
    if (start_ == end_) {
        start_ = end_ = 0;
        // A large frame's room goes again once it is read.
        if (buffer_.size() > room_) Bytes(room_).swap(buffer_);
    }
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
    co_return co_await stream.write_all(*bytes);
}

}  // namespace wendlar
