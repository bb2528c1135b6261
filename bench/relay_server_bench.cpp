// The relay server under load on loopback, beside a frame echo server that
// reads and writes the same frames and does nothing else, in the same run:
// 64 clients each doing deposits of 1 KiB blobs and pulls, many requests per
// connection, at 0 bits of proof of work. Then one client's deposit latency
// with 1,000 and with 50,000 blobs stored, and the relay's resident memory
// per stored blob. Each relay keeps its files on the build's disk, and again
// under /dev/shm where a sync costs next to nothing, which shows the
// server's own cost apart from the disk's.
//
// Usage: relay_server_bench               (the benchmark; other arguments ignored)
//        relay_server_bench --echo ADDR   (the echo server, run by the benchmark)
//        relay_server_bench --load PORT   (one load run against a running server)
//        relay_server_bench --fill PORT N (deposits until a running relay holds N more blobs)
//        relay_server_bench --latency PORT (one client's deposit latency there)
//        relay_server_bench --fold DIR   (request latency beside folds, files in DIR)
//        relay_server_bench --relay-child DIR PORT FOLD_SECS (a relay folding that often)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/asio_stream.hpp"
#include "net/frame.hpp"
#include "net/relay_wire.hpp"
#include "relay_server/relay_files.hpp"
#include "relay_server/relay_listen.hpp"
#include "relay_server/relay_persistence.hpp"
#include "relay_server/relay_server.hpp"
#include "relay_server/relay_snapshot.hpp"
#include "settings/settings.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/relay.hpp"

extern char** environ;

using namespace wendlar;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kClients = 64;
constexpr int kPairsPerClient = 400;   // deposit + pull, per connection
constexpr auto kLoadLimit = 4s;        // per load run, whatever the count
constexpr std::size_t kBlobSize = 1024;
constexpr std::uint64_t kSmallFill = 1'000;
constexpr std::uint64_t kLargeFill = 50'000;
constexpr int kLatencySamples = 300;

// --- The echo server ------------------------------------------------------------

Task<void> echo_connection(ByteStreamPtr stream) {
    for (;;) {
        auto frame = co_await read_frame(*stream);
        if (!frame) break;
        if (!co_await write_frame(*stream, frame->kind, frame->payload)) break;
    }
}

Task<Result<void>> echo_server(std::string address) {
    auto listener = co_await listen_tcp(address);
    if (!listener) co_return fail(std::move(listener.error()));
    auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
        auto [ec, socket] = co_await listener->async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) continue;
        socket.set_option(boost::asio::ip::tcp::no_delay(true));
        boost::asio::co_spawn(executor, echo_connection(wrap_socket(std::move(socket))), boost::asio::detached);
    }
}

// --- Children -------------------------------------------------------------------

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

struct Child {
    pid_t pid = -1;
    std::uint16_t port = 0;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

std::unique_ptr<Child> spawn(std::vector<std::string> args, const std::map<std::string, std::string>& env,
                             std::uint16_t port, const std::string& cwd) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string s(*e);
        if (!env.contains(s.substr(0, s.find('=')))) env_strings.push_back(s);
    }
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    auto child = std::make_unique<Child>();
    child->port = port;
    const pid_t parent = ::getpid();
    child->pid = ::fork();
    if (child->pid == 0) {
        // A benchmark that stops early (std::exit skips the destructors)
        // takes its servers with it, instead of leaving them running with
        // its output still open.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);  // the per-request lines
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // Up once it accepts a connection.
    for (int i = 0; i < 500; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (up) return child;
        std::this_thread::sleep_for(10ms);
    }
    std::fprintf(stderr, "%s did not come up\n", args[0].c_str());
    std::exit(1);
}

std::unique_ptr<Child> start_relay(const std::string& dir) {
    fs::create_directories(dir);
    const std::uint16_t port = free_port();
    return spawn({WENDLAR_CLIENT_BIN, "relay", "127.0.0.1:" + std::to_string(port)},
                 {{"WENDLAR_RELAY_POW", "0"},
                  {"WENDLAR_RELAY_DATA", dir + "/relay-store.bin"},
                  {"WENDLAR_RELAY_MAX_TOTAL", "1000000"},
                  {"WENDLAR_DATA_DIR", dir + "/data"}},
                 port, dir);
}

