// Text helpers shared by every module: UTF-8 checks, the one lossy form for
// showing bytes from outside and its terminal-safe escaping, white space,
// ASCII case and host forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/utf8.hpp"

namespace wendlar {

bool is_valid_utf8(std::string_view text) noexcept;

// UTF-8 with every ill-formed part replaced by U+FFFD: one replacement for
// each maximal prefix of a well-formed sequence, and one for each byte that
// cannot begin one ("\xe2\x82\x41" gives U+FFFD then "A").
std::string decode_utf8_lossy(ByteView bytes);
inline std::string lossy_utf8(std::string_view text) { return decode_utf8_lossy(as_bytes(text)); }

// The text with its control characters made visible, for display only: the
// C0 controls except tab (ESC included) and DEL as "\x1b", the C1 controls
// (U+0080 to U+009F), the bidi marks, embeddings, overrides and isolates and
// the line and paragraph separators as "\u202e". Everything else is kept.
// `text` should be valid UTF-8 (as decode_utf8_lossy gives); ill-formed
// bytes are kept as they are.
std::string escape_controls(std::string_view text);

// Trims white space at both ends; `unicode` also trims every Unicode
// White_Space character, otherwise only ASCII white space.
std::string_view trim(std::string_view text, bool unicode = false) noexcept;

// Empty after trimming Unicode white space.
inline bool is_blank(std::string_view text) noexcept { return trim(text, true).empty(); }

// The words of `text` between runs of Unicode white space; a byte that is
// not UTF-8 belongs to a word.
std::vector<std::string_view> split_whitespace(std::string_view text);

// ASCII case folding; bytes outside A-Z are kept.
constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b) noexcept;

// A host with one pair of enclosing brackets removed ("[::1]" gives "::1");
// anything else as it is.
std::string_view strip_brackets(std::string_view host) noexcept;

}  // namespace wendlar
