/*
 * Starts child processes on three pipes and, in run_process, feeds and drains those pipes from a
 * single poll loop until both outputs end or the time runs out, then reaps the child. start_child
 * is the shared first step: it hands the parent's pipe ends to the caller, who must close them and
 * wait for the pid. The remaining helpers give tests a scratch directory, pick values out of
 * captured text and look up child processes in /proc.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace wendlar::test {

namespace {
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
}  // namespace

// After the spawn the parent closes the child's ends. If it kept the write ends of the outputs, a
// read here would never report the end of the stream.
ChildPipes start_child(const std::string& program, const RunOptions& options) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps these ends out of programs started later; a copy of the input's write
    // end held elsewhere would stop this child from seeing end of file.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    const pid_t pid = spawn_child({.program = program,
                                   .args = options.args,
                                   .env = options.env,
                                   .clear_env = options.clear_env,
                                   .cwd = options.cwd,
                                   .in = in[0],
                                   .out = out[1],
                                   .err = err[1]});
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    return ChildPipes{pid, in[1], out[0], err[0]};
}

RunResult run_process(const std::string& program, const RunOptions& options) {
    const ChildPipes child = start_child(program, options);
    const pid_t pid = child.pid;
    // With a blocking write, a child stuck on a full output pipe and this process stuck on a full
    // input pipe would wait for each other forever.
    set_nonblocking(child.in);
    set_nonblocking(child.out);
    set_nonblocking(child.err);

    RunResult result;
    std::size_t written = 0;
    bool in_open = true;
    // With nothing to send, the input is closed at once, so a child that reads it sees end of
    // file.
    if (options.stdin_text.empty()) {
        ::close(child.in);
        in_open = false;
    }
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        int n = 0;
        int idx_out = -1, idx_err = -1, idx_in = -1;
        if (out_open) {
            idx_out = n;
            fds[n++] = {child.out, POLLIN, 0};
        }
        if (err_open) {
            idx_err = n;
            fds[n++] = {child.err, POLLIN, 0};
        }
        if (in_open) {
            idx_in = n;
            fds[n++] = {child.in, POLLOUT, 0};
        }
        // Waits at most a second at a time, after which the deadline is checked again.
        int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long>(left.count(), 1000)));
        if (r < 0 && errno != EINTR) break;
        // Takes at most one buffer per round, so neither output holds up the other or the input.
        // An `idx` of -1 means the stream was not polled this round.
        auto drain = [&](int idx, int fd, std::string& into, bool& open) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got > 0)
                into.append(buf, static_cast<std::size_t>(got));
            else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                open = false;
                ::close(fd);
            }
        };
        drain(idx_out, child.out, result.out, out_open);
        drain(idx_err, child.err, result.err, err_open);
        if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // Continues after what was already taken: if the first write accepts 65536 of 100000
            // bytes, the next starts at 65536 with 34464 left.
            ssize_t w = ::write(child.in, options.stdin_text.data() + written, options.stdin_text.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            // A real write error, such as a child that closed its input, counts the rest as
            // written so that the pipe is closed below; the outputs are still read.
            if (w < 0 && errno != EAGAIN && errno != EINTR) written = options.stdin_text.size();
            if (written == options.stdin_text.size()) {
                ::close(child.in);
                in_open = false;
            }
        }
    }
    if (in_open) ::close(child.in);
    if (out_open) ::close(child.out);
    if (err_open) ::close(child.err);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = exit_status(status);
    return result;
}

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so it needs this writable copy, which afterwards holds
    // the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "wendlar-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // Deletion errors go into `ec` and are ignored; an exception leaving a destructor would end
    // the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// The prefix may stand anywhere in a line: "port: " in "a\nport: 80\nb" gives "80". Without a
// closing new line the count becomes huge and substr stops at the end of the text.
std::string line_after(const std::string& text, std::string_view prefix) {
    const auto at = text.find(prefix);
    if (at == std::string::npos) return "";
    const auto start = at + prefix.size();
    return text.substr(start, text.find('\n', start) - start);
}

std::string read_text(const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    std::string t = s.str();
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
}

// Reads each /proc/<pid>/stat, which looks like "42 (tor) S 7 …": pid, command name, state,
// parent. Entries without such a file, or whose process has just gone, give no parentheses and are
// skipped. Linux cuts command names to 15 characters, so a longer `name` never matches.
int child_named(int pid, std::string_view name) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string stat = read_text(entry.path().string() + "/stat");
        const auto open = stat.find(" (");
        // Searches from the end because a command name may itself contain parentheses and spaces.
        const auto close = stat.rfind(") ");
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        int parent = -1;
        rest >> state >> parent;
        // State Z is a process that has exited but is not yet reaped; it does not count as
        // running.
        if (parent == pid && state != "Z" && stat.substr(open + 2, close - open - 2) == name)
            return std::stoi(stat.substr(0, open));
    }
    return -1;
}

}  // namespace wendlar::test
