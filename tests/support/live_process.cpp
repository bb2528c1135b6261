/*
 * Drives one child process from the calling thread, with no reader thread: its output is taken off
 * the pipes just while one of the waits runs. Each wait calls pump, which appends whatever has
 * arrived to out_ and err_, and then looks again at the collected text or at the child's state. A
 * descriptor of -1 means that stream is closed, and a pid_ of -1 means the child has been reaped
 * and status_ holds its result.
 */
#include "support/live_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace wendlar::test {

namespace {
// Overlapping matches count too, since the search resumes one character after the last hit: "aa"
// is found twice in "aaa".
std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}
}  // namespace

LiveProcess::LiveProcess(const std::string& program, const RunOptions& options) {
    const ChildPipes child = start_child(program, options);
    pid_ = child.pid;
    in_ = child.in;
    out_fd_ = child.out;
    err_fd_ = child.err;
    ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
    ::fcntl(err_fd_, F_SETFL, ::fcntl(err_fd_, F_GETFL) | O_NONBLOCK);
}

LiveProcess::~LiveProcess() {
    kill();
    close_stdin();
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

// Returns quietly when standard input is closed or the write fails. The pipe's write end blocks,
// so text larger than its free room waits for the child to read.
void LiveProcess::send(std::string_view text) {
    while (!text.empty() && in_ >= 0) {
        ssize_t n = ::write(in_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Setting in_ to -1 makes a second call harmless and turns any later send into a no-op.
void LiveProcess::close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

bool LiveProcess::pump(int ms) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) return false;
    // A poll that times out or fails says nothing about the streams ending, so they still count as
    // open.
    if (::poll(fds, static_cast<nfds_t>(n), ms) <= 0) return true;
    char buf[65536];
    for (int i = 0; i < n; ++i) {
        // A closed write end may show up as POLLHUP without POLLIN; the read must still happen,
        // because its result of 0 is what marks the end.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // A reference, so that the -1 below lands in the member itself.
        int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
        std::string& into = fds[i].fd == out_fd_ ? out_ : err_;
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
            into.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            ::close(fd);
            fd = -1;
        }
    }
    return out_fd_ >= 0 || err_fd_ >= 0;
}

// `stream` refers to out_ or err_ and grows during the loop. The count covers everything since the
// start, so waiting for a second occurrence needs `times` = 2.
bool LiveProcess::wait_for(const std::string& stream, std::string_view needle, int times,
                           std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (occurrences(stream, needle) >= static_cast<std::size_t>(times)) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Once both streams have ended no more text can come, so the present count decides without
        // waiting for the deadline.
        if (!pump(static_cast<int>(std::min<long>(left.count(), 100))))
            return occurrences(stream, needle) >= static_cast<std::size_t>(times);
    }
}

bool LiveProcess::wait_out(std::string_view needle, int times, std::chrono::milliseconds timeout) {
    return wait_for(out_, needle, times, timeout);
}

bool LiveProcess::wait_err(std::string_view needle, int times, std::chrono::milliseconds timeout) {
    return wait_for(err_, needle, times, timeout);
}

int LiveProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ < 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Text written before the exit may still lie in the pipes; this collects it before the
            // status is returned.
            while (pump(10)) {}
            pid_ = -1;
            if (WIFEXITED(status))
                status_ = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                status_ = 128 + WTERMSIG(status);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        // Reading while waiting keeps the pipes from filling up, which would block the child in a
        // write and keep it from exiting.
        pump(20);
    }
}

// Signals the whole process group, then reaps the child, which leaves 137 (128 + 9) in status_ if
// the signal ended it. Once reaped, the number may belong to another process, hence the check on
// pid_.
void LiveProcess::kill() {
    if (pid_ < 0) return;
    ::kill(-pid_, SIGKILL);
    wait_exit(std::chrono::seconds(5));
}

}  // namespace wendlar::test
