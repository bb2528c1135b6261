// Text from the environment and small text helpers shared by the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace wendlar {

// The variable's value, or absent when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Decimal digits with an optional leading "+" (no white space), at most
// `max`; absent for anything else.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max = UINT64_MAX) noexcept;

}  // namespace wendlar
