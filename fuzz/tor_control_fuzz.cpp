// tor's control port as the client reads it: lines assembled into replies
// and events, keyword values, event and status parsers, and the quoting of
// configuration values. A reply holds the lines it was fed, all of one code;
// a value quoted for the configuration reads back as itself.
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "tor/control.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

FUZZ_TARGET(data, size) {
    const std::string_view text = as_text(input_view(data, size));
    ControlReplyReader reader;
    std::size_t fed = 0;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        start = end + 1;
        ++fed;
        const auto got = reader.feed(line);
        if (!got) {
            reader = ControlReplyReader{};  // a connection that said this is dropped
            continue;
        }
        if (!*got) continue;
        const ControlReply& reply = **got;
        FUZZ_CHECK(reply.code >= 0 && reply.code <= 999 && !reply.lines.empty() && reply.lines.size() <= fed);
        FUZZ_CHECK(reply.describe().starts_with(std::to_string(reply.code)));
        for (std::string_view key : {"PROGRESS", "ServiceID", "status/bootstrap-phase", "TAG", "net/listeners/socks"})
            (void)reply.value(key);
        if (const auto hs = parse_hs_desc_event(reply)) {
            FUZZ_CHECK(reply.code == 650 && hs->action.find(' ') == std::string::npos &&
                       hs->address.find(' ') == std::string::npos);
        }
        for (const std::string& l : reply.lines) (void)bootstrap_progress(l);
        fed = 0;
    }

    // The whole input as one value of the configuration.
    if (const auto quoted = torrc_quote(text)) {
        for (char c : text) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
        FUZZ_CHECK(keyword_value("Key=" + *quoted, "Key") == std::string(text));
        FUZZ_CHECK(keyword_value("Other=1 Key=" + *quoted + " Last=2", "Last") == std::string("2"));
    }
    return 0;
}
