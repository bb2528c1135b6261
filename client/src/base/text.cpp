/*
 * Cleans, escapes, trims, splits and compares text. The Unicode-aware functions move through the
 * bytes one decode_utf8 step at a time, advancing by step.length on invalid input too, so they
 * rely on that length being at least 1 and within the text. Trimming, splitting and bracket
 * stripping return views into the caller's text, which must outlive them.
 */
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace wendlar {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The range ends at U+200A, so the zero-width space U+200B counts as part of a word.
bool is_unicode_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Fixed set, independent of the locale, unlike std::isspace.
bool is_ascii_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Characters that change how the rest of the line is shown: the bidi
// marks, embeddings, overrides and isolates, and the line and paragraph
// separators.
bool reorders_or_breaks(char32_t c) noexcept {
    return c == U'\u061c' || c == U'\u200e' || c == U'\u200f' || (c >= U'\u202a' && c <= U'\u202e') ||
           (c >= U'\u2066' && c <= U'\u2069') || c == U'\u2028' || c == U'\u2029';
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept { return is_valid_utf8(as_bytes(text)); }

std::string decode_utf8_lossy(ByteView bytes) {
    std::string out;
    // Only a first guess: a replacement takes three bytes and may stand for a single bad one, so
    // the result can outgrow it.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step step = decode_utf8(bytes, i);
        if (step.valid)
            out.append(as_text(bytes.subspan(i, step.length)));
        else
            out.append(kReplacement);
        i += step.length;
    }
    return out;
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const ByteView bytes = as_bytes(text);
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step step = decode_utf8(bytes, i);
        const char32_t c = step.code_point;
        // A newline becomes the four characters \x0a and an escape byte \x1b, while a tab stays.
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

std::string_view trim(std::string_view text, bool unicode) noexcept {
    if (!unicode) {
        while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
        while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
        return text;
    }
    // Leading: decode forward.
    std::size_t start = 0;
    while (start < text.size()) {
        const Utf8Step step = decode_utf8(as_bytes(text), start);
        // An invalid sequence is not space, so trimming stops there and leaves it in place.
        if (!step.valid || !is_unicode_space(step.code_point)) break;
        start += step.length;
    }
    text.remove_prefix(start);
    // Trailing: step back over continuation bytes to each sequence start.
    while (!text.empty()) {
        std::size_t i = text.size() - 1;
        while (i > 0 && (static_cast<std::uint8_t>(text[i]) & 0xc0) == 0x80) --i;
        const Utf8Step step = decode_utf8(as_bytes(text), i);
        // The sequence must reach exactly to the end. For "a" and U+3000 (4 bytes), i goes from 3
        // back to 1 and the length 3 equals 4 - 1, so it is removed. A space followed by a stray
        // continuation byte decodes to length 1 where 2 remain, and is kept.
        if (!step.valid || step.length != text.size() - i || !is_unicode_space(step.code_point)) break;
        text.remove_suffix(step.length);
    }
    return text;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0, start = 0;
    bool in_word = false;
    while (i < text.size()) {
        const Utf8Step step = decode_utf8(as_bytes(text), i);
        const bool space = step.valid && is_unicode_space(step.code_point);
        // A word is closed by the first space after it, so runs of spaces give no empty words: "a
        // b" pushes "a" at i = 1, nothing at 2, and starts "b" at 3. Invalid bytes count as part
        // of a word.
        if (space && in_word) words.push_back(text.substr(start, i - start));
        if (!space && !in_word) start = i;
        in_word = !space;
        i += step.length;
    }
    // The last word has no space after it to close it. Empty or blank text gives no words.
    if (in_word) words.push_back(text.substr(start));
    return words;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
    // Sizes are compared first because std::equal takes no end for b and would read past a shorter
    // one.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view strip_brackets(std::string_view host) noexcept {
    // "[::1]" gives "::1" and "[]" an empty view. The size check keeps a lone bracket from
    // reaching substr, where size - 2 would wrap around.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace wendlar
