// The Tor client: a tor child process per role, bootstrapped under a
// deadline, that opens data streams to onion services and, through an exit,
// to hosts; and its onion services (tor/onion_service.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "net/byte_stream.hpp"
#include "tor/bridge.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

inline constexpr std::uint64_t BOOTSTRAP_TIMEOUT_SECS = 180;
inline constexpr std::uint32_t CIRCUIT_REQUEST_TIMEOUT_SECS = 120;
inline constexpr std::uint32_t CIRCUIT_REQUEST_RETRIES = 24;
inline constexpr std::uint32_t ONION_DESCRIPTOR_FETCH_ATTEMPTS = 12;
inline constexpr std::uint32_t ONION_INTRO_REND_ATTEMPTS = 12;
inline constexpr std::uint32_t STREAM_CONNECT_TIMEOUT_SECS = 120;

// The variable naming a file of tor options appended to every tor child's
// configuration (a testing aid: the private test network's authorities).
inline constexpr const char* kTorExtraConfigVar = "WENDLAR_TOR_EXTRA_CONFIG";

// A pluggable-transport helper that tor starts for a bridge.
struct TransportEntry {
    std::string protocol;
    std::string helper_path;
    bool start_with_client = true;
};

// Everything one tor child is configured from.
struct TorClientSetup {
    std::string role;
    std::string role_dir;   // <data dir>/<TOR_DIR_PREFIX><role>
    std::string state_dir;  // role_dir + "/state"
    std::string cache_dir;  // role_dir + "/cache"
    std::vector<BridgeLine> bridges;
    std::vector<TransportEntry> transports;
    std::uint32_t circuit_request_timeout_secs = CIRCUIT_REQUEST_TIMEOUT_SECS;
    std::uint32_t circuit_request_retries = CIRCUIT_REQUEST_RETRIES;
    std::uint32_t onion_descriptor_fetch_attempts = ONION_DESCRIPTOR_FETCH_ATTEMPTS;
    std::uint32_t onion_intro_rend_attempts = ONION_INTRO_REND_ATTEMPTS;
    std::uint32_t stream_connect_timeout_secs = STREAM_CONNECT_TIMEOUT_SECS;
    std::string extra_config;  // appended to the configuration as it is

    // The role's directories under `data_dir`.
    static TorClientSetup for_role(const std::string& data_dir, const std::string& role);
};

// The tor options that `setup` stands for (without the parts that only exist
// once the child runs: sockets, owner and log).
std::string setup_torrc_options(const TorClientSetup& setup);

struct BootstrapOptions {
    // Limit for creating and bootstrapping the client (monotonic clock).
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(BOOTSTRAP_TIMEOUT_SECS);
};

// How one stream may share circuits.
struct StreamOptions {
    // Own circuits, shared with no other stream. Without it, the streams of
    // one TorClient share circuits with each other but never with the streams
    // of another TorClient.
    bool isolated = false;
};

class TorInstance;
class OnionService;

// A bootstrapped client. Clients of one role in one process share the
// role's tor child; each client's streams run on circuits of their own.
// The child ends when the last client (and onion service) using it goes.
class TorClient {
public:
    TorClient(std::shared_ptr<TorInstance> instance, std::string isolation);
    TorClient(TorClient&&) noexcept;
    TorClient& operator=(TorClient&&) noexcept;
    ~TorClient();

    // A data stream to `host`:`port` (an onion address or, through an exit,
    // any host name or IP address). The host is passed to tor as it is.
    Task<Result<ByteStreamPtr>> connect(std::string host, std::uint16_t port, StreamOptions options = {});

    // Launches an onion service (tor/onion_service.hpp).
    Task<Result<OnionService>> launch_onion_service(std::string nickname);

    const std::string& role() const;

    // Whether the tor child still runs, as far as this process has heard.
    bool running() const;
    // None while the tor child runs (it is asked); once it has stopped, the
    // error that says so: "Tor stopped (how it ended); tor last said: ...".
    Task<std::optional<Error>> stopped();

private:
    std::shared_ptr<TorInstance> instance_;
    std::string isolation_;
};

// The Tor client of a role ("listen", "connect", "relay"), routed through
// `bridge_line` when it is set and not blank, bootstrapped under the limit,
// with its progress lines printed and written to the Tor debug log.
Task<Result<TorClient>> bootstrapped_client(std::string role, std::optional<std::string> bridge_line,
                                            BootstrapOptions options = {});

// The error values of the bootstrap path.
Error bootstrap_timeout_error();  // also writes its Tor-log line
Error bridge_line_error(const Error& parse_error);
Error pt_protocol_error(const std::string& name, const Error& reason);

}  // namespace wendlar
