// Reaching a peer over an onion service of a private Tor network on
// 127.0.0.1 (started and stopped here): the time from starting
// `wendlar-client tor-connect ADDRESS hello` to the listener (`tor-listen`)
// printing "peer> hello", beside a bare tor started afresh that takes a SOCKS
// connection to an echo onion service of a bare tor and carries one line
// there and back, in alternating rounds of the same run. Both clients keep
// their tor state between rounds, as a user's would.
#include <boost/asio/thread_pool.hpp>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "compare.hpp"
#include "support/live_process.hpp"
#include "support/process.hpp"
#include "testsupport/loopback_server.hpp"

using namespace wendlar::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 5;
constexpr auto kNetworkLimit = std::chrono::seconds(180);
constexpr auto kReachLimit = std::chrono::seconds(90);
constexpr std::string_view kLine = "hello\n";

std::string file_text(const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string tor_program() {
    for (const char* p : {"/usr/bin/tor", "/usr/sbin/tor", "/usr/local/bin/tor", "/usr/local/sbin/tor"})
        if (::access(p, X_OK) == 0) return p;
    throw std::runtime_error("tor not found");
}

// The private network, stopped when this goes.
class Network {
public:
    explicit Network(std::string dir) : dir_(std::move(dir)) {
        RunOptions o;
        o.args = {"start", dir_};
        o.timeout = kNetworkLimit;
        auto r = run_process(TORNET_SCRIPT, o);
        started_ = true;
        if (r.status != 0) throw std::runtime_error("the private network did not start: " + r.out + r.err);
    }
    ~Network() {
        if (!started_) return;
        RunOptions o;
        o.args = {"stop", dir_};
        run_process(TORNET_SCRIPT, o);
    }
    std::string client_torrc() const { return dir_ + "/client.torrc"; }

private:
    std::string dir_;
    bool started_ = false;
};

// Echoes what a connection sends until it ends.
wendlar::Task<void> echo(std::shared_ptr<wendlar::ByteStream> stream) {
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
        auto n = co_await stream->read_some(buffer);
        if (!n || *n == 0) break;
        const wendlar::ByteView got(buffer.data(), *n);
        if (!co_await stream->write_all(got)) break;
    }
    stream->close();
}

// Echoes every connection it accepts on a loopback port; the connections
// still open when it goes (a client killed mid-way) are closed.
class EchoServer {
public:
    EchoServer()
        : server_(wendlar::test::LoopbackServer::start_on(
              pool_.get_executor(), [](std::shared_ptr<wendlar::ByteStream> stream) { return echo(stream); })) {}
    ~EchoServer() { server_.stop_on(pool_.get_executor()); }
    int port() const { return server_.port(); }

private:
    boost::asio::thread_pool pool_{1};
    wendlar::test::LoopbackServer server_;
};

void make_private_dir(const std::string& path) {
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), 0700);
}

LiveProcess start_tor(const std::string& torrc, const std::string& empty) {
    RunOptions o;
    o.args = {"-f", torrc, "--defaults-torrc", empty};
    return LiveProcess(tor_program(), o);
}

// One SOCKS5 connection through the unix socket `socks` to `onion`:9999
// that carries kLine there and back. False when any step fails (tor not up
// yet, descriptor not found yet, ...).
bool socks_echo(const std::string& socks, const std::string& onion) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socks.c_str(), sizeof a.sun_path - 1);
    auto send_all = [fd](std::string_view b) {
        return ::write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
    };
    auto recv_all = [fd](char* out, std::size_t n) {
        for (std::size_t got = 0; got < n;) {
            ssize_t r = ::read(fd, out + got, n - got);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    };
    std::string request = std::string("\x05\x01\x00\x05\x01\x00\x03", 7) + static_cast<char>(onion.size()) + onion +
                          std::string("\x27\x0f", 2);  // port 9999
    // The reply: version, status, 0, address type, then the bound address
    // (IPv4 or IPv6, zeros here) and port.
    std::array<char, 22> reply{};
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && send_all(request) &&
              recv_all(reply.data(), 2) && reply[1] == 0 && recv_all(reply.data(), 4) && reply[1] == 0 &&
              (reply[3] == 1 || reply[3] == 4) && recv_all(reply.data(), reply[3] == 1 ? 6 : 18);
    std::string back(kLine.size(), '\0');
    ok = ok && send_all(kLine) && recv_all(back.data(), back.size()) && back == kLine;
    ::close(fd);
    return ok;
}

// The floor's client: a bare tor started for one round, keeping its state
// directory from round to round.
struct BareClient {
    std::string dir, torrc, empty, onion;

