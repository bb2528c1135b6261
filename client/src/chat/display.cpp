#include "chat/display.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "histdb/disappear.hpp"
#include "wendlar/core/utf8.hpp"

namespace wendlar {

namespace {

// Characters that change how the rest of the line is shown: the bidi
// marks, embeddings, overrides and isolates, and the line and paragraph
// separators.
bool reorders_or_breaks(char32_t c) noexcept {
    return c == U'\u061c' || c == U'\u200e' || c == U'\u200f' || (c >= U'\u202a' && c <= U'\u202e') ||
           (c >= U'\u2066' && c <= U'\u2069') || c == U'\u2028' || c == U'\u2029';
}

}  // namespace

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const ByteView bytes = as_bytes(text);
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step step = decode_utf8(bytes, i);
        const char32_t c = step.code_point;
        if (step.valid && step.length == 1 && ((c < 0x20 && c != '\t') || c == 0x7f)) {
            out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(c));
        } else if (step.valid && ((c >= 0x80 && c <= 0x9f) || reorders_or_breaks(c))) {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
        } else {
            out.append(text.substr(i, step.length));
        }
        i += step.length;
    }
    return out;
}

std::string history_text_for_display(std::string_view text) {
    const auto id = media_id_of(text);
    if (!id) return escape_controls(text);
    const std::string_view mime = text.substr(id->size() + 2);
    const std::string_view kind = mime.starts_with("image/") ? "photo" : mime.starts_with("video/") ? "video" : "file";
    return fmt::format("[{} {} ({})]", kind, escape_controls(*id), escape_controls(mime));
}

}  // namespace wendlar
