// The Tor debug log ("wendlar-tor.log" in the data directory, switched on by
// WENDLAR_TOR_DEBUG_LOG) and where the tor child's own log lines go.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendlar {

// Read once per process, on first use: WENDLAR_TOR_DEBUG_LOG and
// WENDLAR_STREAM_ISOLATION, each true for "1", "on", "yes" or "true"
// (trimmed, any letter case).
bool tor_debug_log_enabled();
bool stream_isolation_enabled();

// "<data dir>/wendlar-tor.log".
std::string tor_log_path();

// Appends "[wendlar] {message}\n" to the debug log while it is on. Never fails
// and never throws; an unwritable log is skipped.
void tor_log(std::string_view message);

// The same line appended to the file at `path` whatever the flag says
// (created with mode 0600; an existing file is narrowed to 0600).
void append_tor_log_line(const std::string& path, std::string_view message);

// Severities of tor's log lines, lowest first.
enum class TorLogLevel { debug, info, notice, warn, err, off };

// Which of tor's lines to keep: a level per log domain ("circ", "rend", ...)
// and one for every other domain.
struct TorLogFilter {
    TorLogLevel fallback = TorLogLevel::warn;
    std::vector<std::pair<std::string, TorLogLevel>> domains;

    TorLogLevel level_for(std::string_view domain) const;
    bool keeps(TorLogLevel level, std::string_view domain) const;
};

// The filter of the debug log: informational, with debug detail for the
// onion-service client ("rend"), circuits ("circ") and guards ("guard").
TorLogFilter tor_log_filter();

// A filter from directives such as "notice,circ=debug,rend=info": a bare level
// sets the fallback, "domain=level" one domain's level. Levels: "debug" (or
// "trace"), "info", "notice", "warn" (or "warning"), "err" (or "error"),
// "off". Unknown domains and malformed directives are skipped. Empty text
// gives the default (warnings and errors).
TorLogFilter parse_tor_log_filter(std::string_view text);

// The variable the terminal filter is read from.
inline constexpr const char* kTorLogFilterVar = "WENDLAR_LOG";

// Installs, for the rest of the process, where tor's own log lines go: with
// the debug log on, to "wendlar-tor.log" with tor_log_filter(); otherwise (or
// when the file cannot be opened) to standard output, filtered by
// WENDLAR_LOG and coloured unless NO_COLOR is set to a non-empty value.
// Only the first call counts. Without it, tor's lines are discarded.
void install_tor_diagnostics();

// Used by the tor layer: the value of tor's "Log" option that yields at
// least what the installed output keeps, and the notices, warnings and
// errors the layer itself reads.
std::string tor_log_option();

// One line that tor wrote to its standard output, for the installed output.
void tor_diagnostic_line(std::string_view line);

// A line of tor's log: its level, its first domain (lower case; "general"
// when tor printed none) and its message after both.
struct TorLogLine {
    TorLogLevel level = TorLogLevel::notice;
    std::string domain;
    std::string_view message;
};
std::optional<TorLogLine> parse_tor_log_line(std::string_view line);

}  // namespace wendlar
