// Host and port texts and loopback hosts, as the direct chat, the relay and
// the browser interface read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wendlar/core/error.hpp"

namespace wendlar {

struct HostPort {
    std::string host;
    std::optional<std::uint16_t> port;
    friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Splits at the last ':' when only ASCII digits follow it; a value over
// 65535 still cuts the host but gives no port. "[::1]:9911" gives "[::1]"
// (strip_brackets gives the form a resolver takes).
HostPort parse_host_port(std::string_view text);

// "::1", "localhost" in any case, or a dotted IPv4 address of at most 15
// characters whose first octet is 127; brackets around it are ignored.
// Names are not resolved.
bool is_loopback_host(std::string_view host);

// Why `text` (which parse_host_port gives no port) is no socket address,
// with the text and the form expected.
Error socket_address_error(std::string_view text);

}  // namespace wendlar
