// The relay's store on SQLite under load, beside the engine's own ceiling:
// a bare loop in this process that commits the same rows straight to the
// same database form, in batches of the size the relay's writer committed
// in the run just before (group commit). On the build's disk and again
// under /dev/shm. Also: the deposit latency's tail with and
// without checkpoints, a start on 50,000 stored blobs against a bare read
// of their rows, one client's deposit latency with 1,000 and with 50,000
// blobs stored, the relay's resident memory per stored blob, and (for
// information only) the relay beside a frame echo server.
//
// Usage: relay_server_bench               (the benchmark; other arguments ignored)
//        relay_server_bench --echo ADDR   (the echo server, run by the benchmark)
//        relay_server_bench --load PORT   (one load run against a running server)
//        relay_server_bench --fill PORT N (deposits until a running relay holds N more blobs)
//        relay_server_bench --latency PORT (one client's deposit latency there)
//        relay_server_bench --start DIR   (the start on 50,000 blobs, files in DIR)
//        relay_server_bench --bare DIR N  (the bare SQLite loop alone, batches of N, files in DIR)
//        relay_server_bench --relay-child DIR PORT PAGES (a relay that checkpoints its log at PAGES)
#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/asio_stream.hpp"
#include "net/frame.hpp"
#include "net/listener.hpp"
#include "net/relay_wire.hpp"
#include "relay_server/relay_db.hpp"
#include "relay_server/relay_open.hpp"
#include "relay_server/relay_server.hpp"
#include "relay_server/relay_writer.hpp"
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
constexpr int kPairsPerClient = 400;  // deposit + pull, per connection
constexpr auto kLoadLimit = 4s;       // per load run, whatever the count
constexpr std::size_t kBlobSize = 1024;
constexpr std::uint64_t kSmallFill = 1'000;
constexpr std::uint64_t kLargeFill = 50'000;
constexpr int kLatencySamples = 300;
// A log that is never checkpointed, for the latency without checkpoints.
constexpr std::uint64_t kNoCheckpoints = std::numeric_limits<std::uint32_t>::max();

// --- The echo server ------------------------------------------------------------

Task<void> echo_connection(ByteStreamPtr stream) {
    for (;;) {
        auto frame = co_await read_frame(*stream);
        if (!frame) break;
        if (!co_await write_frame(*stream, frame->kind, frame->payload)) break;
    }
}

Task<Result<void>> echo_server(std::string address) {
    auto listener = co_await listen_on(address);
    if (!listener) co_return fail(std::move(listener.error().error));
    // The connections are left detached: the child runs until it is killed.
    AcceptHandlers handlers;
    handlers.on_connection = [](boost::asio::ip::tcp::socket socket) -> Task<void> {
        boost::system::error_code ignored;
        socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                              echo_connection(wrap_socket(std::move(socket))), boost::asio::detached);
    };
    co_await accept_loop(*listener, std::move(handlers));
    co_return Result<void>{};
}

// --- Children -------------------------------------------------------------------

// In a child's working directory: its standard error, and (a relay's) what
// its writer has committed so far, "<batches> <changes>".
constexpr const char* kChildErr = "stderr";
constexpr const char* kWriterTotals = "writer-totals";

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
        // The relay's notes, shown only when it does not come up.
        const int err = ::open(kChildErr, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (err >= 0) ::dup2(err, 2);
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
    std::ifstream err(cwd + "/" + kChildErr);
    std::fprintf(stderr, "%s %s did not come up:\n%s\n", args[0].c_str(), args[1].c_str(),
                 std::string(std::istreambuf_iterator<char>(err), {}).c_str());
    std::exit(1);
}

// A relay hosted by this program (the relay of the `relay` command) whose
// log is checkpointed at `pages`.
int relay_child(const std::string& dir, const std::string& port, const std::string& pages) {
    RelayServerConfig config;
    config.data_path = dir + "/relay-store.bin";
    config.bind_addr = "127.0.0.1:" + port;
    config.pow_bits = 0;
    config.max_blobs_total = 1'000'000;
    config.checkpoint_pages = std::stoull(pages);
    std::thread([totals = dir + "/" + kWriterTotals] {
        for (;;) {
            const RelayWriterTotals t = RelayWriter::totals();
            {
                std::ofstream out(totals + ".new", std::ios::trunc);
                out << t.batches << ' ' << t.changes << '\n';
            }
            fs::rename(totals + ".new", totals);
            std::this_thread::sleep_for(20ms);
        }
    }).detach();
    auto r = run_to_completion<void>([&config]() { return run_relay_server(std::move(config)); }, kRelayWorkers);
    if (!r) std::fprintf(stderr, "relay child: %s\n", r.error().chain().c_str());
    return 1;
}

