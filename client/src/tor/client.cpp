/*
 * Turns a role and an optional bridge line into a running tor child, and opens streams through
 * that child's SOCKS socket. bootstrapped_client fills a TorClientSetup, start_tor_client renders
 * it to tor options and takes the instance through configure and bootstrap, and the result is a
 * TorClient that shares ownership of the instance. TorClient::connect then runs the SOCKS5
 * handshake, with credentials that decide which streams may share circuits. A failed start carries
 * its stage, from which bootstrapped_client picks the error the user sees.
 */
#include "tor/client.hpp"

#include <arpa/inet.h>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/print.hpp"
#include "base/text.hpp"
#include "net/asio_stream.hpp"
#include "tor/dirs.hpp"
#include "tor/instance.hpp"
#include "tor/interrupt.hpp"
#include "tor/onion_service.hpp"
#include "tor/tor_log.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::uint8_t kSocksVersion = 5;
constexpr std::uint8_t kAuthUserPass = 2;
constexpr std::uint8_t kUserPassVersion = 1;
constexpr std::uint8_t kCmdConnect = 1;
constexpr std::uint8_t kAtypIpv4 = 1;
constexpr std::uint8_t kAtypDomain = 3;
constexpr std::uint8_t kAtypIpv6 = 4;

// What tor's SOCKS reply codes (with ExtendedErrors) mean.
std::string socks_reply_text(std::uint8_t code) {
    std::string_view what;
    switch (code) {
        case 0x01:
            what = "general failure";
            break;
        case 0x02:
            what = "not allowed";
            break;
        case 0x03:
            what = "network unreachable";
            break;
        case 0x04:
            what = "host unreachable";
            break;
        case 0x05:
            what = "connection refused";
            break;
        case 0x06:
            what = "timed out";
            break;
        case 0x07:
            what = "command not supported";
            break;
        case 0x08:
            what = "address type not supported";
            break;
        case 0xf0:
            what = "onion service descriptor not found (not published yet, or gone)";
            break;
        case 0xf1:
            what = "onion service descriptor is invalid";
            break;
        case 0xf2:
            what = "onion service introduction failed";
            break;
        case 0xf3:
            what = "onion service rendezvous failed";
            break;
        case 0xf4:
            what = "onion service needs client authorization";
            break;
        case 0xf5:
            what = "onion service refused our client authorization";
            break;
        case 0xf6:
            what = "invalid onion service address";
            break;
        case 0xf7:
            what = "onion service introduction timed out";
            break;
        default:
            what = "unknown failure";
            break;
    }
    // The number is kept so that codes outside the table can still be told apart: 0x09 gives
    // "unknown failure (Tor SOCKS reply 0x09)".
    return fmt::format("{} (Tor SOCKS reply 0x{:02x})", what, code);
}

// The CONNECT request for `host` (an IP address or a name tor resolves).
Result<Bytes> socks_connect_request(const std::string& host, std::uint16_t port) {
    // The address type follows from what the host parses as: IPv4 first, then IPv6, else a name
    // that tor resolves itself, so no DNS lookup happens here. For "[::1]" and port 443 the
    // request is 5, 1, 0, the type 4, sixteen address bytes and the port.
    ByteWriter w;
    w.u8(kSocksVersion).u8(kCmdConnect).u8(0);
    in_addr a4{};
    in6_addr a6{};
    // inet_pton takes no brackets, so an IPv6 host is tried without them; a name goes out as it
    // was given.
    const std::string bare(strip_brackets(host));
    if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
        w.u8(kAtypIpv4).bytes(ByteView(reinterpret_cast<const std::uint8_t*>(&a4), 4));
    } else if (::inet_pton(AF_INET6, bare.c_str(), &a6) == 1) {
        w.u8(kAtypIpv6).bytes(ByteView(reinterpret_cast<const std::uint8_t*>(&a6), 16));
    } else {
        // SOCKS5 sends the length of a name in one byte, hence the limit of 255. An empty host
        // also lands here, since it parses as neither kind of address.
        if (host.empty() || host.size() > 255) return fail("a host name for Tor has 1 to 255 bytes");
        if (host.find('\0') != std::string::npos) return fail("a host name for Tor cannot hold a zero byte");
        w.u8(kAtypDomain).u8(static_cast<std::uint8_t>(host.size())).text(host);
    }
    w.u16(port);
    return std::move(w).take();
}

