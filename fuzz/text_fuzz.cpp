// The text helpers that read settings, timer files and names from outside:
// both UTF-8 validators agree; trimming gives a part of the text with no
// white space at its ends and is idempotent; words hold no white space and
// keep every other byte in order; the lossy form is valid UTF-8 and is the
// text itself when that is valid; decimal numbers read as the digits say,
// within the bound; the file-name form of a name is letters, digits and "_"
// only, one character for each character of the name.
#include <string>

#include "base/env.hpp"
#include "base/files.hpp"
#include "fuzz.hpp"
#include "wendlar/core/utf8.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The number of characters of valid UTF-8 text.
std::size_t characters(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    return n;
}

}  // namespace

FUZZ_TARGET(data, size) {
    const ByteView input = input_view(data, size);
    const std::string_view text = as_text(input);
    const bool valid = wendlar::is_valid_utf8(text);
    FUZZ_CHECK(valid == wendlar::is_valid_utf8(input));

    for (bool unicode : {false, true}) {
        const std::string_view t = trim(text, unicode);
        FUZZ_CHECK(t.data() >= text.data() && t.data() + t.size() <= text.data() + text.size());
        FUZZ_CHECK(trim(t, unicode) == t);
        if (!t.empty()) FUZZ_CHECK(!ascii_space(t.front()) && !ascii_space(t.back()));
        if (valid) FUZZ_CHECK(wendlar::is_valid_utf8(t));
    }

    std::string joined;
    for (std::string_view word : split_whitespace(text)) {
        FUZZ_CHECK(!word.empty() && trim(word, true) == word && split_whitespace(word).size() == 1);
        joined.append(word);
    }
    std::string kept;  // the text without its white space, if all of it is ASCII
    bool ascii = true;
    for (char c : text) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (!ascii_space(c)) kept += c;
    }
    if (ascii) FUZZ_CHECK(joined == kept);

    const std::string lossy = lossy_utf8(text);
    FUZZ_CHECK(wendlar::is_valid_utf8(lossy));
    if (valid) FUZZ_CHECK(lossy == text);

    // As a timer file would be read: trimmed decimal seconds.
    const std::string_view number = trim(text, true);
    const auto parsed = parse_decimal(number, UINT64_MAX);
    std::string_view digits = number;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    bool all_digits = !digits.empty();
    for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
    std::string_view significant = digits;
    while (significant.size() > 1 && significant.front() == '0') significant.remove_prefix(1);
    if (!all_digits) FUZZ_CHECK(!parsed);
    if (all_digits && !parsed) {  // only for a number past the bound
        FUZZ_CHECK(significant.size() > 20 || (significant.size() == 20 && significant > "18446744073709551615"));
    }
    if (parsed) {
        FUZZ_CHECK(all_digits && std::to_string(*parsed) == significant);
        const auto bounded = parse_decimal(number, 255);
        FUZZ_CHECK(bounded.has_value() == (*parsed <= 255) && (!bounded || *bounded == *parsed));
    }

    const std::string form = file_name_form(text);
    for (char c : form)
        FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    if (valid) FUZZ_CHECK(form.size() == characters(text));
    return 0;
}
