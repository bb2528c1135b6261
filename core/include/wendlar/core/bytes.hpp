// Byte strings, one bounds-checked reader and one writer for every binary
// format (integers big-endian), hex, and wiping of secrets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendlar {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

template <std::size_t N>
using ByteArray = std::array<std::uint8_t, N>;

// Overwrites memory with zeros in a way the compiler cannot elide.
void wipe(void* data, std::size_t size) noexcept;
inline void wipe(Bytes& bytes) noexcept { wipe(bytes.data(), bytes.size()); }
inline void wipe(std::string& text) noexcept { wipe(text.data(), text.size()); }
template <std::size_t N>
void wipe(ByteArray<N>& bytes) noexcept {
    wipe(bytes.data(), N);
}

// Comparison whose time depends only on the lengths.
bool equal_ct(ByteView a, ByteView b) noexcept;

inline ByteView as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline Bytes to_bytes(std::string_view text) {
    auto v = as_bytes(text);
    return Bytes(v.begin(), v.end());
}

// Lower-case hex.
std::string to_hex(ByteView bytes);
// The value of one hex digit of either case, or -1 for any other character.
int hex_digit_value(char c) noexcept;
// Upper- or lower-case hex of even length; absent on anything else.
std::optional<Bytes> from_hex(std::string_view hex);

// Concatenation of any number of byte views.
Bytes concat(std::initializer_list<ByteView> parts);

// Reads a byte string front to back. Every read is bounds-checked; a read past
// the end fails and leaves the reader where it was. Decoders of strict formats
// end with `at_end()`.
class ByteReader {
public:
    explicit ByteReader(ByteView data) noexcept : data_(data) {}

    [[nodiscard]] std::size_t remaining() const noexcept { return data_.size() - pos_; }
    [[nodiscard]] std::size_t position() const noexcept { return pos_; }
    [[nodiscard]] bool at_end() const noexcept { return pos_ == data_.size(); }

    std::optional<std::uint8_t> u8() noexcept;
    std::optional<std::uint16_t> u16() noexcept;
    std::optional<std::uint32_t> u32() noexcept;
    std::optional<std::uint64_t> u64() noexcept;
    // The next n bytes as a view into the input.
    std::optional<ByteView> bytes(std::size_t n) noexcept;
    // Everything left.
    ByteView rest() noexcept;

    template <std::size_t N>
    std::optional<ByteArray<N>> array() noexcept {
        auto v = bytes(N);
        if (!v) return std::nullopt;
        ByteArray<N> out;
        std::memcpy(out.data(), v->data(), N);
        return out;
    }
    // Copies N bytes into `out`; false (and `out` untouched) when short.
    template <std::size_t N>
    bool read_into(std::span<std::uint8_t, N> out) noexcept {
        auto v = bytes(N);
        if (!v) return false;
        std::memcpy(out.data(), v->data(), N);
        return true;
    }

private:
    ByteView data_;
    std::size_t pos_ = 0;
};

// Appends to a byte string.
class ByteWriter {
public:
    ByteWriter() = default;
    explicit ByteWriter(std::size_t reserve) { out_.reserve(reserve); }

    ByteWriter& u8(std::uint8_t v);
    ByteWriter& u16(std::uint16_t v);
    ByteWriter& u32(std::uint32_t v);
    ByteWriter& u64(std::uint64_t v);
    ByteWriter& bytes(ByteView v);
    ByteWriter& text(std::string_view v) { return bytes(as_bytes(v)); }

    [[nodiscard]] std::size_t size() const noexcept { return out_.size(); }
    [[nodiscard]] const Bytes& view() const noexcept { return out_; }
    Bytes take() && { return std::move(out_); }

private:
    Bytes out_;
};

// Big-endian helpers for fixed positions.
void store_u32_be(std::uint8_t* out, std::uint32_t v) noexcept;
void store_u64_be(std::uint8_t* out, std::uint64_t v) noexcept;
std::uint32_t load_u32_be(const std::uint8_t* in) noexcept;
std::uint64_t load_u64_be(const std::uint8_t* in) noexcept;

}  // namespace wendlar
