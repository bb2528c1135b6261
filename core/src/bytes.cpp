/*
 * Supplies the byte-level helpers that the cryptographic code builds on: erasing, comparing, hex
 * conversion, joining, and big-endian reading and writing. The reader checks the remaining length
 * before it touches data and advances only on success, so a failed read can be followed by another
 * attempt at the same position. The writer appends to its own buffer and returns itself for
 * chaining. Both share the load and store functions for 32-bit and 64-bit values, which check no
 * bounds and rely on the caller for room.
 */
#include "wendlar/core/bytes.hpp"

#include <sodium.h>

namespace wendlar {

void wipe(void* data, std::size_t size) noexcept {
    // An empty buffer may have a null data pointer, so that case never reaches libsodium.
    if (data != nullptr && size != 0) sodium_memzero(data, size);
}

bool equal_ct(ByteView a, ByteView b) noexcept {
    // Unequal lengths return at once; only the contents are compared in constant time.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string to_hex(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The high half comes first: 0xa7 gives 0xa7 >> 4 = 10, 'a', then 0xa7 & 0x0f = 7, '7'.
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return out;
}

int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Bytes> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hex_digit_value(hex[2 * i]);
        int lo = hex_digit_value(hex[2 * i + 1]);
        // Must precede the shift, since -1 marks a character that is no hex digit. The digits
        // decoded so far may belong to a secret, so they are wiped before the buffer is freed.
        if (hi < 0 || lo < 0) {
            wipe(out);
            return std::nullopt;
        }
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

Bytes concat(std::initializer_list<ByteView> parts) {
    std::size_t total = 0;
    for (auto p : parts) total += p.size();
    Bytes out;
    // Reserving the full size means the inserts never reallocate, so no partial copy is left in
    // freed memory.
    out.reserve(total);
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::optional<std::uint8_t> ByteReader::u8() noexcept {
    if (remaining() < 1) return std::nullopt;
    return data_[pos_++];
}

std::optional<std::uint16_t> ByteReader::u16() noexcept {
    if (remaining() < 2) return std::nullopt;
    std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return v;
}

std::optional<std::uint32_t> ByteReader::u32() noexcept {
    if (remaining() < 4) return std::nullopt;
    std::uint32_t v = load_u32_be(data_.data() + pos_);
    pos_ += 4;
    return v;
}

std::optional<std::uint64_t> ByteReader::u64() noexcept {
    if (remaining() < 8) return std::nullopt;
    std::uint64_t v = load_u64_be(data_.data() + pos_);
    pos_ += 8;
    return v;
}

std::optional<ByteView> ByteReader::bytes(std::size_t n) noexcept {
    // Comparing against what remains, not adding n to the position, keeps a huge n from
    // overflowing.
    if (remaining() < n) return std::nullopt;
    // The view borrows the reader's input and copies nothing.
    ByteView v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
}

ByteView ByteReader::rest() noexcept {
    ByteView v = data_.subspan(pos_);
    pos_ = data_.size();
    return v;
}

ByteWriter& ByteWriter::u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
}

ByteWriter& ByteWriter::u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
    return *this;
}

ByteWriter& ByteWriter::u32(std::uint32_t v) {
    std::uint8_t b[4];
    store_u32_be(b, v);
    out_.insert(out_.end(), b, b + 4);
    return *this;
}

ByteWriter& ByteWriter::u64(std::uint64_t v) {
    std::uint8_t b[8];
    store_u64_be(b, v);
    out_.insert(out_.end(), b, b + 8);
    return *this;
}

ByteWriter& ByteWriter::bytes(ByteView v) {
    out_.insert(out_.end(), v.begin(), v.end());
    return *this;
}

void store_u32_be(std::uint8_t* out, std::uint32_t v) noexcept {
    // Fills from the last byte back, taking the low byte each time: 0x01020304 stores 04 at index
    // 3 and ends with 01 at index 0.
    for (int i = 3; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

void store_u64_be(std::uint8_t* out, std::uint64_t v) noexcept {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

std::uint32_t load_u32_be(const std::uint8_t* in) noexcept {
    // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would be
    // shifted into the sign bit.
    return std::uint32_t{in[0]} << 24 | std::uint32_t{in[1]} << 16 | std::uint32_t{in[2]} << 8 | in[3];
}

std::uint64_t load_u64_be(const std::uint8_t* in) noexcept {
    return std::uint64_t{load_u32_be(in)} << 32 | load_u32_be(in + 4);
}

}  // namespace wendlar
