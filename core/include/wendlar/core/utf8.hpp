// UTF-8 decoding and validation for the text fields of binary formats and
// for every text the client checks, shows or splits.
#pragma once

#include <cstddef>

#include "wendlar/core/bytes.hpp"

namespace wendlar {

// One step of decoding: a well-formed sequence and its code point, or the
// ill-formed part to replace (the longest start of a well-formed sequence
// found there, or the single byte that begins none; at least one byte).
struct Utf8Step {
    char32_t code_point;
    std::size_t length;
    bool valid;
};

// Decodes the sequence that begins at bytes[at] (at < bytes.size()).
Utf8Step decode_utf8(ByteView bytes, std::size_t at) noexcept;

// Well-formed UTF-8: no overlong forms, surrogates, or values past U+10FFFF.
bool is_valid_utf8(ByteView bytes) noexcept;

}  // namespace wendlar
