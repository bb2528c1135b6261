/*
 * Turns frames into bytes for a ByteStream and back. read_frame makes exact reads for one frame
 * and hands its header to read_frame_after, while FrameReader parses the same layout out of a
 * buffer whose unread bytes lie between start_ and end_: fill extends that range and next_view
 * consumes it. Both paths check the version, then the length, before they make room for a payload.
 * For output, encode_frame joins header and payload in one buffer, which write_frame passes to a
 * single write_all.
 */
#include "net/frame.hpp"

#include <algorithm>

namespace wendlar {

Task<Result<Frame>> read_frame(ByteStream& stream) {
    ByteArray<kFrameHeaderSize> header{};
    if (auto r = co_await read_exact(stream, header); !r) co_return fail(std::move(r.error()));
    co_return co_await read_frame_after(stream, header);
}

Task<Result<Frame>> read_frame_after(ByteStream& stream, const ByteArray<kFrameHeaderSize>& header) {
    // The header is exactly 6 bytes and the three reads take 1, 1 and 4 of them, so none can run
    // short and each result is dereferenced unchecked.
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

// A buffer size below 6 is raised to 6, so a header fits without growing. room_ is declared before
// buffer_ and so is ready to size it.
FrameReader::FrameReader(ByteStream& stream, std::size_t buffer)
    : stream_(stream), room_(std::max(buffer, kFrameHeaderSize)), buffer_(room_) {}

Task<Result<bool>> FrameReader::fill(std::size_t n) {
    while (end_ - start_ < n) {
        // Measured from start_, not from end_. With 16 bytes, start_ 9, end_ 16 and n 10, only 7
        // fit, so those 7 move to the front and no resize is needed. Afterwards end_ lies before
        // the buffer's end, so the read below gets a non-empty span and a result of 0 can stand
        // for the end of the stream.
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
    auto view = co_await next_view(on_start);
    if (!view) co_return fail(std::move(view.error()));
    co_return Frame{view->kind, Bytes(view->payload.begin(), view->payload.end())};
}

Task<Result<FrameView>> FrameReader::next_view(const std::function<void()>* on_start) {
    // Once all that was read is consumed (the view handed out last is over
    // now), reading starts at the front again, and a large frame's room goes.
    if (start_ == end_) {
        start_ = end_ = 0;
        if (buffer_.size() > room_) Bytes(room_).swap(buffer_);
    }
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
    // `whole` counts from start_, so it includes the header, which is still unread. This call may
    // move or reallocate the buffer, which is why the payload view is taken only afterwards, from
    // the current start_.
    auto body = co_await fill(whole);
    if (!body) co_return fail(std::move(body.error()));
    if (!*body) co_return fail(kUnexpectedEof);
    const ByteView payload = ByteView(buffer_).subspan(start_ + kFrameHeaderSize, static_cast<std::size_t>(length));
    start_ += whole;
    co_return FrameView{kind, payload};
}

Result<Bytes> encode_frame(std::uint8_t kind, ByteView payload) {
    if (payload.size() > kMaxFramePayload) return fail(kFrameTooLarge);
    Bytes out;
    out.reserve(kFrameHeaderSize + payload.size());
    append_frame_header(out, kind, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

void append_frame_header(Bytes& out, std::uint8_t kind, std::size_t length) {
    std::uint8_t header[kFrameHeaderSize] = {kWireVersion, kind};
    // The cast loses nothing for lengths up to the cap. This function does not check that itself;
    // encode_frame does before calling it.
    store_u32_be(header + kFrameLengthOffset, static_cast<std::uint32_t>(length));
    out.insert(out.end(), header, header + kFrameHeaderSize);
}

Task<Result<void>> write_frame(ByteStream& stream, std::uint8_t kind, ByteView payload) {
    auto bytes = encode_frame(kind, payload);
    if (!bytes) co_return fail(std::move(bytes.error()));
    co_return co_await stream.write_all(*bytes);
}

}  // namespace wendlar
