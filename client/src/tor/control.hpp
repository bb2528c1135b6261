// tor's control protocol: replies and events, keyword values, the
// SAFECOOKIE authentication hashes, and quoting for tor's configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

// One reply (or asynchronous event, code 650) of the control port: the
// status code and the text of each line after "NNN-", "NNN+" or "NNN ";
// a data block ("NNN+...", ended by ".") follows its line as further lines.
struct ControlReply {
    int code = 0;
    std::vector<std::string> lines;

    bool ok() const { return code == 250; }
    // The value of "KEY=value" at the start of a line (after dot-unstuffing
    // of data lines), or after "KEY=" anywhere in a line's words.
    std::optional<std::string> value(std::string_view key) const;
    // "NNN text; text..." for error messages.
    std::string describe() const;
};

// Assembles replies from the lines of the control connection.
class ControlReplyReader {
public:
    // One line without its CR LF. Returns the reply it completes, if any; an
    // error for a line that does not belong to the protocol.
    Result<std::optional<ControlReply>> feed(std::string_view line);

private:
    ControlReply current_;
    bool in_data_ = false;
};

// The value of KEY in a line of space-separated "KEY=value" words, where a
// value may be a quoted string with C escapes: `KEY="a \"b\""` gives `a "b"`.
std::optional<std::string> keyword_value(std::string_view line, std::string_view key);

// The server's and the client's proof of the SAFECOOKIE exchange.
ByteArray<32> safecookie_server_hash(ByteView cookie, ByteView client_nonce, ByteView server_nonce);
ByteArray<32> safecookie_client_hash(ByteView cookie, ByteView client_nonce, ByteView server_nonce);

// `text` as a quoted value of tor's configuration; control characters are
// refused (they would end the option).
Result<std::string> torrc_quote(std::string_view text);

// An HS_DESC event: its action (UPLOAD, UPLOADED, FAILED, ...) and the
// onion address without ".onion".
struct HsDescEvent {
    std::string action;
    std::string address;
};
std::optional<HsDescEvent> parse_hs_desc_event(const ControlReply& event);

// The PROGRESS of a bootstrap status line (an event or GETINFO's value).
std::optional<int> bootstrap_progress(std::string_view line);

}  // namespace wendlar
