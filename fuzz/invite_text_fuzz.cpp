// An invite text as the user pastes it: hex digits with any white space,
// holding either the bare invite or a u16 length, the relay settings and the
// invite. A text that decodes holds an invite of the exact size and settings
// that are UTF-8; written out again it is the text without its white space
// (in lower case) and decodes to the same. A text that does not decode says
// why. The input is also taken as the decoded bytes themselves, so that the
// layout behind the hex is explored too.
#include <string>

#include "fuzz.hpp"
#include "invite_client/invite_text.hpp"
#include "wendlar/core/invite.hpp"
#include "wendlar/core/utf8.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

namespace {

std::string written_out(const DecodedInviteText& d) {
    if (!d.settings) return hex_lower(d.invite);
    ByteWriter w;
    w.u16(static_cast<std::uint16_t>(d.settings->size())).text(*d.settings).bytes(d.invite);
    return hex_lower(w.view());
}

std::string without_space_lower(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
        out += c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

void check(std::string_view text) {
    const auto decoded = decode_invite_text(text);
    const bool carries_key = invite_carries_relay_key(text);
    if (!decoded) {
        FUZZ_CHECK(decoded.error().message == kInviteNotHex || decoded.error().message == kMalformedInvite);
        FUZZ_CHECK(!carries_key);
        return;
    }
    FUZZ_CHECK(decoded->invite.size() == kInviteSize);
    FUZZ_CHECK(carries_key == (decoded->settings && (decoded->settings->starts_with("key=") ||
                                                     decoded->settings->find("\nkey=") != std::string::npos)));
    if (decoded->settings) {
        FUZZ_CHECK(decoded->settings->size() <= kMaxInviteSettingsSize);
        FUZZ_CHECK(is_valid_utf8(as_bytes(*decoded->settings)));
    }
    const std::string again = written_out(*decoded);
    FUZZ_CHECK(again == without_space_lower(text));
    const auto redecoded = decode_invite_text(again);
    FUZZ_CHECK(redecoded && redecoded->settings == decoded->settings &&
               equal_ct(redecoded->invite.view(), decoded->invite.view()));
}

}  // namespace

FUZZ_TARGET(data, size) {
    const ByteView input = input_view(data, size);
    check(as_text(input));
    check(hex_lower(input));
    return 0;
}
