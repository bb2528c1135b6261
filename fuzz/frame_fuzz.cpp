// Wire frames as a peer or a relay sends them, through both readers (the
// plain one and the buffered one of the chat receivers), with the stream
// handing the bytes over in pieces of sizes the input chooses. Both read the
// same frames, which encode back to exactly the bytes they came from, and
// stop with the same error, the one the first unread header calls for.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "net/frame.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

namespace {

// The bytes of the input, in reads of the sizes given in turn (0 ends the
// stream early never: a size of 0 is taken as 1).
class PiecewiseStream : public ByteStream {
public:
    PiecewiseStream(ByteView bytes, std::vector<std::size_t> pieces) : bytes_(bytes), pieces_(std::move(pieces)) {}
    Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
        const std::size_t piece = pieces_.empty() ? buffer.size()
                                                  : std::max<std::size_t>(1, pieces_[turn_++ % pieces_.size()]);
        const std::size_t n = std::min({piece, buffer.size(), bytes_.size() - pos_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
        pos_ += n;
        co_return n;
    }
    Task<Result<void>> write_all(ByteView) override { co_return fail("read-only"); }
    void close() noexcept override {}

private:
    ByteView bytes_;
    std::vector<std::size_t> pieces_;
    std::size_t pos_ = 0, turn_ = 0;
};

struct Outcome {
    std::vector<Frame> frames;
    std::string error;
};

template <class Read>
Outcome read_all(Read read) {
    Outcome out;
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> Task<void> {
            for (;;) {
                auto frame = co_await read();
                if (!frame) {
                    out.error = frame.error().message;
                    co_return;
                }
                out.frames.push_back(std::move(*frame));
            }
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
    return out;
}

}  // namespace

FUZZ_TARGET(data, size) {
    Choices in(input_view(data, size));
    std::vector<std::size_t> pieces;
    for (std::uint8_t n = in.u8() % 4; n > 0; --n) pieces.push_back(in.u16());
    const ByteView wire = in.bytes(size);

    PiecewiseStream plain_stream(wire, pieces);
    const Outcome plain = read_all([&] { return read_frame(plain_stream); });
    PiecewiseStream buffered_stream(wire, pieces);
    FrameReader reader(buffered_stream);
    const Outcome buffered = read_all([&] { return reader.next(); });

    FUZZ_CHECK(plain.error == buffered.error && plain.frames.size() == buffered.frames.size());
    Bytes again;
    for (std::size_t i = 0; i < plain.frames.size(); ++i) {
        FUZZ_CHECK(plain.frames[i].kind == buffered.frames[i].kind &&
                   plain.frames[i].payload == buffered.frames[i].payload);
        const auto encoded = encode_frame(plain.frames[i].kind, plain.frames[i].payload);
        FUZZ_CHECK(encoded);
        again.insert(again.end(), encoded->begin(), encoded->end());
    }
    FUZZ_CHECK(again.size() <= wire.size() && std::equal(again.begin(), again.end(), wire.begin()));

    const ByteView rest = wire.subspan(again.size());
    std::string expected = kUnexpectedEof;
    if (rest.size() >= kFrameHeaderSize) {
        if (rest[0] != kWireVersion)
            expected = kUnsupportedWireVersion;
        else if (load_u32_be(rest.data() + kFrameLengthOffset) > kMaxFramePayload)
            expected = kFrameExceedsCap;
    }
    FUZZ_CHECK(plain.error == expected);
    return 0;
}
