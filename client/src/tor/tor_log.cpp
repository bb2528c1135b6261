/*
 * Filters tor's log lines by level and domain and writes them to a log file or to standard output.
 * install_tor_diagnostics chooses the target and filter once; tor_diagnostic_line then applies
 * them to each line, from whichever thread it comes. tor_log_option turns the same filter into
 * tor's "Log" option, so it has to be called after the install to ask for more than notices and
 * above. The program's own messages go another way: tor_log opens the file anew for each of them.
 */
#include "tor/tor_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "settings/settings.hpp"

namespace wendlar {

namespace {

// tor's log domains, as its "Log" option names them.
constexpr std::array<std::string_view, 30> kDomains = {
    "general",   "crypto",  "net",   "config", "fs",       "protocol", "mm",      "http", "app",    "control",
    "circ",      "rend",    "bug",   "dir",    "dirserv",  "or",       "edge",    "acct", "hist",   "handshake",
    "heartbeat", "channel", "sched", "guard",  "consdiff", "dos",      "process", "pt",   "btrack", "mesg"};

// tor_log_option indexes this table with the value of a TorLogLevel, so the order has to be that
// of the enum.
constexpr std::array<std::string_view, 5> kLevelNames = {"debug", "info", "notice", "warn", "err"};

// Ignores case and surrounding blanks and takes some other common names: " WARNING " gives warn
// and "trace" gives debug. An unknown name gives none, which lets the callers skip it.
std::optional<TorLogLevel> level_named(std::string_view name) {
    const std::string n = ascii_lower(trim(name));
    if (n == "trace" || n == "debug") return TorLogLevel::debug;
    if (n == "info") return TorLogLevel::info;
    if (n == "notice") return TorLogLevel::notice;
    if (n == "warn" || n == "warning") return TorLogLevel::warn;
    if (n == "err" || n == "error") return TorLogLevel::err;
    if (n == "off") return TorLogLevel::off;
    return std::nullopt;
}

bool known_domain(std::string_view d) { return std::find(kDomains.begin(), kDomains.end(), d) != kDomains.end(); }

int open_log_file(const std::string& path) {
    int fd;
    do {
        // O_APPEND puts each write at the current end, also with several writers. O_NOFOLLOW makes
        // the open fail when the path is a symbolic link, and O_CLOEXEC keeps the descriptor out
        // of programs started later. The mode counts only for a file created here.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    // The log records which onion services were reached: only the owner
    // may read it, also when an older version created it more widely.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    return fd;
}

// A write may take only part of the text, so the rest is tried again until nothing is left. Any
// error except an interruption drops the rest silently: a failing log must not disturb its caller.
void write_fully(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Where tor's lines go once install_tor_diagnostics has run.
struct Diagnostics {
    enum class Target { none, file, terminal };
    // Stored last, with release order: a thread that loads file or terminal with acquire order
    // also sees the finished fd, filter and colour. These do not change afterwards, so reading
    // them needs no lock.
    std::atomic<Target> target{Target::none};
    int fd = -1;
    TorLogFilter filter;
    bool colour = false;
    // Held for a whole line, because write_fully may need several writes and lines from two
    // threads would otherwise mix.
    std::mutex write_lock;
};

Diagnostics& diagnostics() {
    static auto* d = new Diagnostics;  // never torn down: tor threads may log at exit
    return *d;
}

std::string_view colour_of(TorLogLevel level) {
    switch (level) {
        case TorLogLevel::debug:
            return "\x1b[34m";
        case TorLogLevel::info:
            return "\x1b[32m";
        case TorLogLevel::notice:
            return "\x1b[1;32m";
        case TorLogLevel::warn:
            return "\x1b[33m";
        default:
            return "\x1b[31m";
    }
}

}  // namespace

bool tor_debug_log_enabled() {
    // Read at the first call and kept, so a later change of the environment has no effect.
    static const bool on = is_truthy(env_text("WENDLAR_TOR_DEBUG_LOG"));
    return on;
}

bool stream_isolation_enabled() {
    static const bool on = is_truthy(env_text("WENDLAR_STREAM_ISOLATION"));
    return on;
}

std::string tor_log_path() { return data_file_path("wendlar-tor.log"); }

// Needs no install beforehand. When the file cannot be opened the message is dropped and the
// caller is not told.
void append_tor_log_line(const std::string& path, std::string_view message) {
    try {
        int fd = open_log_file(path);
        if (fd < 0) return;
        std::string line = "[wendlar] ";
        line.append(message);
        line += '\n';
        write_fully(fd, line);
        ::close(fd);
    } catch (...) {
        // Out of memory while forming one log line: the line is lost.
    }
}

void tor_log(std::string_view message) {
    if (!tor_debug_log_enabled()) return;
    append_tor_log_line(tor_log_path(), message);
}

TorLogLevel TorLogFilter::level_for(std::string_view domain) const {
    // Compares exactly, so the domain has to be in lower case, as the parsers here deliver it.
    for (const auto& [d, level] : domains)
        if (d == domain) return level;
    return fallback;
}

// A higher level is more severe. With the filter of tor_log_filter a debug line from "rend" is
// kept, while one from "net" falls under the info fallback and is not.
bool TorLogFilter::keeps(TorLogLevel level, std::string_view domain) const {
    const TorLogLevel min = level_for(domain);
    return min != TorLogLevel::off && level >= min;
}

TorLogFilter tor_log_filter() {
    TorLogFilter f;
    f.fallback = TorLogLevel::info;
    f.domains = {{"rend", TorLogLevel::debug},   {"circ", TorLogLevel::debug}, {"guard", TorLogLevel::debug},
                 {"channel", TorLogLevel::info}, {"or", TorLogLevel::info},    {"dir", TorLogLevel::info}};
    return f;
}

// Reads directives separated by commas, either "level" for the fallback or "domain=level", and
// skips those it does not understand. "warn,circ=debug,foo=info,circ=err" gives the fallback warn
// and circ at err, since foo is no domain of tor.
TorLogFilter parse_tor_log_filter(std::string_view text) {
    TorLogFilter f;
    while (!text.empty()) {
        auto comma = text.find(',');
        std::string_view directive = text.substr(0, comma);
        // Without a further comma the rest becomes empty, which ends the loop after this
        // directive.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        auto eq = directive.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = level_named(directive)) f.fallback = *level;
            continue;
        }
        const std::string domain = ascii_lower(trim(directive.substr(0, eq)));
        auto level = level_named(directive.substr(eq + 1));
        if (!level || !known_domain(domain)) continue;
        // The last directive for a domain wins. Removing the earlier one matters because level_for
        // stops at the first match.
        std::erase_if(f.domains, [&](const auto& p) { return p.first == domain; });
        f.domains.emplace_back(domain, *level);
    }
    return f;
}

void install_tor_diagnostics() {
    static std::once_flag once;
    // Later calls do nothing, and a call made at the same time waits until the first has finished
    // the setup.
    std::call_once(once, [] {
        auto& d = diagnostics();
        if (tor_debug_log_enabled()) {
            int fd = open_log_file(tor_log_path());
            // When the log file cannot be opened, control falls through to the terminal setup
            // below, which takes its filter from the environment instead.
            if (fd >= 0) {
                d.fd = fd;
                d.filter = tor_log_filter();
                d.colour = false;
                d.target.store(Diagnostics::Target::file, std::memory_order_release);
                return;
            }
        }
        d.fd = STDOUT_FILENO;
        d.filter = parse_tor_log_filter(env_text(kTorLogFilterVar).value_or(""));
        const auto no_color = env_text("NO_COLOR");
        // A NO_COLOR that is set but empty leaves the colours on.
        d.colour = !(no_color && !no_color->empty());
        d.target.store(Diagnostics::Target::terminal, std::memory_order_release);
    });
}

std::string tor_log_option() {
    auto& d = diagnostics();
    // The layer reads notices, warnings and errors itself (the reasons tor
    // gives when it stops, and its last words), so those always come.
    TorLogFilter wanted;
    wanted.fallback = TorLogLevel::notice;
    if (d.target.load(std::memory_order_acquire) != Diagnostics::Target::none) {
        // The lower level asks tor for more, so min turns err or warn into notice and keeps debug
        // and info. Lines that come only because of this are sorted out again by the filter in
        // tor_diagnostic_line.
        wanted.fallback = std::min(d.filter.fallback, TorLogLevel::notice);
        for (const auto& [domain, level] : d.filter.domains)
            wanted.domains.emplace_back(domain, std::min(level, TorLogLevel::notice));
    }
    // tor keeps a line that matches any group: each named domain at its
    // level, and every other domain at the fallback.
    std::string option;
    std::string others;
    // With the fallback info and rend at debug the result is "[rend]debug [~rend]info stdout";
    // without named domains it is just the fallback, as in "notice stdout".
    for (const auto& [domain, level] : wanted.domains) {
        option += "[" + domain + "]" + std::string(kLevelNames[static_cast<int>(level)]) + " ";
        others += (others.empty() ? "~" : ",~") + domain;
    }
    const std::string fallback(kLevelNames[static_cast<int>(wanted.fallback)]);
    option += others.empty() ? fallback : "[" + others + "]" + fallback;
    return option + " stdout";
}

// From "12:00:00.000 [info] {CIRC} built" it takes the level info, the domain "circ" and the
// message "built". Without a group in braces the domain is "general", and of several domains the
// first counts. A line without a known level in brackets gives none.
std::optional<TorLogLine> parse_tor_log_line(std::string_view line) {
    auto open = line.find(" [");
    if (open == std::string_view::npos) return std::nullopt;
    auto close = line.find("] ", open);
    if (close == std::string_view::npos) return std::nullopt;
    auto level = level_named(line.substr(open + 2, close - open - 2));
    if (!level || *level == TorLogLevel::off) return std::nullopt;
    TorLogLine out;
    out.level = *level;
    std::string_view rest = line.substr(close + 2);
    out.domain = "general";
    if (rest.starts_with('{')) {
        auto end = rest.find("} ");
        if (end != std::string_view::npos) {
            std::string_view domains = rest.substr(1, end - 1);
            out.domain = ascii_lower(domains.substr(0, domains.find(',')));
            rest.remove_prefix(end + 2);
        }
    }
    out.message = rest;
    return out;
}

void tor_diagnostic_line(std::string_view line) {
    auto& d = diagnostics();
    const auto target = d.target.load(std::memory_order_acquire);
    // Lines that arrive before the install are dropped.
    if (target == Diagnostics::Target::none) return;
    auto parsed = parse_tor_log_line(line);
    if (!parsed || !d.filter.keeps(parsed->level, parsed->domain)) return;
    try {
        std::string out;
        if (d.colour) {
            // Colour the "[level]" tag only.
            auto open = line.find(" [");
            // Both searches succeed, as parse_tor_log_line has already made the same ones on this
            // line. For "x [warn] y" the pieces are "x ", the coloured "[warn]" and " y".
            auto close = line.find("] ", open);
            out.append(line.substr(0, open + 1));
            out.append(colour_of(parsed->level));
            out.append(line.substr(open + 1, close - open));
            out.append("\x1b[0m");
            out.append(line.substr(close + 1));
        } else {
            out.append(line);
        }
        out += '\n';
        std::lock_guard lock(d.write_lock);
        // write_fully goes past the stdio buffer, so text printed earlier has to be flushed first
        // or it would appear after this line.
        if (target == Diagnostics::Target::terminal) std::fflush(stdout);
        write_fully(d.fd, out);
    } catch (...) {
        // A line that cannot be formed is dropped.
    }
}

}  // namespace wendlar
