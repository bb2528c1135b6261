// UTF-8 validation for the text fields of binary formats.
#pragma once

#include "wendlar/core/bytes.hpp"

namespace wendlar {

// Well-formed UTF-8: no overlong forms, surrogates, or values past U+10FFFF.
bool is_valid_utf8(ByteView bytes) noexcept;

}  // namespace wendlar