// Opens a connection to tor's SOCKS socket and takes it through method choice, login and CONNECT,
// strictly in that order, each step waiting for its reply. The strings are taken by value so that
// they live in the coroutine frame across the suspensions. On a failure the socket closes as the
// frame ends; on success it moves into the returned stream.
Task<Result<ByteStreamPtr>> socks_connect(std::string socks_path, std::string host, std::uint16_t port,
                                          std::string user, std::string password) {
    using asio::local::stream_protocol;
    // Built before connecting, so a host that cannot be sent fails without touching tor.
    auto request = socks_connect_request(host, port);
    if (!request) co_return fail(std::move(request.error()));

    stream_protocol::socket sock(co_await asio::this_coro::executor);
    error_code ec;
    co_await sock.async_connect(stream_protocol::endpoint(socks_path), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(error_from(ec).wrap("the Tor client is not running"));

    // Together with ec this records why the last transfer failed: send and receive set them, and
    // broken() reads them. That is why broken() belongs right after a failed transfer.
    bool short_write = false;
    auto send = [&](ByteView bytes) -> Task<bool> {
        const std::size_t n = co_await asio::async_write(sock, asio::buffer(bytes.data(), bytes.size()),
                                                         asio::redirect_error(asio::use_awaitable, ec));
        short_write = !ec && n != bytes.size();
        co_return !ec && !short_write;
    };
    auto receive = [&](std::span<std::uint8_t> out) -> Task<bool> {
        co_await asio::async_read(sock, asio::buffer(out.data(), out.size()),
                                  asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    };
    auto broken = [&]() {
        return fail((short_write ? Error(kWriteZero) : error_from(ec)).wrap("talking to the Tor client"));
    };

    // One method is offered, user name and password. Going on without a login would lose the
    // credentials that tor separates circuits by, so another choice in the reply is an error.
    const Bytes greeting = {kSocksVersion, 1, kAuthUserPass};
    ByteArray<2> choice{};
    if (!co_await send(greeting) || !co_await receive(choice)) co_return broken();
    if (choice[0] != kSocksVersion || choice[1] != kAuthUserPass)
        co_return fail("the Tor client refused our SOCKS authentication");
    // Both lengths travel as single bytes. connect() stays well inside that: its user name is a
    // random token of 24 hex digits, its password another token or "shared".
    ByteWriter auth;
    auth.u8(kUserPassVersion).u8(static_cast<std::uint8_t>(user.size())).text(user);
    auth.u8(static_cast<std::uint8_t>(password.size())).text(password);
    ByteArray<2> auth_reply{};
    if (!co_await send(auth.view()) || !co_await receive(auth_reply)) co_return broken();
    // The second byte of the login reply is the status, and zero means accepted.
    if (auth_reply[1] != 0) co_return fail("the Tor client refused our SOCKS credentials");

    ByteArray<4> head{};
    if (!co_await send(*request) || !co_await receive(head)) {
        // An end of stream at this point means tor took the login but hung up before a full reply
        // to CONNECT, which gets a clearer text than a bare read error.
        if (ec == asio::error::eof) co_return fail("the Tor client closed the stream before answering");
        co_return broken();
    }
    if (head[0] != kSocksVersion) co_return fail("malformed SOCKS reply from the Tor client");
    // The status is checked before the bound address is read, so a refusal reports tor's code even
    // when nothing more follows.
    if (head[1] != 0) co_return fail(Error(socks_reply_text(head[1])));
    // The bound address that follows: skipped.
    std::size_t rest = 2;
    // rest starts at 2 for the port, and the address adds its own size: 6 bytes for IPv4, 18 for
    // IPv6. A name has a length byte in front, which is read first, so a name of 11 bytes leaves
    // 13.
    if (head[3] == kAtypIpv4)
        rest += 4;
    else if (head[3] == kAtypIpv6)
        rest += 16;
    else if (head[3] == kAtypDomain) {
        ByteArray<1> len{};
        if (!co_await receive(len)) co_return broken();
        rest += len[0];
    } else {
        co_return fail("malformed SOCKS reply from the Tor client");
    }
    // These bytes must be consumed here, or the caller would get them as the first data of its
    // stream.
    Bytes skip(rest);
    if (!co_await receive(skip)) co_return broken();
    co_return wrap_socket(std::move(sock));
}

// Twelve random bytes as hex text, used as a SOCKS credential that no other stream or client is
// expected to pick.
std::string random_token() { return to_hex(random_array<12>()); }

// Whether tor can take `path` as the program of a transport plugin.
bool plain_program_path(const std::string& path) {
    if (path.empty()) return false;
    // The path goes unquoted into an option line, where a blank would split it, "#" would start a
    // comment and a line break would begin a new option. Reading the bytes as unsigned lets UTF-8
    // names through: as signed values they would be negative and fall under the 0x20 test.
    for (unsigned char c : path)
        if (c <= 0x20 || c == 0x7f || c == '#' || c == '"' || c == '\\') return false;
    return true;
}

}  // namespace

// Only composes the paths; bootstrapped_client creates the directories. A slash is added when
// data_dir lacks one, so "/d" and "/d/" give the same role_dir. An empty data_dir leaves the paths
// relative.
TorClientSetup TorClientSetup::for_role(const std::string& data_dir, const std::string& role) {
    TorClientSetup s;
    s.role = role;
    s.role_dir = data_dir;
    if (!s.role_dir.empty() && s.role_dir.back() != '/') s.role_dir += '/';
    s.role_dir += std::string(TOR_DIR_PREFIX) + role;
    s.state_dir = s.role_dir + "/state";
    s.cache_dir = s.role_dir + "/cache";
    return s;
}

std::string setup_torrc_options(const TorClientSetup& setup) {
    std::string out;
    // How long one request may wait for a circuit, and how long one stream
    // may take to open before tor tries another circuit. tor has no setting
    // for the number of circuit retries or of onion-service descriptor,
    // introduction and rendezvous attempts: it keeps trying on its own
    // schedule until SocksTimeout ends the request.
    out += fmt::format("SocksTimeout {}\n", setup.circuit_request_timeout_secs);
    out += fmt::format("CircuitStreamTimeout {}\n", setup.stream_connect_timeout_secs);
    // Bridges have to be switched on as well as listed; without any, tor goes to the public
    // relays.
    if (!setup.bridges.empty()) out += "UseBridges 1\n";
    for (const auto& b : setup.bridges) out += "Bridge " + b.option_value() + "\n";
    for (const auto& t : setup.transports)
        out += "ClientTransportPlugin " + t.protocol + " exec " + t.helper_path + "\n";
    // The extra options come last, under a comment line naming their source. A missing final
    // newline is added so that text appended later starts on its own line.
    if (!setup.extra_config.empty()) {
        out += "# from " + std::string(kTorExtraConfigVar) + "\n" + setup.extra_config;
        if (out.back() != '\n') out += '\n';
    }
    return out;
}

// The isolation text becomes the SOCKS user name of this client's streams, so two clients on one
// instance need different ones to keep their circuits apart.
TorClient::TorClient(std::shared_ptr<TorInstance> instance, std::string isolation)
    : instance_(std::move(instance)), isolation_(std::move(isolation)) {}
// A moved-from client holds no instance, so role(), running(), stopped() and connect() must not be
// called on it.
TorClient::TorClient(TorClient&&) noexcept = default;
TorClient& TorClient::operator=(TorClient&&) noexcept = default;
TorClient::~TorClient() = default;

const std::string& TorClient::role() const { return instance_->setup().role; }

bool TorClient::running() const { return instance_->running(); }

Task<std::optional<Error>> TorClient::stopped() { return instance_->stopped(); }

Task<Result<ByteStreamPtr>> TorClient::connect(std::string host, std::uint16_t port, StreamOptions options) {
    if (!instance_->running()) co_return fail("the Tor client has stopped");
    // tor keeps streams with different SOCKS credentials on different circuits.
    std::string password = options.isolated ? random_token() : "shared";
    auto stream = co_await socks_connect(instance_->socks_path(), std::move(host), port, isolation_,
                                         std::move(password));
    if (!stream) co_return fail(std::move(stream.error()));
    co_return closed_on_interrupt(std::move(*stream));
}

// The instance must be configured before it can bootstrap, and before_bootstrap runs between the
// two, so it is not called when tor refuses the options. An early return drops this function's
// share of the instance.
Task<std::expected<TorClient, TorStartFailure>> start_tor_client(TorClientSetup setup, BootstrapOptions options,
                                                                 std::function<void()> before_bootstrap) {
    auto instance = TorInstance::acquire(setup, setup_torrc_options(setup));
    if (!instance) co_return std::unexpected(std::move(instance.error()));
    watch_interrupts();
    auto configured = co_await (*instance)->configure();
    if (!configured) co_return std::unexpected(std::move(configured.error()));
    if (before_bootstrap) before_bootstrap();
    auto ready = co_await (*instance)->bootstrap(options.timeout);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    // A fresh token per call keeps this client's circuits apart from those of other clients that
    // share the same tor child.
    co_return TorClient(std::move(*instance), random_token());
}

Error bootstrap_timeout_error() {
    tor_log("BOOTSTRAP TIMED OUT after 180s");
    return Error(
        "Tor bootstrap timed out after 180s. The consensus may download but 3-hop circuits can't complete — "
        "typically the network blocks Tor relay ports. Try a less-restricted network, or configure "
        "bridges/pluggable transports.");
}

Error bridge_line_error(const Error& parse_error) {
    return Error("invalid Tor bridge line (" + parse_error.chain() + ")");
}

Error pt_protocol_error(const std::string& name, const Error& reason) {
    return Error("bad PT protocol name '" + name + "' (" + reason.chain() + ")");
}

Task<Result<TorClient>> bootstrapped_client(std::string role, std::optional<std::string> bridge_line,
                                            BootstrapOptions options) {
    auto setup = TorClientSetup::for_role(resolve_data_dir(), role);
    // role_dir comes first because the other two lie inside it. The mode is set on directories
    // that already exist too, which narrows any made earlier with wider access.
    for (const auto* dir : {&setup.role_dir, &setup.state_dir, &setup.cache_dir}) {
        std::error_code ec;
        std::filesystem::create_directories(*dir, ec);
        ::chmod(dir->c_str(), 0700);
    }
    tor_log(fmt::format("--- bootstrapped_client(role={}) ---", role));
    print_out(fmt::format("bootstrapping Tor ({}) — this can take 30–90s on first run...\n", role));

    // A bridge line that is absent and one that holds only blanks both end up empty here, which
    // means no bridge.
    const std::string line = bridge_line ? std::string(trim(*bridge_line, true)) : std::string();
    if (line.empty()) {
        tor_log("NO bridge configured (will use public relays directly)");
    } else {
        // Read apart from the full parse so that the log names the transport even when the line is
        // then refused.
        auto transport = bridge_transport(line);
        tor_log(fmt::format("bridge configured (transport: {})", transport.value_or("vanilla")));
        auto bridge = parse_bridge_line(line);
        if (!bridge) co_return fail(bridge_line_error(bridge.error()));
        setup.bridges.push_back(std::move(*bridge));
        if (!transport) {
            print_out("Tor: routing through a bridge (past network blocking)\n");
        } else {
            // The helper is looked for before the transport name is checked, so when both are
            // wrong the user hears about the missing helper.
            auto helper = find_pt_helper();
            if (!helper) {
                tor_log(fmt::format("PT '{}' bridge but no transport binary found", *transport));
                co_return fail(
                    Error(fmt::format("this bridge needs the '{}' helper (lyrebird), which wasn't found "
                                      "next to the app — reinstall the full download",
                                      *transport)));
            }
            tor_log(fmt::format("registering PT '{}' → {}", *transport, *helper));
            auto name = parse_transport_name(*transport);
            if (!name) co_return fail(pt_protocol_error(*transport, name.error()));
            if (!plain_program_path(*helper))
                co_return fail(
                    Error(fmt::format("the helper path '{}' holds a space or a character tor cannot take", *helper))
                        .wrap("building Tor config"));
            setup.transports.push_back(TransportEntry{*name, *helper, true});
            print_out("Tor: routing through an obfs4 bridge (DPI-resistant)\n");
        }
    }

    // An unset variable and an empty one both mean no extra options, but a named file that cannot
    // be read ends the start instead of being skipped.
    if (auto extra_path = env_text(kTorExtraConfigVar); extra_path && !extra_path->empty()) {
        auto extra = read_file(*extra_path);
        if (!extra)
            co_return fail(extra.error()
                               .wrap("reading " + std::string(kTorExtraConfigVar) + " (" + *extra_path + ")")
                               .wrap("building Tor config"));
        // Copied into setup, because the file's bytes go away at the end of this block.
        setup.extra_config.assign(as_text(*extra));
    }

    auto started = co_await start_tor_client(std::move(setup), options,
                                             [] { tor_log("starting bootstrap (timeout 180s)…"); });
    if (started) {
        tor_log("bootstrap OK ✓");
        print_out("Tor bootstrapped ✓\n");
        // TorClient can be moved but not copied, so it is moved out of the result.
        co_return std::move(*started);
    }
    auto& failure = started.error();
    // A busy role keeps its error unchanged, and a refused configuration or failed bootstrap gets
    // a line of context in front. A timeout drops the instance's own error for the fixed advice
    // text.
    switch (failure.stage) {
        case TorStartFailure::Stage::busy:
            co_return fail(std::move(failure.error));
        case TorStartFailure::Stage::configure:
            co_return fail(failure.error.wrap("building Tor config"));
        case TorStartFailure::Stage::timeout:
            co_return fail(bootstrap_timeout_error());
        case TorStartFailure::Stage::bootstrap:
            tor_log("BOOTSTRAP ERROR: " + failure.error.chain());
            co_return fail(failure.error.wrap("bootstrapping Tor (network reachable?)"));
    }
    co_return fail(std::move(failure.error));
}

}  // namespace wendlar
