// Text from the environment and small text helpers shared by the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendlar {

bool is_valid_utf8(std::string_view text) noexcept;

// The variable's value, or absent when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Trims white space at both ends; `unicode` also trims every Unicode
// White_Space character, otherwise only ASCII white space.
std::string_view trim(std::string_view text, bool unicode = false) noexcept;

// Empty after trimming Unicode white space.
inline bool is_blank(std::string_view text) noexcept { return trim(text, true).empty(); }

// `text` with every invalid UTF-8 byte replaced by U+FFFD, for showing.
std::string lossy_utf8(std::string_view text);

// Decimal digits with an optional leading "+" (no white space), at most
// `max`; absent for anything else.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max = UINT64_MAX) noexcept;

// The words of `text` between runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view text);

}  // namespace wendlar
