/*
 * Parses what tor sends on its control connection and builds a few of the texts that go back.
 * ControlReplyReader gathers lines until one with a space after its code closes the reply, and
 * holds the unfinished reply between calls; the functions keep no state. ControlReply::value and
 * keyword_value then find KEY=value pairs in the gathered lines, both using unquote for quoted
 * values, and bootstrap_progress builds on keyword_value. The two SAFECOOKIE proofs are one HMAC
 * under different labels.
 */
#include "tor/control.hpp"

#include <charconv>

#include "wendlar/core/crypto.hpp"

namespace wendlar {

namespace {

bool is_code(std::string_view s) {
    return s.size() == 3 && s[0] >= '0' && s[0] <= '9' && s[1] >= '0' && s[1] <= '9' && s[2] >= '0' && s[2] <= '9';
}

// Reads a quoted string starting at text[0] == '"'; returns the unescaped
// value, or absent when the closing quote is missing.
std::optional<std::string> unquote(std::string_view text) {
    // Text after the closing quote is ignored, so callers can pass the whole rest of a line.
    std::string out;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') return out;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            // Any other escaped character stands for itself, which covers \" and \\.
            default:
                out += text[i];
                break;
        }
    }
    return std::nullopt;
}

ByteArray<32> safecookie_hash(std::string_view label, ByteView cookie, ByteView client_nonce, ByteView server_nonce) {
    // The label is the HMAC key and the message is cookie, client nonce, server nonce in that
    // order; tor joins them the same way, or the proofs would not match.
    auto d = hmac_sha256(as_bytes(label), {cookie, client_nonce, server_nonce});
    ByteArray<32> out;
    std::copy(d.begin(), d.end(), out.begin());
    return out;
}

}  // namespace

// A key matches only at the start of a word, so FILE is not found inside COOKIEFILE=. A bare word
// without '=' counts as absent.
std::optional<std::string> keyword_value(std::string_view line, std::string_view key) {
    std::size_t pos = 0;
    while (pos < line.size()) {
        // Each word starts after a space (or at the start of the line).
        if (line.substr(pos).starts_with(key) && pos + key.size() < line.size() && line[pos + key.size()] == '=') {
            std::string_view rest = line.substr(pos + key.size() + 1);
            if (rest.starts_with('"')) return unquote(rest);
            return std::string(rest.substr(0, rest.find(' ')));
        }
        // Skip this word, stepping over a quoted value as a whole.
        bool quoted = false;
        while (pos < line.size() && (quoted || line[pos] != ' ')) {
            // Inside quotes a backslash takes the next character with it, so \" does not end the
            // value. This can carry pos past the end, which the loop conditions allow for.
            if (line[pos] == '\\' && quoted)
                ++pos;
            else if (line[pos] == '"')
                quoted = !quoted;
            ++pos;
        }
        while (pos < line.size() && line[pos] == ' ') ++pos;
    }
    return std::nullopt;
}

// The first pass takes everything after "KEY=" at the start of a line, spaces included. Only if no
// line starts that way does the second pass look at single words, where an unquoted value ends at
// a space.
std::optional<std::string> ControlReply::value(std::string_view key) const {
    for (const auto& line : lines) {
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=') {
            std::string_view rest = std::string_view(line).substr(key.size() + 1);
            if (rest.starts_with('"')) return unquote(rest);
            return std::string(rest);
        }
    }
    for (const auto& line : lines)
        if (auto v = keyword_value(line, key)) return v;
    return std::nullopt;
}

std::string ControlReply::describe() const {
    std::string out = std::to_string(code);
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? " " : "; ") + lines[i];
    return out;
}

Result<std::optional<ControlReply>> ControlReplyReader::feed(std::string_view line) {
    if (in_data_) {
        if (line == ".") {
            in_data_ = false;
            // The dot ends only the data block; the reply itself stays open until a line such as
            // "250 OK".
            return std::optional<ControlReply>{};
        }
        // A data line that begins with a dot arrives with that dot doubled: "..dotted" becomes
        // ".dotted".
        if (line.starts_with("..")) line.remove_prefix(1);
        current_.lines.emplace_back(line);
        return std::optional<ControlReply>{};
    }
    if (line.size() < 4 || !is_code(line.substr(0, 3))) return fail("unexpected line from the tor control port");
    int code = 0;
    std::from_chars(line.data(), line.data() + 3, code);
    // Empty lines mean that no reply has begun, so the first line may bring any code and the later
    // ones must repeat it.
    if (!current_.lines.empty() && current_.code != code) return fail("mixed reply codes from the tor control port");
    current_.code = code;
    current_.lines.emplace_back(line.substr(4));
    switch (line[3]) {
        case '-':
            return std::optional<ControlReply>{};
        case '+':
            in_data_ = true;
            return std::optional<ControlReply>{};
        case ' ': {
            ControlReply done = std::move(current_);
            current_ = ControlReply{};
            return std::optional<ControlReply>{std::move(done)};
        }
        default:
            return fail("unexpected line from the tor control port");
    }
}

ByteArray<32> safecookie_server_hash(ByteView cookie, ByteView client_nonce, ByteView server_nonce) {
    return safecookie_hash("Tor safe cookie authentication server-to-controller hash", cookie, client_nonce,
                           server_nonce);
}

ByteArray<32> safecookie_client_hash(ByteView cookie, ByteView client_nonce, ByteView server_nonce) {
    return safecookie_hash("Tor safe cookie authentication controller-to-server hash", cookie, client_nonce,
                           server_nonce);
}

Result<std::string> torrc_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 paths, do not turn negative and count
        // as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return fail("a control character cannot stand in tor's configuration");
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::optional<HsDescEvent> parse_hs_desc_event(const ControlReply& event) {
    if (event.code != 650 || event.lines.empty()) return std::nullopt;
    std::string_view line = event.lines.front();
    if (!line.starts_with("HS_DESC ")) return std::nullopt;
    line.remove_prefix(8);
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    HsDescEvent out;
    out.action = std::string(line.substr(0, sp));
    line.remove_prefix(sp + 1);
    // Without a further space, find gives npos and the address is the whole rest.
    out.address = std::string(line.substr(0, line.find(' ')));
    return out;
}

std::optional<int> bootstrap_progress(std::string_view line) {
    if (line.find("BOOTSTRAP") == std::string_view::npos) return std::nullopt;
    auto v = keyword_value(line, "PROGRESS");
    if (!v) return std::nullopt;
    int p = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), p);
    // The whole value must be a number: "85" gives 85, "85x" gives nothing.
    if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
    return p;
}

}  // namespace wendlar
