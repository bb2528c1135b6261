// The built program's relay as a child process for the tests: started on a
// free loopback port in a scratch directory, its output in files there,
// killed with SIGKILL when the object goes. Plus a blocking loopback client
// for raw frames.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "free_port.hpp"
#include "loopback.hpp"

namespace wendlar::test {

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct RelayOptions {
    std::string dir{};                  // working directory and output files
    EnvChanges env{};                   // over the test's own environment
    std::optional<rlim_t> max_files{};  // RLIMIT_NOFILE of the child
    std::string bind{};                 // default 127.0.0.1:<free port>
};

class RelayProcess {
public:
    explicit RelayProcess(RelayOptions options) : options_(std::move(options)) {
        port_ = free_port();
        address_ = options_.bind.empty() ? "127.0.0.1:" + std::to_string(port_) : options_.bind;
        static int serial = 0;
        const std::string tag = std::to_string(++serial);
        out_path_ = options_.dir + "/relay-out." + tag;
        err_path_ = options_.dir + "/relay-err." + tag;

        EnvChanges env = {
            {"WENDLAR_RELAY_POW", "0"},
            {"WENDLAR_RELAY_KEY", std::nullopt},
            {"WENDLAR_RELAY_HEALTH", std::nullopt},
            {"WENDLAR_RELAY_DATA", options_.dir + "/relay-store.bin"},
        };
        for (const auto& [k, v] : options_.env) env[k] = v;
        const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || err < 0) throw std::runtime_error("cannot create the relay's output files");
        try {
            pid_ = spawn_child({.program = client_program(),
                                .args = {"relay", address_},
                                .env = std::move(env),
                                .cwd = options_.dir,
                                .out = out,
                                .err = err,
                                .max_files = options_.max_files,
                                .own_group = false});
        } catch (...) {
            ::close(out);
            ::close(err);
            throw;
        }
        ::close(out);
        ::close(err);
    }
    ~RelayProcess() { kill9(); }
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    const std::string& address() const { return address_; }
    std::uint16_t port() const { return port_; }
    std::string out() const { return read_text(out_path_); }
    std::string err() const { return read_text(err_path_); }

    // Waits until standard output (or error) holds `text`; false on timeout
    // or when the relay ended first.
    bool wait_for(const std::string& text, bool on_err = false,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if ((on_err ? err() : out()).find(text) != std::string::npos) return true;
            if (exited()) return (on_err ? err() : out()).find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Waits for the banner. A sanitizer build on a loaded machine can take
    // several seconds to get there; a relay that fails ends first anyway.
    bool started() { return wait_for("msg(s) restored\n", false, std::chrono::milliseconds(30000)); }

    bool exited() {
        if (pid_ <= 0) return true;
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = exit_status(status);
            pid_ = -1;
            return true;
        }
        return false;
    }
    // The exit status once it ended by itself (waits up to `limit`).
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (exited()) return status_;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
    void kill9() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    RelayOptions options_;
    std::uint16_t port_ = 0;
    std::string address_, out_path_, err_path_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// A blocking loopback connection for raw bytes, with a receive limit.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port, std::chrono::milliseconds recv_limit = std::chrono::milliseconds(3000)) {
        fd_ = connect_loopback(port);
        if (fd_ < 0) throw std::runtime_error("connect failed");
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        set_recv_limit(recv_limit);
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void set_recv_limit(std::chrono::milliseconds limit) {
        timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    bool send(const std::vector<std::uint8_t>& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    enum class Read { ok, closed, timed_out };
    // Exactly n bytes, or how it failed.
    Read recv_exact(std::vector<std::uint8_t>& out, std::size_t n) {
        out.resize(n);
        std::size_t done = 0;
        while (done < n) {
            ssize_t r = ::recv(fd_, out.data() + done, n - done, 0);
            if (r == 0) return Read::closed;
            if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? Read::timed_out : Read::closed;
            done += static_cast<std::size_t>(r);
        }
        return Read::ok;
    }
    // Everything until the peer closes (or the limit passes).
    std::string recv_all() {
        std::string s;
        char buf[4096];
        for (;;) {
            ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            if (r <= 0) return s;
            s.append(buf, static_cast<std::size_t>(r));
        }
    }

    struct Reply {
        Read status = Read::closed;
        std::uint8_t kind = 0;
        std::vector<std::uint8_t> payload;
        std::string text() const { return std::string(payload.begin(), payload.end()); }
    };
    // One frame back.
    Reply recv_frame() {
        Reply r;
        std::vector<std::uint8_t> head;
        r.status = recv_exact(head, 6);
        if (r.status != Read::ok) return r;
        r.kind = head[1];
        const std::size_t len = (std::size_t{head[2]} << 24) | (std::size_t{head[3]} << 16) |
                                (std::size_t{head[4]} << 8) | head[5];
        r.status = recv_exact(r.payload, len);
        return r;
    }

private:
    int fd_ = -1;
};

}  // namespace wendlar::test
