/*
 * Exercises the frame readers and the writer over local stream pairs. One test feeds raw bytes to
 * both read_frame and FrameReader and expects the same outcome from each; another writes several
 * frames in a row and reads them back with a large and a tiny buffer. The last pins the encoded
 * bytes themselves, so a mistake shared by reader and writer would still show.
 */
#include "net/frame.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "testsupport/stream_pair.hpp"

namespace wendlar {
namespace {

// Applies no checks, unlike encode_frame, so the cases can state versions and lengths that the
// writer would never send.
Bytes header(std::uint8_t version, std::uint8_t kind, std::uint32_t length) {
    ByteWriter w;
    w.u8(version).u8(kind).u32(length);
    return std::move(w).take();
}

// Raw bytes on the wire, then the end of the stream, then one read_frame.
TEST(WireFrames, ReaderAcceptsWhatTheLayoutAllowsAndRefusesTheRest) {
    struct Case {
        const char* name;
        Bytes wire;
        std::optional<std::string> error;  // absent: a frame is read
        std::uint8_t kind = 0;
        std::size_t length = 0;
    };
    Bytes full = header(1, 4, 65536);
    full.resize(full.size() + 65536, 0xab);
    // Promises 10 payload bytes but carries 4, so the reader meets the end of the stream 6 bytes
    // short.
    Bytes short_payload = header(1, 4, 10);
    short_payload.resize(short_payload.size() + 4, 0x01);
    const Case cases[] = {
        {"empty payload, unused kind", header(1, 7, 0), std::nullopt, 7, 0},
        {"payload of exactly the cap", full, std::nullopt, 4, 65536},
        {"version 2 and over the cap: the version is reported", header(2, 4, 70000), "unsupported wire version"},
        {"one byte over the cap", header(1, 4, 65537), "frame exceeds size cap"},
        {"length near 2^32", header(1, 4, 0xffffffff), "frame exceeds size cap"},
        {"stream ends inside the header", Bytes{1, 4, 0}, kUnexpectedEof},
        {"stream ends inside the payload", short_payload, kUnexpectedEof},
        {"nothing at all", Bytes{}, kUnexpectedEof},
    };
    // The plain reader and the buffered one of the chat receivers alike.
    for (const bool buffered : {false, true}) {
        for (const auto& c : cases) {
            auto r = run_to_completion<Frame>([&]() -> Task<Result<Frame>> {
                auto pair = test::local_stream_pair();
                if (!pair) co_return fail(pair.error());
                if (!c.wire.empty())
                    if (auto w = co_await pair->first->write_all(c.wire); !w) co_return fail(w.error());
                // Closing the writing end is what turns a truncated wire into an end of stream;
                // otherwise the reader would go on waiting for the rest.
                pair->first->close();
                if (!buffered) co_return co_await read_frame(*pair->second);
                // The reader lives only inside this coroutine. next returns a Frame that owns its
                // payload, so the result can outlast it, which a view from next_view could not.
                FrameReader reader(*pair->second);
                co_return co_await reader.next();
            });
            if (c.error) {
                ASSERT_FALSE(r) << c.name;
                EXPECT_EQ(r.error().message, *c.error) << c.name;
            } else {
                ASSERT_TRUE(r) << c.name << ": " << r.error().message;
                EXPECT_EQ(r->kind, c.kind) << c.name;
                EXPECT_EQ(r->payload.size(), c.length) << c.name;
            }
        }
    }
}

// Runs as a coroutine, so it uses EXPECT checks: the ASSERT macros leave with a plain return,
// which a coroutine does not allow.
Task<Result<int>> writer_and_back_to_back(std::size_t buffer) {
    auto pair = test::local_stream_pair();
    if (!pair) co_return fail(pair.error());
    ByteStream& a = *pair->first;
    ByteStream& b = *pair->second;
    const Bytes too_big(65537, 0x11);
    auto refused = co_await write_frame(a, 4, too_big);
    EXPECT_FALSE(refused);
    if (!refused) {
        EXPECT_EQ(refused.error().message, kFrameTooLarge);
    }

    const Bytes cap(65536, 0x22);
    const Bytes small = to_bytes("xyz");
    auto w1 = co_await write_frame(a, 5, cap);
    auto w2 = co_await write_frame(a, 6, small);
    auto w3 = co_await write_frame(a, 1, {});
    EXPECT_TRUE(w1 && w2 && w3);
    a.close();
    // Nothing of the refused frame went out: the first frame read is the
    // cap. The buffered reader gets all of them from as few reads as it
    // can; a frame larger than its buffer gets room of its own.
    FrameReader reader(b, buffer);
    int started = 0;
    // Passed by pointer to each read below, so it has to live as long as they do; as a local of
    // this coroutine it does.
    const std::function<void()> on_start = [&started] { ++started; };
    auto f1 = co_await reader.next(&on_start);
    auto f2 = co_await reader.next(&on_start);
    auto f3 = co_await reader.next(&on_start);
    // All three frames are consumed by now, so the wait for a first byte meets the end of the
    // stream and fails before the callback is reached. That keeps the count at 3.
    auto end = co_await reader.next(&on_start);
    EXPECT_TRUE(f1 && f1->kind == 5 && f1->payload == cap);
    EXPECT_TRUE(f2 && f2->kind == 6 && f2->payload == small);
    EXPECT_TRUE(f3 && f3->kind == 1 && f3->payload.empty());
    EXPECT_FALSE(end);
    EXPECT_EQ(started, 3) << "once per frame, not at the end of the stream";
    co_return 0;
}

TEST(WireFrames, WriterRefusesOversizeBeforeSendingAndFramesFollowBackToBack) {
    // With 16 bytes, the first frame (6 + 65536 = 65542) forces the buffer to grow, and the next
    // call shrinks it again. The other two frames take 9 and 6 bytes, so together they fit in the
    // 16.
    for (const std::size_t buffer : {FrameReader::kDefaultBuffer, std::size_t{16}}) {
        auto r = run_to_completion<int>([buffer] { return writer_and_back_to_back(buffer); });
        ASSERT_TRUE(r) << r.error().message;
    }
}

TEST(WireFrames, EncodedLayout) {
    auto bytes = encode_frame(13, to_bytes("no"));
    ASSERT_TRUE(bytes);
    // 01 is the version, 0d is kind 13, 00000002 is the length with its high byte first, and 6e6f
    // is the text "no".
    EXPECT_EQ(to_hex(*bytes), "010d000000026e6f");
}

}  // namespace
}  // namespace wendlar
