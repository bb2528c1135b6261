#include "base/env.hpp"

#include <cstdint>
#include <cstdlib>

namespace wendlar {

namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 if invalid.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& out) noexcept {
    auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t c = b(i);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
        out = c;
        return 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xc0) != 0x80) return 0;
        cp = cp << 6 | (b(i + k) & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    out = cp;
    return len;
}

bool is_unicode_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

bool is_ascii_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        std::size_t n = decode_utf8(text, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string s(v);
    if (!is_valid_utf8(s)) return std::nullopt;
    return s;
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
        char32_t cp;
        std::size_t n = decode_utf8(text, start, cp);
        if (n == 0 || !is_unicode_space(cp)) break;
        start += n;
    }
    text.remove_prefix(start);
    // Trailing: step back over continuation bytes to each sequence start.
    while (!text.empty()) {
        std::size_t i = text.size() - 1;
        while (i > 0 && (static_cast<std::uint8_t>(text[i]) & 0xc0) == 0x80) --i;
        char32_t cp;
        std::size_t n = decode_utf8(text, i, cp);
        if (n != text.size() - i || !is_unicode_space(cp)) break;
        text.remove_suffix(n);
    }
    return text;
}

std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        const std::size_t n = decode_utf8(text, i, cp);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            ++i;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0, start = 0;
    bool in_word = false;
    while (i < text.size()) {
        char32_t cp;
        std::size_t n = decode_utf8(text, i, cp);
        const bool space = n != 0 && is_unicode_space(cp);
        if (n == 0) n = 1;  // an invalid byte is part of a word
        if (space && in_word) words.push_back(text.substr(start, i - start));
        if (!space && !in_word) start = i;
        in_word = !space;
        i += n;
    }
    if (in_word) words.push_back(text.substr(start));
    return words;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace wendlar
