#include "wendlar/core/utf8.hpp"

#include <cstdint>

namespace wendlar {

Utf8Step decode_utf8(ByteView bytes, std::size_t at) noexcept {
    const std::uint8_t c = bytes[at];
    if (c < 0x80) return {c, 1, true};
    // The sequence length a lead byte begins and the range its second byte
    // must lie in: the ranges leave out overlong forms, surrogates and values
    // past U+10FFFF.
    std::size_t len;
    std::uint8_t low = 0x80, high = 0xbf;
    char32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        cp = c & 0x0f;
        if (c == 0xe0) low = 0xa0;
        if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        cp = c & 0x07;
        if (c == 0xf0) low = 0x90;
        if (c == 0xf4) high = 0x8f;
    } else {
        return {0, 1, false};
    }
    std::size_t good = 1;
    if (at + 1 < bytes.size() && bytes[at + 1] >= low && bytes[at + 1] <= high) {
        cp = cp << 6 | (bytes[at + 1] & 0x3f);
        good = 2;
        while (good < len && at + good < bytes.size() && (bytes[at + good] & 0xc0) == 0x80) {
            cp = cp << 6 | (bytes[at + good] & 0x3f);
            ++good;
        }
    }
    if (good == len) return {cp, len, true};
    return {0, good, false};
}

bool is_valid_utf8(ByteView bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step step = decode_utf8(bytes, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

}  // namespace wendlar