    // Starts tor, hands it the SOCKS request as soon as its socket is
    // there, and returns once the line came back.
    bool round() const {
        LiveProcess tor = start_tor(torrc, empty);
        const auto until = Clock::now() + kReachLimit;
        const std::string socks = dir + "/socks";
        while (::access(socks.c_str(), F_OK) != 0) {
            if (Clock::now() > until || tor.wait_exit(std::chrono::milliseconds(0)) >= 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        bool ok = false;
        while (!ok && Clock::now() < until) ok = socks_echo(socks, onion);
        return ok;
    }
};

struct Profiles {
    RunOptions listener, connector;
};

Profiles wendlar_profiles(const TempDir& root, const Network& net) {
    Profiles p;
    for (auto* o : {&p.listener, &p.connector}) {
        o->env = isolated_env(root);
        o->env["WENDLAR_TOR_EXTRA_CONFIG"] = net.client_torrc();
        o->env["WENDLAR_LOG"] = "off";
        o->cwd = root.path();
    }
    p.listener.env["WENDLAR_PROFILE"] = "alice";
    p.listener.args = {"tor-listen"};
    p.connector.env["WENDLAR_PROFILE"] = "bob";
    return p;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string box_address(const std::string& out) {
    const std::string head = "your onion address (give this to your peer out-of-band) ─┐\n    ";
    const auto at = out.find(head);
    if (at == std::string::npos) return "";
    return out.substr(at + head.size(), out.find('\n', at + head.size()) - at - head.size());
}

}  // namespace

int main() {
    TempDir root;
    Network net(root / "net");
    EchoServer echo;
    const std::string empty = root / "empty";
    write_text(empty, "");
    const std::string client_options = file_text(net.client_torrc());

    // The subject's listener.
    Profiles profiles = wendlar_profiles(root, net);
    LiveProcess listener = start_client(profiles.listener);
    if (!listener.wait_out("✓ READY", 1, kReachLimit)) {
        std::fprintf(stderr, "tor-listen did not come up:\n%s%s", listener.out().c_str(), listener.err().c_str());
        return 1;
    }
    const std::string address = box_address(listener.out());
    profiles.connector.args = {"tor-connect", address, std::string(kLine.substr(0, kLine.size() - 1))};

    // The floor's echo service on a bare tor.
    const std::string service = root / "service";
    make_private_dir(service + "/data");
    make_private_dir(service + "/hs");
    write_text(service + "/torrc", client_options + "DataDirectory " + service + "/data\nSocksPort 0\n" +
                                       "Log notice file " + service + "/notice.log\n" + "HiddenServiceDir " + service +
                                       "/hs\nHiddenServicePort 9999 127.0.0.1:" + std::to_string(echo.port()) + "\n");
    LiveProcess service_tor = start_tor(service + "/torrc", empty);
    const auto until = Clock::now() + kReachLimit;
    while (file_text(service + "/hs/hostname").empty() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    BareClient bare;
    bare.dir = root / "bare";
    make_private_dir(bare.dir);
    bare.torrc = bare.dir + "/torrc";
    bare.empty = empty;
    bare.onion = file_text(service + "/hs/hostname");
    while (!bare.onion.empty() && bare.onion.back() == '\n') bare.onion.pop_back();
    write_text(bare.torrc, client_options + "DataDirectory " + bare.dir + "/data\nClientOnly 1\nSocksPort unix:" +
                               bare.dir + "/socks\nLog notice file " + bare.dir + "/notice.log\n");
    make_private_dir(bare.dir + "/data");

    int chats = 0;
    bool failed = false;
    std::vector<double> subject_s, floor_s;  // every round after the first
    auto subject = [&] {
        const auto t0 = Clock::now();
        LiveProcess connector = start_client(profiles.connector);
        // (The replayed history shows the same text after "[history] ".)
        if (!listener.wait_out("\npeer> hello\n", ++chats, kReachLimit)) {
            std::fprintf(stderr, "tor-connect did not get through:\n%s%s", connector.out().c_str(),
                         connector.err().c_str());
            failed = true;
        }
        if (chats > 1) subject_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        connector.close_stdin();
        connector.wait_exit(std::chrono::seconds(20));
        listener.wait_out("[peer disconnected]", chats, std::chrono::seconds(20));
    };
    int floors = 0;
    auto floor = [&] {
        const auto t0 = Clock::now();
        if (!bare.round()) {
            std::fprintf(stderr, "the bare tor did not get through (see %s/notice.log)\n", bare.dir.c_str());
            failed = true;
        }
        if (++floors > 1) floor_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    };
    const auto c = wendlar::bench::compare(subject, floor, 1, kRounds);
    if (failed) {
        std::fprintf(stderr, "the listener:\n%s%s", listener.out().c_str(), listener.err().c_str());
        return 1;
    }
    // Within 10 % of the floor or 0.5 s of it, whichever is larger.
    const double allowed_ns = std::max(0.10 * c.floor_ns, 0.5e9);
    const double goal = (c.floor_ns + allowed_ns) / c.floor_ns;
    wendlar::bench::report("tor-connect to the first chat line (fastest of " + std::to_string(kRounds) + ")", c, goal);
    std::printf("  fastest: %.3f s beside %.3f s with a bare tor (%+.3f s)\n", c.subject_ns / 1e9, c.floor_ns / 1e9,
                (c.subject_ns - c.floor_ns) / 1e9);
    const double ms = median(subject_s), mf = median(floor_s);
    std::printf("  median:  %.3f s beside %.3f s with a bare tor (%+.3f s; goal <= %+.3f s: %s)\n", ms, mf, ms - mf,
                std::max(0.10 * mf, 0.5), ms - mf <= std::max(0.10 * mf, 0.5) ? "met" : "MISSED");
    return 0;
}
