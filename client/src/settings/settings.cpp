#include "settings/settings.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/print.hpp"
#include "base/text.hpp"
#include "wendlar/core/bytes.hpp"

namespace wendlar {

namespace {

constexpr std::string_view kUserConfigName = "wendlar-user.conf";
constexpr std::string_view kUserConfigHeader =
    "# wendlar relay config (saved by the app). Do NOT share \xe2\x80\x94 carries the access key.\n";
constexpr std::string_view kPasteNeedsRelay =
    "paste your relay config \xe2\x80\x94 it needs a line like `relay=\xe2\x80\xa6onion`";
constexpr std::string_view kBadKeyWarning = "relay key must be 64 hex chars (32 bytes); ignoring.\n";
constexpr std::size_t kKeyHexChars = 64;

std::string_view trim_text(std::string_view text) { return trim(text, true); }

// Removes one pair of equal enclosing quotes (single or double).
std::string_view unquote(std::string_view text) {
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
        return text.substr(1, text.size() - 2);
    return text;
}

std::size_t char_count(std::string_view utf8) {
    std::size_t n = 0;
    for (char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
    return n;
}

void wipe_entries(std::vector<ConfigEntry>& entries) {
    for (auto& e : entries) {
        wipe(e.key);
        wipe(e.value);
    }
}

// Why a configuration file that is there is not used; absent for a file
// that is missing (nothing to use) or read. Like the files of a secure
// shell, one that another account owns or may write to (a file planted in
// a shared working directory) is not used.
std::optional<std::string> unusable_reason(const std::string& path, const Result<Bytes>& bytes,
                                           const struct stat& status) {
    if (!bytes) {
        if (bytes.error().message == Error::os(ENOENT).message) return std::nullopt;
        return fmt::format("the configuration file {} cannot be read ({}); its settings are not used", path,
                           bytes.error().chain());
    }
    if (auto others = others_could_write(status, true))
        return fmt::format("the configuration file {} {}; its settings are not used", path, *others);
    if (!is_valid_utf8(as_text(*bytes)))
        return fmt::format(
            "the configuration file {} is not valid UTF-8 text (damaged or cut short?); its settings "
            "are not used",
            path);
    return std::nullopt;
}

// Each unusable file is reported on standard error once per process.
void warn_once(const std::string& path, const std::string& reason) {
    static std::mutex m;
    static std::set<std::string> warned;
    std::lock_guard held(m);
    if (!warned.insert(path).second) return;
    print_err(fmt::format("warning: {}\n", reason));
}

// The lines of a configuration text that give no setting although they
// are meant to, each named by file and line: a line without "=", and a
// proof-of-work value that is no number of bits. The text of a line without
// "=" is not shown: it may be an access key that lost its "key=".
std::vector<std::string> line_problems(const std::string& path, std::string_view text) {
    std::vector<std::string> out;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const auto eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = trim_text(line);
        if (line.empty()) continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            out.push_back(
                fmt::format("{} line {} has no \"=\" (a setting is key=value); the line is not used", path, number));
            continue;
        }
        const auto key = ascii_lower(trim_text(line.substr(0, eq)));
        const auto value = trim_text(line.substr(eq + 1));
        if (key == "pow" && !value.empty() && !parse_decimal(value, 255))
            out.push_back(fmt::format("{} line {}: pow={} is not a number of bits (0 to 255); {} bits are used", path,
                                      number, value, kDefaultRelayPowBits));
    }
    return out;
}

// Calls `visit` with the entries of each configuration file in lookup order
// until it returns true. File contents may hold the access key: every buffer
// is wiped after use.
void visit_config_files(const std::function<bool(const std::string&, const std::vector<ConfigEntry>&)>& visit) {
    for (const auto& path : config_file_paths()) {
        struct stat status {};
        auto bytes = read_file(path, &status);
        if (auto reason = unusable_reason(path, bytes, status)) {
            warn_once(path, *reason);
            if (bytes) wipe(*bytes);
            continue;
        }
        if (!bytes) continue;
        const std::string_view text = as_text(*bytes);
        for (auto& problem : line_problems(path, text)) warn_once(problem, problem);
        auto entries = parse_config_text(text);
        wipe(*bytes);
        const bool done = visit(path, entries);
        wipe_entries(entries);
        if (done) return;
    }
}

// Judges a bridge line by its first word, or by its second when the first
// is "bridge": an address has a "." or ":", a transport name has neither.
// The word "bridge" alone is a plain line.
bool names_transport(std::string_view line) {
    const auto words = split_whitespace(line);
    std::size_t at = 0;
    if (ascii_lower(words.front()) == "bridge") {
        if (words.size() < 2) return false;
        at = 1;
    }
    return words[at].find_first_of(".:") == std::string_view::npos;
}

void print_bad_key_warning() { print_err(kBadKeyWarning); }

// Why a relay address cannot be used: a blank in it, or a port after the
// last ':' that is not 1-65535 (an address without a port takes the
// default one; a bare IPv6 address, with colons and no brackets, has none).
std::optional<std::string> bad_relay_address(std::string_view address) {
    if (std::any_of(address.begin(), address.end(), [](char c) { return c == ' ' || c == '\t'; }))
        return std::string("it holds a blank");
    std::string_view rest = address;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::string("its '[' has no ']'");
        rest.remove_prefix(close + 1);
        if (rest.empty()) return std::nullopt;
        if (!rest.starts_with(':')) return std::string("only a port may follow its ']'");
    } else if (std::count(rest.begin(), rest.end(), ':') != 1) {
        return std::nullopt;
    }
    const std::string_view port = rest.substr(rest.rfind(':') + 1);
    if (!parse_decimal(port, 65535).value_or(0)) return std::string("its port must be a number from 1 to 65535");
    if (rest.size() == address.size() && rest.rfind(':') == 0) return std::string("it has no host");
    return std::nullopt;
}