std::unique_ptr<Child> start_relay(const std::string& dir, std::uint64_t checkpoint_pages = kRelayCheckpointPages) {
    fs::create_directories(dir);
    const std::uint16_t port = free_port();
    return spawn({self_path(), "--relay-child", dir, std::to_string(port), std::to_string(checkpoint_pages)}, {}, port,
                 dir);
}

// What the relay in `dir` has committed so far.
RelayWriterTotals writer_totals(const std::string& dir) {
    std::this_thread::sleep_for(100ms);  // the child writes them every 20 ms
    std::ifstream in(dir + "/" + kWriterTotals);
    RelayWriterTotals t;
    in >> t.batches >> t.changes;
    return t;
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

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// A new, empty relay database in `dir`, made as the relay makes it.
std::unique_ptr<RelayDb> new_database(const std::string& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    RelayStore store(bench_settings());
    auto opened = open_relay_store(dir + "/relay-store.bin", store);
    if (!opened) die("cannot make a database in " + dir + ": " + opened.error().chain());
    return std::move(opened->db);
}

// A relay database in `dir` holding `count` blobs of kBlobSize bytes, 500
// to a token, as a relay that has held them for a while would have them.
std::string database_of(const std::string& dir, std::uint64_t count) {
    auto db = new_database(dir);
    const Bytes blob(kBlobSize, 0x21);
    RelayToken token{};
    bool ok = db->begin() == SQLITE_OK;
    for (std::uint64_t id = 1; ok && id <= count; ++id) {
        if (id % 500 == 1) token = random_array<32>();
        ok = db->put(id, token, relay_unix_now(), blob) == SQLITE_OK;
        if (ok && id % 5'000 == 0)
            ok = db->commit() == SQLITE_OK && db->checkpoint() == SQLITE_OK && db->begin() == SQLITE_OK;
    }
    if (!ok || db->commit() != SQLITE_OK || db->checkpoint() != SQLITE_OK) die("cannot fill the database in " + dir);
    return dir;
}

// --- The engine's ceiling -----------------------------------------------------

// The same rows as the relay's load (a deposit's row, and later its removal
// by the pull), committed straight to SQLite by one thread in batches of
// `batch` changes, the log checkpointed at the relay's bound: `requests`
// changes (or as many as kLoadLimit allows), per second.
double bare_loop(const std::string& dir, std::size_t batch, std::size_t requests) {
    auto db = new_database(dir);
    const Bytes blob(kBlobSize, 0x42);
    const RelayToken token = random_array<32>();
    std::deque<std::uint64_t> committed;  // rows a later batch removes
    std::vector<std::uint64_t> added;
    std::uint64_t next_id = 1;
    std::size_t done = 0;
    batch = std::max<std::size_t>(batch, 1);
    const auto t0 = Clock::now();
    while (done < requests && Clock::now() - t0 < kLoadLimit) {
        bool ok = db->begin() == SQLITE_OK;
        added.clear();
        for (std::size_t k = 0; ok && k < batch; ++k) {
            // Deposits and pulls in turn, as the relay's clients send them.
            if (k % 2 == 1 && !committed.empty()) {
                ok = db->remove(committed.front()) == SQLITE_OK;
                committed.pop_front();
            } else {
                added.push_back(next_id);
                ok = db->put(next_id++, token, relay_unix_now(), blob) == SQLITE_OK;
            }
        }
        if (!ok || db->commit() != SQLITE_OK) die("the bare loop's commit failed");
        if (db->wal_frames() >= kRelayCheckpointPages && db->checkpoint() != SQLITE_OK)
            die("the bare loop's checkpoint failed");
        committed.insert(committed.end(), added.begin(), added.end());
        done += batch;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return static_cast<double>(done) / secs;
}

// --- Latency ------------------------------------------------------------------

// kClients connections doing deposits and pulls for kLoadLimit: every
// deposit's latency.
std::vector<double> deposit_latencies(std::uint16_t port) {
    std::vector<std::vector<double>> lat(kClients);
    const Bytes blob(kBlobSize, 0x4c);
    const auto end = Clock::now() + kLoadLimit;
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            Connection conn(port);
            const RelayToken token = random_array<32>();
            auto& mine = lat[static_cast<std::size_t>(c)];
            for (int i = 0; Clock::now() < end; ++i) {
                const Bytes f = deposit_frame(token, blob);
                const auto s = Clock::now();
                conn.exchange(f);
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
                if (i % 4 == 3) conn.exchange(pull_frame(token));
            }
        });
    }
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    return all;
}

