// What every fuzz target shares: a check that ends the run with a message
// (libFuzzer then keeps the input that broke it), and a reader that turns
// the fuzz input into the choices of a structured target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wendlar/core/bytes.hpp"

namespace wendlar::fuzz {

[[noreturn]] void check_failed(const char* condition, const char* file, int line);

}  // namespace wendlar::fuzz

// Unlike assert, never compiled out.
#define FUZZ_CHECK(condition)                                                            \
    do {                                                                                 \
        if (!(condition)) ::wendlar::fuzz::check_failed(#condition, __FILE__, __LINE__); \
    } while (0)

// The entry point libFuzzer calls once per input.
#define FUZZ_TARGET(data, size) extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)

namespace wendlar::fuzz {

// Reads choices front to back. Past the end every number reads as zero and
// every byte string as empty, so a short input is still a whole scenario.
class Choices {
public:
    explicit Choices(ByteView input) noexcept : input_(input) {}

    [[nodiscard]] bool empty() const noexcept { return pos_ >= input_.size(); }
    std::uint8_t u8() noexcept { return empty() ? 0 : input_[pos_++]; }
    std::uint16_t u16() noexcept { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
    std::uint32_t u32() noexcept { return static_cast<std::uint32_t>(u16()) << 16 | u16(); }
    std::uint64_t u64() noexcept { return static_cast<std::uint64_t>(u32()) << 32 | u32(); }
    bool flag() noexcept { return (u8() & 1) != 0; }
    // A number in [0, bound); 0 when bound is 0.
    std::size_t below(std::size_t bound) noexcept { return bound == 0 ? 0 : u16() % bound; }
    // Up to n bytes.
    ByteView bytes(std::size_t n) noexcept {
        const std::size_t take = empty() ? 0 : std::min(n, input_.size() - pos_);
        const ByteView out = input_.subspan(pos_, take);
        pos_ += take;
        return out;
    }
    // A byte string whose length is the next byte.
    ByteView short_bytes() noexcept { return bytes(u8()); }

private:
    ByteView input_;
    std::size_t pos_ = 0;
};

inline ByteView input_view(const std::uint8_t* data, std::size_t size) noexcept { return ByteView(data, size); }

}  // namespace wendlar::fuzz