// A pasted setting that would not work: an address that cannot be used, or
// an access key that is not one (whose value is never repeated).
Result<void> check_pasted_entry(const ConfigEntry& e) {
    if (e.key == "key") {
        if (relay_key_from_text(e.value)) return {};
        return fail(
            std::string("relay config: the access key (key=…) must be 64 hex digits (32 bytes); nothing "
                        "was saved"));
    }
    if (auto why = bad_relay_address(unquote(e.value)))
        return fail(fmt::format("relay config: {}={} cannot be used — {}; nothing was saved", e.key, e.value, *why));
    return {};
}

}  // namespace

std::vector<std::string> config_file_paths() {
    std::vector<std::string> paths;
    if (auto dir = executable_dir()) paths.push_back(*dir + "/wendlar.conf");
    paths.emplace_back("wendlar.conf");
    paths.push_back(data_file_path(kUserConfigName));
    return paths;
}

std::vector<std::string> config_file_problems() {
    std::vector<std::string> out;
    for (const auto& path : config_file_paths()) {
        struct stat status {};
        auto bytes = read_file(path, &status);
        if (auto reason = unusable_reason(path, bytes, status)) {
            out.push_back(std::move(*reason));
        } else if (bytes) {
            for (auto& problem : line_problems(path, as_text(*bytes))) out.push_back(std::move(problem));
        }
        if (bytes) wipe(*bytes);
    }
    return out;
}

std::vector<ConfigEntry> parse_config_text(std::string_view text) {
    std::vector<ConfigEntry> entries;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = trim_text(line);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const auto key = trim_text(line.substr(0, eq));
        const auto value = trim_text(line.substr(eq + 1));
        if (key.empty() || value.empty()) continue;
        entries.push_back({ascii_lower(key), std::string(value)});
    }
    return entries;
}

std::optional<std::string> config_value(std::string_view key) {
    std::optional<std::string> found;
    visit_config_files([&](const std::string&, const std::vector<ConfigEntry>& entries) {
        for (const auto& e : entries) {
            if (e.key != key) continue;
            found = e.value;
            return true;
        }
        return false;
    });
    return found;
}

std::string relay_address_setting() {
    if (auto v = env_text("WENDLAR_RELAY"); v && !v->empty()) return *v;
    if (auto v = config_value("relay")) return *v;
    return {};
}

std::string relay_address_source() {
    if (auto v = env_text("WENDLAR_RELAY"); v && !v->empty()) return "WENDLAR_RELAY";
    std::string source;
    visit_config_files([&](const std::string& path, const std::vector<ConfigEntry>& entries) {
        const bool has = std::any_of(entries.begin(), entries.end(),
                                     [](const ConfigEntry& e) { return e.key == "relay"; });
        if (has) {
            std::error_code ec;
            const auto absolute = std::filesystem::absolute(path, ec);
            source = ec ? path : absolute.string();
        }
        return has;
    });
    return source;
}

