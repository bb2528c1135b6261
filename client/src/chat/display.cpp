#include "chat/display.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace wendlar {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the sequence a lead byte begins and the range its second
// byte must lie in; length 0 for a byte that begins none.
struct Lead {
    std::size_t length;
    std::uint8_t second_low, second_high;
};

Lead lead_of(std::uint8_t c) noexcept {
    if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
    if (c == 0xE0) return {3, 0xA0, 0xBF};
    if (c == 0xED) return {3, 0x80, 0x9F};
    if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
    if (c == 0xF0) return {4, 0x90, 0xBF};
    if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
    if (c == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}
}  // namespace

std::string decode_utf8_lossy(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t c = bytes[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const Lead lead = lead_of(c);
        // How many bytes of a well-formed sequence start here.
        std::size_t good = lead.length == 0 ? 0 : 1;
        if (good == 1 && i + 1 < bytes.size() && bytes[i + 1] >= lead.second_low && bytes[i + 1] <= lead.second_high) {
            good = 2;
            while (good < lead.length && i + good < bytes.size() && (bytes[i + good] & 0xC0) == 0x80) ++good;
        }
        if (good == lead.length && good > 0) {
            out.append(as_text(bytes.subspan(i, good)));
            i += good;
        } else {
            out.append(kReplacement);
            i += good == 0 ? 1 : good;
        }
    }
    return out;
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c < 0x20 && c != '\t') {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<std::uint8_t>(text[i + 1]) >= 0x80 &&
                   static_cast<std::uint8_t>(text[i + 1]) <= 0x9F) {
            out += fmt::format("\\u{:04x}", static_cast<std::uint8_t>(text[i + 1]));
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace wendlar