std::unique_ptr<Child> start_echo(const std::string& dir) {
    const std::uint16_t port = free_port();
    return spawn({self_path(), "--echo", "127.0.0.1:" + std::to_string(port)}, {}, port, dir);
}

std::uint64_t resident_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// --- Clients --------------------------------------------------------------------

class Connection {
public:
    explicit Connection(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::perror("connect");
            std::exit(1);
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Connection() { ::close(fd_); }

    // One request and its reply; returns the reply's kind (0 when broken).
    std::uint8_t exchange(const Bytes& frame) {
        if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return 0;
        std::uint8_t head[6];
        if (!recv_exact(head, 6)) return 0;
        const std::size_t len = load_u32_be(head + 2);
        reply_.resize(len);
        if (len != 0 && !recv_exact(reply_.data(), len)) return 0;
        return head[1];
    }

private:
    bool recv_exact(std::uint8_t* out, std::size_t n) {
        for (std::size_t done = 0; done < n;) {
            ssize_t r = ::recv(fd_, out + done, n - done, 0);
            if (r <= 0) return false;
            done += static_cast<std::size_t>(r);
        }
        return true;
    }
    int fd_;
    Bytes reply_;
};

Bytes request_frame(std::uint8_t op, std::uint8_t kind, const RelayToken& token, ByteView body) {
    auto request = build_relay_request(op, std::nullopt, token, relay_unix_now(), body, 0);
    ByteWriter w(RELAY_HEADER_LEN + body.size());
    write_relay_header(w, *request);
    w.bytes(body);
    return *encode_frame(kind, w.view());
}

Bytes deposit_frame(const RelayToken& token, ByteView blob) {
    return request_frame(kRelayOpDeposit, kind_byte(RelayFrameKind::Deposit), token, blob);
}
Bytes pull_frame(const RelayToken& token) {
    return request_frame(kRelayOpPull, kind_byte(RelayFrameKind::Pull), token, {});
}

struct Load {
    double requests_per_sec = 0;
    double p50_us = 0, p99_us = 0;
    std::size_t requests = 0, failures = 0;
};

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// kClients connections, each doing deposit + pull of its own token.
Load run_pairs(std::uint16_t port) {
    std::vector<std::vector<double>> lat(kClients);
    std::atomic<std::size_t> failures{0};
    const Bytes blob(kBlobSize, 0x42);
    const auto t0 = Clock::now();
    const auto end = t0 + kLoadLimit;
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            Connection conn(port);
            const RelayToken token = random_array<32>();
            auto& mine = lat[static_cast<std::size_t>(c)];
            mine.reserve(2 * kPairsPerClient);
            for (int i = 0; i < kPairsPerClient && Clock::now() < end; ++i) {
                for (int step = 0; step < 2; ++step) {
                    const Bytes f = step == 0 ? deposit_frame(token, blob) : pull_frame(token);
                    const auto s = Clock::now();
                    const std::uint8_t kind = conn.exchange(f);
                    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
                    if (kind == 0 || kind == kind_byte(RelayFrameKind::Rejection)) ++failures;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    Load out;
    out.requests = all.size();
    out.failures = failures;
    out.requests_per_sec = static_cast<double>(all.size()) / secs;
    out.p50_us = percentile(all, 0.50);
    out.p99_us = percentile(all, 0.99);
    return out;
}

// Deposits from kClients connections until the relay holds `target` blobs
// (no token gets more than 500).
void fill_to(std::uint16_t port, std::uint64_t& held, std::uint64_t target) {
    if (held >= target) return;
    const std::uint64_t per = (target - held + kClients - 1) / kClients;
    const Bytes blob(kBlobSize, 0x17);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&] {
            Connection conn(port);
            RelayToken token = random_array<32>();
            for (std::uint64_t i = 0; i < per; ++i) {
                if (i % 500 == 0) token = random_array<32>();
                conn.exchange(deposit_frame(token, blob));
            }
        });
    }
    for (auto& t : threads) t.join();
    held += per * kClients;
}

// One client's deposits one after the other.
void deposit_latency(Connection& conn, int count, std::vector<double>& into) {
    const Bytes blob(kBlobSize, 0x33);
    const RelayToken token = random_array<32>();
    for (int i = 0; i < count; ++i) {
        const Bytes f = deposit_frame(token, blob);
        const auto s = Clock::now();
        conn.exchange(f);
        into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
    }
}