std::optional<Key32> relay_key_from_text(std::string_view value) {
    const std::string_view text = trim_text(value);
    if (char_count(text) != kKeyHexChars) return std::nullopt;
    auto bytes = from_hex(text);
    if (!bytes) return std::nullopt;
    std::optional<Key32> key;
    if (bytes->size() == Key32::size()) key = Key32::from_view(*bytes);
    wipe(*bytes);
    return key;
}

std::optional<Key32> relay_key_setting() {
    std::optional<std::string> source = env_text("WENDLAR_RELAY_KEY");
    if (!source) source = config_value("key");
    if (!source) return std::nullopt;
    std::optional<Key32> key = relay_key_from_text(*source);
    wipe(*source);
    if (!key) print_bad_key_warning();
    return key;
}

bool own_relay_configured() {
    if (auto v = env_text("WENDLAR_RELAY"); v && !v->empty()) return true;
    return config_value("relay").has_value();
}

Result<void> check_outside_pow(const std::vector<ConfigEntry>& entries, std::string_view source) {
    for (const auto& e : entries) {
        if (e.key != "pow") continue;
        if (parse_decimal(e.value, kMaxOutsidePowBits)) continue;
        return fail(
            fmt::format("{}: the proof-of-work setting pow={} is refused — more than {} bits cannot be "
                        "solved in seconds; nothing was saved",
                        source, e.value, kMaxOutsidePowBits));
    }
    return {};
}

std::uint8_t relay_pow_bits_setting() {
    std::optional<std::string> source = env_text("WENDLAR_RELAY_POW");
    const bool from_env = source.has_value();
    if (!source) source = config_value("pow");
    if (!source) return kDefaultRelayPowBits;
    auto bits = parse_decimal(*source, 255);
    // The file's line is named as it is read; the variable is named here.
    if (!bits && from_env)
        warn_once("WENDLAR_RELAY_POW", fmt::format("WENDLAR_RELAY_POW={} is not a number of bits (0 to 255); {} bits "
                                                   "are used",
                                                   *source, kDefaultRelayPowBits));
    return static_cast<std::uint8_t>(bits.value_or(kDefaultRelayPowBits));
}

std::optional<std::string> relay_tcp_setting() {
    std::optional<std::string> source = env_text("WENDLAR_RELAY_TCP");
    if (!source || source->empty()) source = config_value("relayc");
    if (!source) return std::nullopt;
    return std::string(unquote(trim_text(*source)));
}

std::optional<std::string> tor_bridge_setting() {
    if (auto v = env_text("WENDLAR_TOR_BRIDGE")) {
        const auto line = unquote(trim_text(*v));
        if (!line.empty()) return std::string(line);
    }
    std::optional<std::string> first_plain;
    std::optional<std::string> transport;
    visit_config_files([&](const std::string&, const std::vector<ConfigEntry>& entries) {
        for (const auto& e : entries) {
            if (e.key != "bridge") continue;
            const auto line = unquote(trim_text(e.value));
            // White space alone (a quoted blank) has no word to judge: as empty.
            if (is_blank(line)) continue;
            if (names_transport(line)) {
                transport = std::string(line);
                return true;
            }
            if (!first_plain) first_plain = std::string(line);
        }
        return false;
    });
    return transport ? transport : first_plain;
}

