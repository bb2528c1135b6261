// The byte stream to a relay: clearnet over Tor (when a `relayc` address is
// configured and the relay asked for is the configured one), the relay's
// onion service, direct TCP (loopback relays, or by opt-in), or the relay
// host through a Tor exit; a fallback relay for the configured one; the
// process-wide relay connection state the browser shows; and the task that
// opens a first relay circuit in the background.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "net/byte_stream.hpp"
#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

inline constexpr std::uint16_t RELAY_DEFAULT_PORT = 9911;    // onion and Tor-exit paths
inline constexpr std::uint16_t RELAY_TCP_DEFAULT_PORT = 80;  // clearnet over Tor
inline constexpr int RELAY_CONNECT_TRIES = 4;
inline constexpr std::uint64_t RELAY_CONNECT_RETRY_SECS = 5;
inline constexpr int RELAY_PRIME_ROUNDS = 4;
inline constexpr std::uint64_t RELAY_PRIME_RETRY_SECS = 8;

// The 32 bytes that select a relay request's Tor stream-isolation group.
using IsolationKey = ByteArray<32>;

enum class RelayStatus : std::uint8_t { Idle = 0, Connecting = 1, Ready = 2, Error = 3 };
RelayStatus relay_status() noexcept;
void set_relay_status(RelayStatus status) noexcept;

// A direct TCP connection to "host:port" (the host may be a name or a
// bracketed IPv6 literal): every address it resolves to in turn.
Task<Result<ByteStreamPtr>> connect_tcp(std::string address);

// The stream of one relay request, with the fallback relay (`relay2`) when
// the configured relay cannot be reached.
Task<Result<ByteStreamPtr>> relay_connect_with_fallback(std::string relay, std::optional<IsolationKey> isolation_key);
// One relay, no fallback.
Task<Result<ByteStreamPtr>> relay_connect(std::string relay, std::optional<IsolationKey> isolation_key);
// A Tor data stream through the shared relay Tor client, up to
// RELAY_CONNECT_TRIES attempts one request at a time; `onion` only names
// the path in the log.
Task<Result<ByteStreamPtr>> relay_tor_connect(std::string host, std::uint16_t port,
                                              std::optional<IsolationKey> isolation_key, bool onion);

Error tor_bootstrap_error(const Error& bootstrap_error);
Error relay_fallback_error(const Error& primary, const Error& fallback);

// Opens and drops one connection to the configured relay (no fallback), up to
// RELAY_PRIME_ROUNDS rounds, to have a circuit ready; leaves RELAY_STATUS at
// ready, or at error after the last failed round. The `gui` command starts it
// as a task of the process's whole life.
Task<void> prime_relay_task();

// --- The Tor side ------------------------------------------------------------

// A bootstrapped Tor client as the relay connection uses it.
class RelayTorClient {
public:
    virtual ~RelayTorClient() = default;
    // One attempt at a data stream to host:port (an onion address, or any
    // host through an exit). Streams with different isolation keys never
    // share a circuit.
    virtual Task<Result<ByteStreamPtr>> open_stream(std::string host, std::uint16_t port,
                                                    std::optional<IsolationKey> isolation_key) = 0;
};

// Where relay Tor clients come from: by default the Tor layer's client of the
// role "relay" with the configured bridge.
class RelayTorNetwork {
public:
    virtual ~RelayTorNetwork() = default;
    virtual Task<Result<std::shared_ptr<RelayTorClient>>> bootstrap() = 0;
};

// The pauses between Tor attempts and priming rounds.
struct RelayConnectPauses {
    std::chrono::milliseconds connect_retry{RELAY_CONNECT_RETRY_SECS * 1000};
    std::chrono::milliseconds prime_retry{RELAY_PRIME_RETRY_SECS * 1000};
};

// Where the shared relay Tor client comes from (the Tor layer's client when
// `network` is null) and the pauses between attempts.
struct RelayTorSource {
    std::shared_ptr<RelayTorNetwork> network;
    RelayConnectPauses pauses;
};
// Puts `source` in place for every relay connection of the process from now
// on, dropping the shared client; returns what was in place.
RelayTorSource replace_relay_tor_source(RelayTorSource source);

}  // namespace wendlar