// The shortest of three runs of `f`, which returns how long it took, in
// seconds.
template <class F>
double best_of_three(F f) {
    double best = 0;
    for (int i = 0; i < 3; ++i) {
        const double secs = std::chrono::duration<double>(f()).count();
        best = i == 0 ? secs : std::min(best, secs);
    }
    return best;
}

void goal_line(const char* what, double ratio, const char* op, double goal) {
    const bool met = std::string_view(op) == ">=" ? ratio >= goal : ratio <= goal;
    std::printf("  %s %.2f  (goal %s %.2f: %s)\n", what, ratio, op, goal, met ? "met" : "MISSED");
}

void print_load(const char* name, const Load& l) {
    std::printf("  %-22s %9.0f req/s   p50 %8.1f us   p99 %8.1f us   (%zu requests%s)\n", name, l.requests_per_sec,
                l.p50_us, l.p99_us, l.requests, l.failures ? ", SOME FAILED" : "");
}

// A start on 50,000 blobs (the store read, checked, and the writer up)
// against a bare read of the same rows; both with the file in the page
// cache, each the best of three.
void start_figures(const std::string& dir) {
    const std::string data = database_of(dir + "/start", kLargeFill) + "/relay-store.bin";
    const double bare = best_of_three([&] {
        sqlite3* db = nullptr;
        sqlite3_stmt* rows = nullptr;
        std::uint64_t n = 0, bytes = 0;
        const auto t0 = Clock::now();
        if (sqlite3_open_v2(data.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db, "SELECT id, token, time, blob, sum FROM blobs ORDER BY id", -1, &rows, nullptr) !=
                SQLITE_OK)
            die("cannot read " + data);
        while (sqlite3_step(rows) == SQLITE_ROW) {
            ++n;
            bytes += static_cast<std::uint64_t>(sqlite3_column_bytes(rows, 1) + sqlite3_column_bytes(rows, 3));
        }
        const auto took = Clock::now() - t0;
        sqlite3_finalize(rows);
        sqlite3_close(db);
        if (n != kLargeFill || bytes == 0) die("the bare read found " + std::to_string(n) + " rows");
        return took;
    });
    // The check a start makes first reads the whole file once more.
    const double check = best_of_three([&] {
        sqlite3* db = nullptr;
        const auto t0 = Clock::now();
        if (sqlite3_open_v2(data.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
            sqlite3_exec(db, "PRAGMA quick_check;", nullptr, nullptr, nullptr) != SQLITE_OK)
            die("cannot check " + data);
        const auto took = Clock::now() - t0;
        sqlite3_close(db);
        return took;
    });
    const double start = best_of_three([&] {
        std::mutex lock;
        RelayStore store(bench_settings());
        const auto t0 = Clock::now();
        auto opened = open_relay_store(data, store);
        if (!opened || store.total_blobs() != kLargeFill) die("the start on " + data + " failed");
        RelayWriter writer(std::move(opened->db), lock, store, {});
        return Clock::now() - t0;
    });
    fs::remove_all(dir + "/start");
    std::printf(
        "  start with %llu blobs stored: %.1f ms (its quick_check alone %.1f ms), bare read of their rows %.1f ms\n",
        static_cast<unsigned long long>(kLargeFill), start * 1000, check * 1000, bare * 1000);
    goal_line("start / bare read", start / bare, "<=", 2.0);
}

void run_on(const std::string& label, const std::string& dir) {
    std::printf("relay files on %s (%s)\n", label.c_str(), dir.c_str());
    std::fflush(stdout);
    fs::create_directories(dir);

    // Throughput: the relay, the bare loop in batches of the size the relay
    // committed, and the echo server, in turn, three rounds; the best round
    // of each. A load that is not counted goes first: the first load after
    // a quiet spell gets more of a virtual machine's processors than the
    // ones after it.
    {
        auto echo = start_echo(dir);
        (void)run_pairs(echo->port);
    }
    double best_bare = 0, best_batch = 0;
    Load best_echo, best_relay;
    for (int round = 0; round < 3; ++round) {
        const std::string relay_dir = dir + "/load" + std::to_string(round);
        double batch = 1;
        {
            auto relay = start_relay(relay_dir);
            const RelayWriterTotals before = writer_totals(relay_dir);
            Load l = run_pairs(relay->port);
            const RelayWriterTotals after = writer_totals(relay_dir);
            if (after.batches > before.batches)
                batch = static_cast<double>(after.changes - before.changes) /
                        static_cast<double>(after.batches - before.batches);
            if (l.requests_per_sec > best_relay.requests_per_sec) best_relay = l, best_batch = batch;
            if (l.failures != 0) die("the relay refused requests of the load");
        }
        fs::remove_all(relay_dir);
        best_bare = std::max(best_bare, bare_loop(dir + "/bare", static_cast<std::size_t>(batch + 0.5),
                                                  static_cast<std::size_t>(kClients) * kPairsPerClient * 2));
        {
            auto echo = start_echo(dir);
            Load l = run_pairs(echo->port);
            if (l.requests_per_sec > best_echo.requests_per_sec) best_echo = l;
        }
    }
    fs::remove_all(dir + "/bare");
    print_load("relay", best_relay);
    std::printf("  %-22s %9.0f req/s   (the relay's writer committed %.1f changes per batch)\n", "bare SQLite loop",
                best_bare, best_batch);
    print_load("frame echo", best_echo);
    goal_line("relay / bare SQLite loop throughput", best_relay.requests_per_sec / best_bare, ">=", 0.7);
    std::printf("  relay / frame echo throughput %.2f  (for information)\n",
                best_relay.requests_per_sec / best_echo.requests_per_sec);

    // The deposit latency's tail, checkpoints running and not, alternately.
    {
        std::vector<double> with, without;
        for (int round = 0; round < 2; ++round) {
            for (const bool checkpoints : {true, false}) {
                auto relay = start_relay(dir + "/tail", checkpoints ? kRelayCheckpointPages : kNoCheckpoints);
                auto l = deposit_latencies(relay->port);
                (checkpoints ? with : without).insert((checkpoints ? with : without).end(), l.begin(), l.end());
                relay.reset();
                fs::remove_all(dir + "/tail");
            }
        }
        const double p_with = percentile(with, 0.999), p_without = percentile(without, 0.999);
        std::printf("  deposit latency, 64 clients: p99.9 %8.1f us with checkpoints, %8.1f us without\n", p_with,
                    p_without);
        goal_line("p99.9 with checkpoints / without", p_with / p_without, "<=", 1.5);
    }

    start_figures(dir);

    // Deposit latency: one relay started from 1,000 blobs and one from
    // 50,000, measured in alternating blocks.
    {
        auto small = start_relay(database_of(dir + "/small", kSmallFill));
        auto large = start_relay(database_of(dir + "/large", kLargeFill));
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
        goal_line("deposit latency p50 at 50,000 / at 1,000", large_p50 / small_p50, "<=", 1.5);
    }

    // Memory: a relay filled by deposits over the network (so the memory
    // of the recent requests is counted too).
    auto filled = start_relay(dir + "/filled");
    std::uint64_t held = 0;
    const std::uint64_t rss_empty = resident_bytes(filled->pid);
    fill_to(filled->port, held, kLargeFill);
    const std::uint64_t rss_full = resident_bytes(filled->pid);
    const double per_blob = static_cast<double>(rss_full - rss_empty) / static_cast<double>(held);
    const double goal = 1.2 * kBlobSize + 128;
    std::printf("  resident memory per stored %zu-byte blob: %.0f B  (goal <= %.0f B: %s)\n", kBlobSize, per_blob, goal,
                per_blob <= goal ? "met" : "MISSED");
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
    if (argc >= 4 && std::string(argv[1]) == "--bare") {
        std::printf("bare SQLite loop %.0f req/s\n",
                    bare_loop(argv[2], std::stoull(argv[3]), static_cast<std::size_t>(kClients) * kPairsPerClient * 2));
        return 0;
    }
    if (argc >= 3 && std::string(argv[1]) == "--start") {
        start_figures(argv[2]);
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
    run_on("the build's disk", disk);
    std::error_code ec;
    if (fs::is_directory("/dev/shm")) {
        const std::string shm = "/dev/shm/wendlar-relay-bench-" + std::to_string(::getpid());
        run_on("tmpfs", shm);
        fs::remove_all(shm, ec);
    }
    fs::remove_all(disk, ec);
    return 0;
}
