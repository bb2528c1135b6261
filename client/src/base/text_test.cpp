#include "base/text.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace wendlar {
namespace {

// Every caller that shows outside bytes gets the same text for them, whether
// it holds bytes or a string.
TEST(Text, OneLossyFormForBytesAndStrings) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xe2\x82\x41", "\uFFFDA"},  // a cut sequence is one replacement; the byte after it is kept
        {"\xe2\x82", "\uFFFD"},
        {"a\xffz", "a\uFFFDz"},
        {"\xe0\x80\x80", "\uFFFD\uFFFD\uFFFD"},            // an overlong form: one each
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"h\xc3\xa9 \xf0\x9f\x98\x80", "h\xc3\xa9 \xf0\x9f\x98\x80"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(lossy_utf8(in), want) << in;
        EXPECT_EQ(decode_utf8_lossy(as_bytes(in)), want) << in;
        EXPECT_EQ(is_valid_utf8(in), in == want) << in;
    }
}

TEST(Text, WordsCaseAndHosts) {
    EXPECT_EQ(split_whitespace("\xc2\xa0 Bridge\xe2\x80\x83obfs4 \xffz\n"),
              (std::vector<std::string_view>{"Bridge", "obfs4", "\xffz"}));
    EXPECT_EQ(ascii_lower("LocalHost-\xc3\x89"), "localhost-\xc3\x89");
    EXPECT_TRUE(iequals("Content-Length", "content-length"));
    EXPECT_FALSE(iequals("\xc3\x89", "\xc3\xa9"));
    EXPECT_EQ(strip_brackets("[::1]"), "::1");
    for (std::string_view kept : {"::1", "[::1", "127.0.0.1", ""}) EXPECT_EQ(strip_brackets(kept), kept);
}

// A code point below U+10000 as UTF-8.
std::string utf8_of(char32_t c) {
    if (c < 0x80) return std::string(1, static_cast<char>(c));
    if (c < 0x800) return {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
    return {static_cast<char>(0xe0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3f)),
            static_cast<char>(0x80 | (c & 0x3f))};
}

// Bytes from a peer cannot move the cursor, clear the screen or reorder the
// line they are shown on.
TEST(Text, ControlsMadeVisible) {
    EXPECT_EQ(escape_controls("a\x1b[2Jb\tc\n\r\x7f"), "a\\x1b[2Jb\tc\\x0a\\x0d\\x7f");
    EXPECT_EQ(escape_controls("\xc2\x9b"
                              "31m \xc2\xa0ü"),
              "\\u009b31m \xc2\xa0ü");
    // Every control that reorders or breaks what follows it on the line:
    // the bidi marks, embeddings, overrides and isolates, and the line and
    // paragraph separators. Their neighbours stay.
    for (const char32_t c : {U'\u061c', U'\u200e', U'\u200f', U'\u202a', U'\u202b', U'\u202c', U'\u202d', U'\u202e',
                             U'\u2066', U'\u2067', U'\u2068', U'\u2069', U'\u2028', U'\u2029'}) {
        const std::string shown = escape_controls("rtl" + utf8_of(c) + "txt.exe");
        EXPECT_EQ(shown, fmt::format("rtl\\u{:04x}txt.exe", static_cast<std::uint32_t>(c)));
    }
    EXPECT_EQ(escape_controls("\u200b\u2027\u202f\u2065\u206a"), "\u200b\u2027\u202f\u2065\u206a");
}

}  // namespace
}  // namespace wendlar
