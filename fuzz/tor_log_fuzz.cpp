// tor's log lines as the tor layer reads them from the child's output:
// "<date> [<level>] {<domains>} <message>", the domains optional. A line
// that parses has one of the levels a line can carry, a first domain in
// lower case without a comma, and a message that is the end of the line;
// the input is read as one line, and as each of its lines in turn.
#include <algorithm>
#include <string>

#include "fuzz.hpp"
#include "tor/tor_log.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

namespace {

void check(std::string_view line) {
    const auto parsed = parse_tor_log_line(line);
    if (!parsed) return;
    FUZZ_CHECK(parsed->level >= TorLogLevel::debug && parsed->level < TorLogLevel::off);
    for (char c : parsed->domain) FUZZ_CHECK(!(c >= 'A' && c <= 'Z') && c != ',');
    FUZZ_CHECK(line.ends_with(parsed->message) && parsed->message.data() >= line.data() &&
               parsed->message.data() + parsed->message.size() == line.data() + line.size());
    // The level's tag comes before the message.
    const std::size_t tag = line.find(" [");
    FUZZ_CHECK(tag != std::string_view::npos &&
               static_cast<std::size_t>(parsed->message.data() - line.data()) >= tag + 4);
}

}  // namespace

FUZZ_TARGET(data, size) {
    const std::string_view text = as_text(input_view(data, size));
    check(text);
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        check(text.substr(start, end - start));
        start = end + 1;
    }
    return 0;
}
