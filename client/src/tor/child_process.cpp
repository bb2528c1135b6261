/*
 * Finds a program on PATH, starts it as a child process and, for runs that end by themselves,
 * collects the output. run_and_capture builds on spawn_process: it hands the child the write end
 * of a pipe, reads the other end until it closes and then reaps the child. A direct caller of
 * spawn_process gets a pid and has to wait for it itself. A program that cannot be executed shows
 * up as exit status 127 of the child, not as an error from the spawn.
 */
#include "tor/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/env.hpp"

extern char** environ;

namespace wendlar {

std::optional<std::string> find_on_path(const std::string& name) {
    const std::string path = env_text("PATH").value_or("/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    std::size_t start = 0;
    // With "<=" an empty last entry still counts, and an empty entry stands for the working
    // directory: PATH "/a:" gives "/a/tor", then "./tor".
    while (start <= path.size()) {
        auto end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string candidate = end > start ? path.substr(start, end - start) : std::string(".");
        candidate.append("/").append(name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

Result<pid_t> spawn_process(const std::vector<std::string>& args, int out_fd) {
    // Built before the fork, because allocating memory in the child of a threaded process can
    // deadlock.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) return fail(Error::last_os());
    const pid_t pid = ::fork();
    if (pid < 0) {
        // Read errno before close, which may change it.
        Error e = Error::last_os();
        ::close(devnull);
        return fail(std::move(e));
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to execve.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent pid reveals that.
        if (::getppid() != parent) ::_exit(127);
        // A process group of its own: the terminal's Ctrl-C reaches only the
        // program, which ends its streams before its children go.
        ::setpgid(0, 0);
        // The signal mask survives execve, so signals blocked in the calling thread would stay
        // blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(devnull, 0);
        ::dup2(out_fd, 1);
        ::dup2(out_fd, 2);
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    ::close(devnull);
    return pid;
}

Result<std::pair<int, std::string>> run_and_capture(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::last_os());
    auto pid = spawn_process(args, fds[1]);
    ::close(fds[1]);
    if (!pid) {
        ::close(fds[0]);
        return fail(std::move(pid.error()));
    }
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past 1 MiB the output is still read but dropped, so the child does not block on a full
        // pipe.
        if (out.size() < 1024 * 1024) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {}
    return std::pair{status, out};
}

}  // namespace wendlar
