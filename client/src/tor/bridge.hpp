// Bridge lines and pluggable transports: reading a configured bridge line,
// the transport it names, and the helper program that speaks it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendlar/core/error.hpp"

namespace wendlar {

// The transport word of a bridge line in ASCII lower case, or none for a
// plain bridge (first word, after an optional leading "bridge", that holds
// a "." or a ":" is an address).
std::optional<std::string> bridge_transport(std::string_view line);

// One bridge as tor is told about it.
struct BridgeLine {
    std::optional<std::string> transport;    // ASCII lower case
    std::string address;                     // "1.2.3.4:443" or "[::1]:443"
    std::optional<std::string> fingerprint;  // 40 upper-case hex digits
    std::vector<std::string> arguments;      // "key=value" words for the transport

    // The value of tor's "Bridge" option.
    std::string option_value() const;
};

// Parses "[bridge] [transport] address:port [fingerprint] [key=value ...]".
// The error is the reason alone, for bridge_line_error.
Result<BridgeLine> parse_bridge_line(std::string_view line);

// A transport name tor accepts: an ASCII letter or "_", then ASCII letters,
// digits and "_". The error is the reason alone, for pt_protocol_error.
Result<std::string> parse_transport_name(std::string_view name);

// The helper program for a pluggable-transport bridge: WENDLAR_PT_PATH when
// it names an existing path, else "lyrebird", else "obfs4proxy" beside the
// running executable, else "lyrebird", else "obfs4proxy" in a directory of
// PATH (absolute entries only). The path is absolute.
std::optional<std::string> find_pt_helper();

// The same search with its inputs given: the variable's value (absent when
// unset or not UTF-8), the executable's directory (absent when unknown) and
// the value of PATH (absent when unset).
std::optional<std::string> find_pt_helper(const std::optional<std::string>& pt_path_var,
                                          const std::optional<std::string>& exe_dir,
                                          const std::optional<std::string>& path_var = std::nullopt);

}  // namespace wendlar
