#include "base/text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace wendlar
