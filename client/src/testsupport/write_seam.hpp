// A stream whose writes of chat messages go through a function of the
// test's: it may write them on and play the peer before the write returns
// (a peer that answers at once, in the window between a write and what the
// writer does next), or fail them without writing anything.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "net/byte_stream.hpp"
#include "net/frame.hpp"

namespace wendlar::test {

class WriteSeam : public ByteStream {
public:
    // Called for each write that begins with a chat-message frame, with the
    // bytes and the inner stream; its result is the write's.
    using OnWrite = std::function<Task<Result<void>>(ByteView bytes, ByteStream& inner)>;

    WriteSeam(std::shared_ptr<ByteStream> inner, OnWrite on_write)
        : inner_(std::move(inner)), on_write_(std::move(on_write)) {}

    Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
        co_return co_await inner_->read_some(buffer);
    }
    Task<Result<void>> write_all(ByteView bytes) override {
        const bool chat = bytes.size() > kFrameKindOffset &&
                          bytes[kFrameKindOffset] == static_cast<std::uint8_t>(FrameKind::ChatMessage);
        if (!chat) co_return co_await inner_->write_all(bytes);
        co_return co_await on_write_(bytes, *inner_);
    }
    void close() noexcept override { inner_->close(); }

private:
    std::shared_ptr<ByteStream> inner_;
    OnWrite on_write_;
};

}  // namespace wendlar::test
