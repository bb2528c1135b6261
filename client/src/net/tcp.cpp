/*
 * Splits host and port texts, tells loopback hosts from the text alone, and words the error for a
 * text that gave no port. The error function does not parse again: it only looks for a colon to
 * choose its message, so call it after parsing has failed to give a port.
 */
#include "net/tcp.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/text.hpp"

namespace wendlar {

HostPort parse_host_port(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) return {std::string(text), std::nullopt};
    const std::string_view digits = text.substr(colon + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {std::string(text), std::nullopt};
    HostPort out{std::string(text.substr(0, colon)), std::nullopt};
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // For "h:70000" the conversion reports a range error, so the port stays absent although the
    // host is already cut to "h".
    if (ec == std::errc() && end == digits.data() + digits.size()) out.port = port;
    return out;
}

bool is_loopback_host(std::string_view host) {
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    if (host == "::1") return true;
    if (iequals(host, "localhost")) return true;
    if (host.size() > 15) return false;
    in_addr addr{};
    if (::inet_pton(AF_INET, std::string(host).c_str(), &addr) != 1) return false;
    return (ntohl(addr.s_addr) >> 24) == 127;
}

Error socket_address_error(std::string_view text) {
    constexpr std::string_view kForm = "host:port, such as 127.0.0.1:9000 or [::1]:9000";
    if (text.rfind(':') == std::string_view::npos)
        return Error(fmt::format("invalid socket address '{}': it needs a port ({})", text, kForm));
    return Error(
        fmt::format("invalid socket address '{}': the port must be a number from 0 to 65535 ({})", text, kForm));
}

}  // namespace wendlar
