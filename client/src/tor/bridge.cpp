/*
 * Reads one bridge line into a normalized BridgeLine, writes such a value back as option text for
 * tor, and searches the disk for a pluggable transport helper. Parsing splits the line on
 * whitespace and consumes the words strictly left to right: optional keyword, optional transport,
 * address, optional fingerprint, then key=value arguments. The same dot-or-colon test separates
 * transport from address in the full parser and in the quick transport lookup, so both classify a
 * first word alike. Nothing is kept between calls.
 */
#include "tor/bridge.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace wendlar {

namespace {

bool names_an_address(std::string_view word) {
    return word.find('.') != std::string_view::npos || word.find(':') != std::string_view::npos;
}

// The words after an optional leading "bridge".
std::vector<std::string_view> bridge_words(std::string_view line) {
    auto words = split_whitespace(line);
    if (!words.empty() && iequals(words.front(), "bridge")) words.erase(words.begin());
    return words;
}

// The length cap keeps the value at 99999 or less before the range check. Trailing characters fail
// because parsing must reach the end of the text, so "80x" is refused; "0443" passes as 443.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "a.b.c.d[:port]" or "[v6][:port]"; a missing port is tor's 443.
std::optional<std::string> parse_bridge_address(std::string_view word) {
    std::string host;
    std::string_view port_text = "443";
    if (word.starts_with('[')) {
        auto close = word.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For "[::1]:9001" the bracket closes at index 4, giving the host "::1" and the rest
        // ":9001".
        host = std::string(word.substr(1, close - 1));
        auto rest = word.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return std::nullopt;
            port_text = rest.substr(1);
        }
        in6_addr a6{};
        if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1) return std::nullopt;
    } else {
        auto colon = word.find(':');
        host = std::string(word.substr(0, colon));
        if (colon != std::string_view::npos) port_text = word.substr(colon + 1);
        in_addr a4{};
        if (::inet_pton(AF_INET, host.c_str(), &a4) != 1) return std::nullopt;
    }
    auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    const bool v6 = word.starts_with('[');
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(*port);
}

// The '$' is dropped only from this local view; a caller that stores the word has to strip it
// again.
bool is_fingerprint(std::string_view word) {
    if (word.starts_with('$')) word.remove_prefix(1);
    return word.size() == 40 && std::all_of(word.begin(), word.end(), [](char c) { return hex_digit_value(c) >= 0; });
}

bool is_key_value(std::string_view word) {
    auto eq = word.find('=');
    return eq != std::string_view::npos && eq > 0;
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// On failure the path comes back as given. Symbolic links are not resolved.
std::string absolute(const std::string& path) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    return ec ? path : abs.string();
}

}  // namespace

// Looks no further than the deciding word, so a name returned here doesn't mean that the rest of
// the line would parse.
std::optional<std::string> bridge_transport(std::string_view line) {
    auto words = split_whitespace(line);
    if (words.empty()) return std::nullopt;
    std::string_view word = words[0];
    if (iequals(word, "bridge")) {
        if (words.size() < 2) return std::nullopt;
        word = words[1];
    }
    if (names_an_address(word)) return std::nullopt;
    return ascii_lower(word);
}

// Writes the parts in the order parse_bridge_line expects, without the leading "bridge" keyword.
std::string BridgeLine::option_value() const {
    std::string out;
    if (transport) out = *transport + " ";
    out += address;
    if (fingerprint) out += " " + *fingerprint;
    for (const auto& a : arguments) out += " " + a;
    return out;
}

Result<BridgeLine> parse_bridge_line(std::string_view line) {
    // Unsigned, so that bytes from 0x80 up don't turn negative and fall under the control
    // character test.
    for (unsigned char c : line) {
        // Each bridge becomes one line of tor's configuration, where a line
        // feed would start another option and "#" a comment.
        if (c < 0x20 || c == 0x7f) {
            if (c != '\t') return fail("the line contains a control character");
        }
        if (c == '#') return fail("the line contains '#'");
    }
    auto words = bridge_words(line);
    if (words.empty()) return fail("no bridge address");
    BridgeLine out;
    std::size_t i = 0;
    if (!names_an_address(words[0])) {
        out.transport = ascii_lower(words[0]);
        if (++i == words.size()) return fail("no bridge address after the transport '" + *out.transport + "'");
    }
    auto address = parse_bridge_address(words[i]);
    if (!address) return fail("'" + std::string(words[i]) + "' is not an IP address with a port");
    out.address = *address;
    ++i;
    // A near miss, such as 39 hex digits, isn't consumed here and is refused by the argument loop
    // as unexpected.
    if (i < words.size() && is_fingerprint(words[i])) {
        std::string fp(words[i].starts_with('$') ? words[i].substr(1) : words[i]);
        // Stored in upper case: 'a' (97) becomes 'A' (65).
        for (char& c : fp)
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 32);
        out.fingerprint = fp;
        ++i;
    }
    for (; i < words.size(); ++i) {
        if (!is_key_value(words[i]))
            return fail("unexpected '" + std::string(words[i]) + "' (expected a fingerprint or key=value)");
        if (!out.transport) return fail("key=value arguments need a pluggable transport");
        out.arguments.emplace_back(words[i]);
    }
    return out;
}

Result<std::string> parse_transport_name(std::string_view name) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const bool ok = !name.empty() && letter(name[0]) &&
                    std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || digit(c); });
    if (!ok) return fail("a transport name is an ASCII letter or '_' followed by ASCII letters, digits and '_'");
    return std::string(name);
}

std::optional<std::string> find_pt_helper(const std::optional<std::string>& pt_path_var,
                                          const std::optional<std::string>& exe_dir,
                                          const std::optional<std::string>& path_var) {
    // A configured path that doesn't exist is no error; the search goes on.
    if (pt_path_var && !pt_path_var->empty() && path_exists(*pt_path_var)) return absolute(*pt_path_var);
    if (exe_dir) {
        for (const char* name : {"lyrebird", "obfs4proxy"}) {
            std::string candidate = *exe_dir + "/" + name;
            if (path_exists(candidate)) return absolute(candidate);
        }
    }
    // Then where a package puts them. Only absolute entries of PATH count:
    // an empty or relative one would run whatever lies in the working
    // directory.
    if (path_var) {
        // Names form the outer loop, so lyrebird in the last directory wins over obfs4proxy in the
        // first.
        for (const char* name : {"lyrebird", "obfs4proxy"}) {
            std::size_t start = 0;
            while (start <= path_var->size()) {
                std::size_t end = path_var->find(':', start);
                if (end == std::string::npos) end = path_var->size();
                const std::string dir = path_var->substr(start, end - start);
                // Must advance before the skip below, or a relative entry would loop forever.
                start = end + 1;
                if (!dir.starts_with('/')) continue;
                const std::string candidate = dir + "/" + name;
                struct stat st {};
                // Directories can also pass the X_OK test, hence the regular file check.
                if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                    ::access(candidate.c_str(), X_OK) == 0)
                    return candidate;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> find_pt_helper() {
    return find_pt_helper(env_text("WENDLAR_PT_PATH"), executable_dir(), env_text("PATH"));
}

}  // namespace wendlar
