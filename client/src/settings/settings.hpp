// The relay and Tor settings: environment first, then the configuration
// files, then built-in defaults; the readers of flags and numbers from the
// environment; the user's own configuration file; and the settings record
// of the relay server. Nothing is cached: every call reads anew.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendlar/core/error.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

// One "key=value" line: the key in ASCII lower case, the value trimmed.
struct ConfigEntry {
    std::string key;
    std::string value;

    friend bool operator==(const ConfigEntry&, const ConfigEntry&) = default;
};

// "wendlar.conf" beside the executable (when its directory is known),
// "wendlar.conf" in the working directory, "wendlar-user.conf" in the data
// directory, in lookup order. Resolves (and so creates) the data directory.
std::vector<std::string> config_file_paths();

// The entries of one configuration text, in line order. A "#" starts a
// comment; lines without "=" or with an empty key or value yield nothing.
std::vector<ConfigEntry> parse_config_text(std::string_view text);

// The value of the first entry with exactly `key` (lower case) in the first
// file that has one. Missing, unreadable and non-UTF-8 files are skipped.
std::optional<std::string> config_value(std::string_view key);

// WENDLAR_RELAY when non-empty (untrimmed), else `relay`; empty when neither
// names one: there is no built-in relay, and every user of the setting then
// says that no relay is configured.
std::string relay_address_setting();

// Where relay_address_setting comes from: "WENDLAR_RELAY" for the
// environment, else the path of the configuration file it was read from;
// empty when nothing names a relay.
std::string relay_address_source();

// One line for each configuration file that is there but is not used (it
// cannot be read, or is not UTF-8 text), read afresh. The lookups above
// report each such file on standard error once per process.
std::vector<std::string> config_file_problems();

// The relay access key: WENDLAR_RELAY_KEY when set (even empty; the files are
// then not read), else `key`; absent when neither is set. A text that is not
// 64 hex digits after trimming prints a warning on standard error and gives
// no key.
std::optional<Key32> relay_key_setting();

// Proof-of-work bits: WENDLAR_RELAY_POW when set (even empty), else `pow`,
// read as a decimal u8 with an optional "+"; 20 when absent or unparsable.
std::uint8_t relay_pow_bits_setting();

// The relay for clearnet over Tor: WENDLAR_RELAY_TCP when non-empty, else
// `relayc`; trimmed and without one pair of enclosing quotes. May be empty.
std::optional<std::string> relay_tcp_setting();

// The Tor bridge line: WENDLAR_TOR_BRIDGE when it is not blank after
// trimming and unquoting; else, of all `bridge` lines of all files, the
// first one that names a pluggable transport, or the first plain one.
std::optional<std::string> tor_bridge_setting();

// True for "1", "on", "yes" and "true" after trimming and lower-casing.
bool is_truthy(const std::optional<std::string>& text);

// The variable as a decimal u64 with an optional "+" (no trimming), or
// `fallback` when unset, not text, unparsable or too large.
std::uint64_t env_u64_or(const char* name, std::uint64_t fallback);

// Writes the relay settings of a pasted configuration text as the user's
// configuration file (mode 0600: it carries the access key), replacing the
// whole file. Returns the relay address. A proof-of-work setting that
// check_outside_pow refuses, a relay address (`relay`, `relay2`, `relayc`)
// with a blank or a port outside 1-65535, or a `key` that is not 64 hex
// digits is an error naming the setting, and nothing is written.
Result<std::string> save_pasted_relay_config(std::string_view pasted);

// The most proof-of-work bits that settings from outside (a pasted
// configuration, an invite) may ask for: one request solves them in seconds.
inline constexpr std::uint8_t kMaxOutsidePowBits = 24;

// Refuses a `pow` entry that is not a decimal number of at most
// kMaxOutsidePowBits; `source` names the settings in the error.
Result<void> check_outside_pow(const std::vector<ConfigEntry>& entries, std::string_view source);

// Whether the user has a relay of their own: WENDLAR_RELAY not empty, or a
// `relay` line in a configuration file (the built-in default is none).
bool own_relay_configured();

// An access key as a configuration value gives it: 64 hex digits once
// trimmed; absent for anything else.
std::optional<Key32> relay_key_from_text(std::string_view text);

// Adds to the user's configuration file (mode 0600) the entries whose key
// it has no line for yet, after every line it has; the file is locked
// across the read and the write. Nothing is written when nothing is new.
Result<void> add_user_relay_settings(const std::vector<ConfigEntry>& entries);

inline constexpr std::uint64_t kRelayTimeWindowSecs = 300;
inline constexpr std::uint64_t kDefaultRelayTtlSecs = 1209600;  // 14 days
inline constexpr std::uint64_t kDefaultRelayMaxBlobBytes = 65536;
inline constexpr std::uint64_t kDefaultRelayMaxBlobsPerToken = 1000;
inline constexpr std::uint64_t kDefaultRelayMaxBlobsTotal = 50000;
inline constexpr std::uint8_t kDefaultRelayPowBits = 20;
inline constexpr std::string_view kDefaultRelayDataPath = "relay-store.bin";
inline constexpr std::uint64_t kDefaultRelayIdleSecs = 60;
inline constexpr std::uint64_t kDefaultRelayMaxConnections = 1024;
// How often the relay sweeps expired blobs out of its store.
inline constexpr std::uint64_t RELAY_PERSIST_INTERVAL_SECS = 600;

// The settings of the relay server, built once by the `relay` command.
struct RelayServerConfig {
    // The store's database (WENDLAR_RELAY_DATA).
    std::string data_path;
    std::string bind_addr;
    std::uint64_t time_window_secs = kRelayTimeWindowSecs;
    std::uint64_t ttl_secs = kDefaultRelayTtlSecs;
    std::uint64_t max_blob_bytes = kDefaultRelayMaxBlobBytes;
    std::uint64_t max_blobs_per_token = kDefaultRelayMaxBlobsPerToken;
    std::uint64_t max_blobs_total = kDefaultRelayMaxBlobsTotal;
    std::uint8_t pow_bits = kDefaultRelayPowBits;
    std::optional<Key32> access_key;
    // A connection is closed when one request frame, or the writing of its
    // reply, takes longer than this (at least 1).
    std::uint64_t idle_timeout_secs = kDefaultRelayIdleSecs;
    // Connections served at once (at least 1); further ones wait in the
    // listen queue. Absent: kDefaultRelayMaxConnections, lowered so that the
    // process's descriptor limit keeps room for its files.
    std::optional<std::uint64_t> max_connections;
    // Start on a store found damaged, with what could be read of it (the
    // damaged files kept aside): WENDLAR_RELAY_ACCEPT_DAMAGE.
    bool accept_damage = false;
    // Pages the store's write-ahead log may hold before a checkpoint; no
    // setting changes it (a benchmark raises it to run without checkpoints).
    // Absent: the relay's own bound.
    std::optional<std::uint64_t> checkpoint_pages;
};

// Reads the relay server's settings: the proof-of-work bits, the four
// WENDLAR_RELAY_* numbers, the access key, WENDLAR_RELAY_DATA, then the
// connection limits WENDLAR_RELAY_IDLE_SECS and WENDLAR_RELAY_MAX_CONNS.
RelayServerConfig relay_server_config(std::string bind_addr);

}  // namespace wendlar