RelayStoreSettings bench_settings() {
    RelayStoreSettings settings;
    settings.time_window_secs = 300;
    settings.ttl_secs = 1'209'600;
    settings.max_blob_bytes = 65'536;
    settings.max_blobs_per_token = 1'000;
    settings.max_blobs_total = 1'000'000;
    return settings;
}

// `count` blobs of kBlobSize bytes, 500 to a token, as a relay that has
// held them for a while would have them: no recent requests remembered.
void restore_fill(RelayStore& store, std::uint64_t count) {
    const Bytes blob(kBlobSize, 0x21);
    RelayToken token{};
    for (std::uint64_t i = 0; i < count; ++i) {
        if (i % 500 == 0) token = random_array<32>();
        restore_blob(store, token, relay_unix_now(), blob);
    }
}

// A data file holding `count` blobs, for a relay to start from.
std::string snapshot_of(const std::string& dir, std::uint64_t count) {
    fs::create_directories(dir);
    RelayStore store(bench_settings());
    restore_fill(store, count);
    const std::string path = dir + "/relay-store.bin";
    auto fd = relayfile::create_for_writing(path);
    if (!fd || !write_relay_snapshot(fd->get(), store, std::nullopt)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    return dir;
}

// The relay's own work for one deposit, in this process without the
// network: the request check and the store under the lock, the journal
// record, its write; at two fills of one store, in alternating blocks.
void deposit_work(const std::string& dir) {
    fs::create_directories(dir);
    const Bytes blob(kBlobSize, 0x5c);
    constexpr std::size_t kBlock = 2'000;
    // One store per fill, measured in alternating blocks.
    struct Fill {
        StoreLock lock;
        RelayStore store{bench_settings()};
        std::unique_ptr<RelayPersistence> persistence;
        double best_ns = 0;
    };
    Fill fills[2];
    const std::uint64_t counts[2] = {kSmallFill, kLargeFill};
    const std::uint64_t now = relay_unix_now();
    for (int f = 0; f < 2; ++f) {
        restore_fill(fills[f].store, counts[f]);
        fills[f].persistence = std::make_unique<RelayPersistence>(dir + "/store" + std::to_string(f));
        if (!fills[f].persistence->begin(fills[f].store, now)) return;
    }
    for (int block = 0; block < 6; ++block) {
        for (Fill& fill : fills) {
            std::vector<std::pair<RelayRequest, RelayToken>> batch;
            const RelayToken token = random_array<32>();
            for (std::size_t i = 0; i < kBlock; ++i)
                batch.emplace_back(*build_relay_request(kRelayOpDeposit, std::nullopt, token, now, blob, 0), token);
            const auto t0 = Clock::now();
            for (const auto& [request, t] : batch) {
                const auto record = prepare_deposit_record(t, now, blob);
                {
                    std::lock_guard g(fill.lock);
                    if (deposit_blob(fill.store, request, blob, now) && fill.persistence->record_deposit(record) != 0)
                        fill.persistence->deposit_settled();
                }
                fill.persistence->flush();
            }
            const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kBlock;
            fill.best_ns = fill.best_ns == 0 ? ns : std::min(fill.best_ns, ns);
        }
    }
    std::printf("  relay work per deposit, no network:    %6.1f us at %llu blobs, %6.1f us at %llu blobs (ratio %.2f)\n",
                fills[0].best_ns / 1000, static_cast<unsigned long long>(kSmallFill), fills[1].best_ns / 1000,
                static_cast<unsigned long long>(kLargeFill), fills[1].best_ns / fills[0].best_ns);
}

// --- Requests during folds -------------------------------------------------

// A relay hosted by this program, so that it can fold back to back: the
// relay of the `relay` command with the fold interval set to `fold_secs`.
int relay_child(const std::string& dir, const std::string& port, const std::string& fold_secs) {
    RelayServerConfig config;
    config.snapshot_path = dir + "/relay-store.bin";
    config.bind_addr = "127.0.0.1:" + port;
    config.pow_bits = 0;
    config.max_blobs_total = 1'000'000;
    config.fold_interval = std::chrono::seconds(std::stoll(fold_secs));
    auto r = run_to_completion<void>([&config]() { return run_relay_server(std::move(config)); });
    if (!r) std::fprintf(stderr, "relay child: %s\n", r.error().chain().c_str());
    return 1;
}

std::string fmt_folds(const std::vector<int>& folds) {
    std::string out = "  folds per round:";
    for (int n : folds) out += " " + std::to_string(n);
    return out;
}

std::unique_ptr<Child> start_folding_relay(const std::string& dir, int fold_secs) {
    const std::uint16_t port = free_port();
    return spawn({self_path(), "--relay-child", dir, std::to_string(port), std::to_string(fold_secs)}, {}, port, dir);
}

// A data file of `count` blobs of 64,000 bytes, 500 to a token.
void large_snapshot(const std::string& dir, std::uint64_t count) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    RelayStore store(bench_settings());
    const Bytes big(64'000, 0x44);
    RelayToken token{};
    for (std::uint64_t i = 0; i < count; ++i) {
        if (i % 500 == 0) token = random_array<32>();
        restore_blob(store, token, relay_unix_now(), big);
    }
    // On disk before the relay starts: the write-back of a file this large
    // would otherwise share the disk with the requests measured.
    auto fd = relayfile::create_for_writing(dir + "/relay-store.bin");
    if (!fd || !write_relay_snapshot(fd->get(), store, std::nullopt) || !relayfile::sync_data(fd->get())) {
        std::fprintf(stderr, "cannot write the fold store in %s\n", dir.c_str());
        std::exit(1);
    }
}

// Paced requests of one client: deposits of 1 KiB with a pull after every
// tenth, one every kPace, in rounds of kFoldRound. Each round's worst is
// kept, and how many folds replaced the snapshot file meanwhile.
constexpr auto kPace = 400us;
constexpr auto kFoldRound = 3s;
constexpr int kFoldRounds = 4;
struct Rounds {
    std::vector<double> latencies_us;
    std::vector<double> worst_us;  // per round
    std::vector<int> folds;        // per round
};

Rounds paced_rounds(std::uint16_t port, const std::string& dir) {
    Rounds out;
    Connection conn(port);
    const Bytes blob(kBlobSize, 0x6d);
    RelayToken token = random_array<32>();
    // The start-up rewrite of the store is over once a request is answered.
    for (int i = 0; i < 20; ++i) conn.exchange(deposit_frame(token, blob));
    conn.exchange(pull_frame(token));
    const std::string snapshot = dir + "/relay-store.bin";
    auto inode = [&] {
        struct stat st {};
        return ::stat(snapshot.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    std::atomic<int> folds{0};
    std::atomic<bool> done{false};
    std::thread watch([&] {
        for (ino_t seen = inode(); !done; std::this_thread::sleep_for(2ms))
            if (const ino_t now = inode(); now != seen) seen = now, ++folds;
    });
    std::uint64_t sent = 0;
    for (int round = 0; round < kFoldRounds; ++round) {
        const int folds_before = folds;
        double worst = 0;
        const auto end = Clock::now() + kFoldRound;
        for (auto next = Clock::now(); next < end; next += kPace) {
            std::this_thread::sleep_until(next);
            const Bytes f = ++sent % 11 == 0 ? pull_frame(token) : deposit_frame(token, blob);
            const auto t0 = Clock::now();
            const std::uint8_t kind = conn.exchange(f);
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            if (kind == 0 || kind == kind_byte(RelayFrameKind::Rejection)) {
                std::fprintf(stderr, "a request of the fold benchmark failed\n");
                std::exit(1);
            }
            out.latencies_us.push_back(us);
            worst = std::max(worst, us);
        }
        out.worst_us.push_back(worst);
        out.folds.push_back(folds - folds_before);
    }
    done = true;
    watch.join();
    return out;
}

// Request latency as a client sees it while the relay folds a large store
// into a new snapshot: a relay restored from kFoldBlobs blobs of 64 KiB
// with no fold due (quiet), and one folding back to back, beside the frame
// echo server (the machine's own floor). Of each, the median of all requests
// and the lowest of the rounds' worst are shown: a stall that the folds
// cause shows in every round, while the machine's own hiccups (the echo
// server has them too) rarely hit every round.
constexpr std::uint64_t kFoldBlobs = 5'000;
void fold_latency(const std::string& dir) {
    struct Line {
        const char* name;
        Rounds r;
    };
    std::vector<Line> lines;
    {
        fs::create_directories(dir);
        auto echo = start_echo(dir);
        lines.push_back({"frame echo (floor)", paced_rounds(echo->port, dir)});
    }
    for (const bool folding : {false, true}) {
        large_snapshot(dir, kFoldBlobs);
        auto relay = start_folding_relay(dir, folding ? 0 : 3600);
        lines.push_back({folding ? "relay, folding" : "relay, no fold", paced_rounds(relay->port, dir)});
    }
    fs::remove_all(dir);
    std::printf("  one client's requests, one per %lld us, store of %llu x 64 KiB, %d rounds of %lld s:\n",
                static_cast<long long>(kPace.count()), static_cast<unsigned long long>(kFoldBlobs), kFoldRounds,
                static_cast<long long>(kFoldRound.count()));
    const auto lowest_worst = [](const Rounds& r) { return *std::min_element(r.worst_us.begin(), r.worst_us.end()); };
    for (auto& [name, r] : lines) {
        std::vector<double> all = r.latencies_us;
        std::printf("  %-20s p50 %7.1f us   p99.9 %8.1f us   worst %8.1f us (of rounds: %s)%s\n", name,
                    percentile(all, 0.5), percentile(all, 0.999), lowest_worst(r),
                    [&] {
                        std::string w;
                        for (double x : r.worst_us) w += (w.empty() ? "" : " ") + std::to_string(static_cast<long long>(x));
                        return w;
                    }().c_str(),
                    std::string(name).starts_with("relay, folding") ? fmt_folds(r.folds).c_str() : "");
    }
    const double quiet_p50 = percentile(lines[1].r.latencies_us, 0.5);
    const double fold_worst = lowest_worst(lines[2].r);
    // The same ratio for the echo server, which does nothing but answer, and
    // for the relay with no fold: no fold can do better than the machine and
    // its disk let the relay do without one.
    std::printf("  worst / p50 of the frame echo (the machine's floor) %.1f\n",
                lowest_worst(lines[0].r) / percentile(lines[0].r.latencies_us, 0.5));
    std::printf("  worst / p50 of the relay without folds (its own floor) %.1f\n",
                lowest_worst(lines[1].r) / quiet_p50);
    const bool every_round_folded =
        std::all_of(lines[2].r.folds.begin(), lines[2].r.folds.end(), [](int n) { return n > 0; });
    const double ratio = fold_worst / quiet_p50;
    std::printf("  worst while folding / p50 without %.1f  (goal <= 20: %s)%s\n", ratio, ratio <= 20 ? "met" : "MISSED",
                every_round_folded ? "" : "  (A ROUND SAW NO FOLD)");
}

void print_load(const char* name, const Load& l) {
    std::printf("  %-22s %9.0f req/s   p50 %8.1f us   p99 %8.1f us   (%zu requests%s)\n", name, l.requests_per_sec,
                l.p50_us, l.p99_us, l.requests, l.failures ? ", SOME FAILED" : "");
}

void run_on(const std::string& label, const std::string& dir, double throughput_goal) {
    std::printf("relay files on %s (%s)\n", label.c_str(), dir.c_str());
    std::fflush(stdout);
    fs::create_directories(dir);

    // Throughput: the echo ceiling and the relay, alternately, best of three,
    // after a load that is not counted: the first load after a quiet spell
    // gets more of a virtual machine's processors than the ones after it.
    {
        auto echo = start_echo(dir);
        (void)run_pairs(echo->port);
    }
    Load best_echo, best_relay;
    for (int round = 0; round < 3; ++round) {
        {
            auto echo = start_echo(dir);
            Load l = run_pairs(echo->port);
            if (l.requests_per_sec > best_echo.requests_per_sec) best_echo = l;
        }
        {
            auto relay = start_relay(dir + "/load" + std::to_string(round));
            Load l = run_pairs(relay->port);
            if (l.requests_per_sec > best_relay.requests_per_sec) best_relay = l;
        }
    }
    print_load("frame echo (ceiling)", best_echo);
    print_load("relay", best_relay);
    const double ratio = best_relay.requests_per_sec / best_echo.requests_per_sec;
    std::printf("  relay / echo throughput %.2f  (goal >= %.2f: %s)\n", ratio, throughput_goal,
                ratio >= throughput_goal ? "met" : "MISSED");
    fold_latency(dir + "/fold");

    // Deposit latency: one relay started from a data file of 1,000 blobs and
    // one from a file of 50,000, measured in alternating blocks.
    {
        auto small = start_relay(snapshot_of(dir + "/small", kSmallFill));
        auto large = start_relay(snapshot_of(dir + "/large", kLargeFill));
        std::vector<double> lat_small, lat_large;
        Connection to_small(small->port), to_large(large->port);
        for (int block = 0; block < 6; ++block) {
            deposit_latency(to_small, kLatencySamples / 6, lat_small);
            deposit_latency(to_large, kLatencySamples / 6, lat_large);
        }
        const double small_p50 = percentile(lat_small, 0.5), large_p50 = percentile(lat_large, 0.5);
        std::printf("  deposit latency, %6llu blobs stored: p50 %8.1f us   p99 %8.1f us\n",
                    static_cast<unsigned long long>(kSmallFill), small_p50, percentile(lat_small, 0.99));
        std::printf("  deposit latency, %6llu blobs stored: p50 %8.1f us   p99 %8.1f us\n",
                    static_cast<unsigned long long>(kLargeFill), large_p50, percentile(lat_large, 0.99));
        const double grow = large_p50 / small_p50;
        std::printf("  p50 ratio %.2f  (goal <= 1.50: %s)\n", grow, grow <= 1.5 ? "met" : "MISSED");
    }

    // Memory: a relay filled by deposits over the network (so the memory
    // of the recent requests is counted too).
    auto filled = start_relay(dir + "/filled");
    std::uint64_t held = 0;
    const std::uint64_t rss_empty = resident_bytes(filled->pid);
    fill_to(filled->port, held, kLargeFill);
    const std::uint64_t rss_full = resident_bytes(filled->pid);
    deposit_work(dir + "/work");
    const double per_blob = static_cast<double>(rss_full - rss_empty) / static_cast<double>(held);
    const double goal = 1.2 * kBlobSize + 128;
    std::printf("  resident memory per stored %zu-byte blob: %.0f B  (goal <= %.0f B: %s)\n", kBlobSize, per_blob,
                goal, per_blob <= goal ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--echo") {
        auto r = run_to_completion<void>([address = std::string(argv[2])]() { return echo_server(address); });
        if (!r) std::fprintf(stderr, "echo server: %s\n", r.error().chain().c_str());
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (argc >= 3 && std::string(argv[1]) == "--load") {  // the load alone, against a running relay
        print_load("load", run_pairs(static_cast<std::uint16_t>(std::stoi(argv[2]))));
        return 0;
    }
    if (argc >= 4 && std::string(argv[1]) == "--fill") {
        std::uint64_t held = 0;
        fill_to(static_cast<std::uint16_t>(std::stoi(argv[2])), held, std::stoull(argv[3]));
        return 0;
    }
    if (argc >= 5 && std::string(argv[1]) == "--relay-child") return relay_child(argv[2], argv[3], argv[4]);
    if (argc >= 3 && std::string(argv[1]) == "--fold") {
        fold_latency(argv[2]);
        return 0;
    }
    if (argc >= 3 && std::string(argv[1]) == "--latency") {
        Connection c(static_cast<std::uint16_t>(std::stoi(argv[2])));
        std::vector<double> lat;
        deposit_latency(c, kLatencySamples, lat);
        std::printf("p50 %.1f us\n", percentile(lat, 0.5));
        return 0;
    }
    const fs::path build_dir = fs::path(self_path()).parent_path();
    const std::string disk = (build_dir / ("relay-bench-" + std::to_string(::getpid()))).string();
    // On disk every deposit waits for its sync (shared by concurrent ones).
    run_on("the build's disk", disk, 0.5);
    std::error_code ec;
    if (fs::is_directory("/dev/shm")) {
        const std::string shm = "/dev/shm/wendlar-relay-bench-" + std::to_string(::getpid());
        run_on("tmpfs", shm, 0.7);
        fs::remove_all(shm, ec);
    }
    fs::remove_all(disk, ec);
    return 0;
}