bool is_truthy(const std::optional<std::string>& text) {
    if (!text) return false;
    const auto v = ascii_lower(trim_text(*text));
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::uint64_t env_u64_or(const char* name, std::uint64_t fallback) {
    const auto v = env_text(name);
    if (!v) return fallback;
    return parse_decimal(*v, UINT64_MAX).value_or(fallback);
}

Result<std::string> save_pasted_relay_config(std::string_view pasted) {
    auto entries = parse_config_text(pasted);
    if (auto pow = check_outside_pow(entries, "relay config"); !pow) {
        wipe_entries(entries);
        return fail(std::move(pow.error()));
    }
    auto first = [&](std::string_view key) -> const ConfigEntry* {
        for (const auto& e : entries)
            if (e.key == key) return &e;
        return nullptr;
    };
    const ConfigEntry* relay = first("relay");
    if (relay == nullptr) {
        wipe_entries(entries);
        return fail(std::string(kPasteNeedsRelay));
    }
    // What would be saved is checked: the first line of each key.
    for (std::string_view key : {"relay", "relay2", "relayc", "key"}) {
        const ConfigEntry* e = first(key);
        if (e == nullptr) continue;
        if (auto checked = check_pasted_entry(*e); !checked) {
            wipe_entries(entries);
            return fail(std::move(checked.error()));
        }
    }
    // Sized up front and built in place, so no stray copy of the key is left.
    std::string text;
    text.reserve(kUserConfigHeader.size() + pasted.size() + 64);
    text.append(kUserConfigHeader).append("relay=").append(relay->value).append("\n");
    for (std::string_view key : {"key", "pow", "bridge", "relayc", "relay2"}) {
        if (const ConfigEntry* e = first(key)) text.append(key).append("=").append(e->value).append("\n");
    }
    std::string address = relay->value;
    wipe_entries(entries);
    // The file carries the access key: only its owner may read it. Two
    // pastes at once (two processes, or two requests) are written one after
    // the other.
    const std::string path = data_file_path(kUserConfigName);
    auto file_lock = lock_file_for(path);
    if (!file_lock) {
        wipe(text);
        return fail(std::move(file_lock.error()));
    }
    auto written = write_atomic(path, as_bytes(text), 0600);
    wipe(text);
    if (!written) return fail(std::move(written.error()));
    return address;
}

Result<void> add_user_relay_settings(const std::vector<ConfigEntry>& entries) {
    const std::string path = data_file_path(kUserConfigName);
    auto lock = lock_file_for(path);
    if (!lock) return fail(std::move(lock.error()));
    // Sized up front, so that no stray copy of a key is left by the growth.
    std::size_t added_size = kUserConfigHeader.size();
    for (const auto& e : entries) added_size += e.key.size() + e.value.size() + 3;
    std::string text;
    if (auto existing = read_file(path)) {
        text.reserve(existing->size() + added_size);
        text.assign(as_text(*existing));
        wipe(*existing);
        if (!is_valid_utf8(text)) {
            wipe(text);
            return fail(fmt::format("{} is not UTF-8 text; it was left as it is", path));
        }
    } else if (existing.error().message != Error::os(ENOENT).message) {
        return fail(std::move(existing.error()).wrap(fmt::format("could not read {}", path)));
    } else {
        text.reserve(added_size);
        text.assign(kUserConfigHeader);
    }
    auto have = parse_config_text(text);
    bool added = false;
    for (std::string_view key : {"relay", "key", "pow", "bridge", "relayc", "relay2"}) {
        const bool present = std::any_of(have.begin(), have.end(), [&](const ConfigEntry& e) { return e.key == key; });
        const auto from = std::find_if(entries.begin(), entries.end(),
                                       [&](const ConfigEntry& e) { return e.key == key; });
        if (present || from == entries.end()) continue;
        if (!text.empty() && text.back() != '\n') text += '\n';
        text.append(key).append("=").append(from->value).append("\n");
        added = true;
    }
    wipe_entries(have);
    Result<void> written;
    // The file carries the access key: only its owner may read it.
    if (added) written = write_atomic(path, as_bytes(text), 0600);
    wipe(text);
    return written;
}

RelayServerConfig relay_server_config(std::string bind_addr) {
    RelayServerConfig config;
    config.pow_bits = relay_pow_bits_setting();
    config.ttl_secs = env_u64_or("WENDLAR_RELAY_TTL", kDefaultRelayTtlSecs);
    config.max_blob_bytes = env_u64_or("WENDLAR_RELAY_MAX_BLOB", kDefaultRelayMaxBlobBytes);
    config.max_blobs_per_token = env_u64_or("WENDLAR_RELAY_MAX_PER_TOKEN", kDefaultRelayMaxBlobsPerToken);
    config.max_blobs_total = env_u64_or("WENDLAR_RELAY_MAX_TOTAL", kDefaultRelayMaxBlobsTotal);
    config.access_key = relay_key_setting();
    config.data_path = env_text("WENDLAR_RELAY_DATA").value_or(std::string(kDefaultRelayDataPath));
    config.accept_damage = is_truthy(env_text("WENDLAR_RELAY_ACCEPT_DAMAGE"));
    config.bind_addr = std::move(bind_addr);
    config.time_window_secs = kRelayTimeWindowSecs;
    config.idle_timeout_secs = std::max<std::uint64_t>(1, env_u64_or("WENDLAR_RELAY_IDLE_SECS", kDefaultRelayIdleSecs));
    if (env_text("WENDLAR_RELAY_MAX_CONNS"))
        config.max_connections = std::max<std::uint64_t>(
            1, env_u64_or("WENDLAR_RELAY_MAX_CONNS", kDefaultRelayMaxConnections));
    return config;
}

}  // namespace wendlar
