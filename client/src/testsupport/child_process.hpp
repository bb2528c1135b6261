// Child processes of the tests: a program started with its arguments, an
// environment built over this process's own, a working directory, limits,
// and its standard streams on descriptors the caller chose. Every harness that runs the built program (the
// end-to-end runner, the live driver, the relay) starts it through here.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "profile_env.hpp"

namespace wendlar::test {

// The path of the built program.
inline std::string client_program() {
#ifdef WENDLAR_CLIENT_BIN
    return WENDLAR_CLIENT_BIN;
#else
    return "wendlar-client";
#endif
}

// A standard stream of the child that stays this process's own.
inline constexpr int kInheritStream = -2;

struct ChildSpec {
    std::string program;
    std::vector<std::string> args{};  // after argv[0]
    EnvChanges env{};                 // over this process's environment
    bool clear_env = false;           // over an empty one instead
    std::string cwd{};                // empty: this process's own
    // The child's standard input, output and error: a descriptor of the
    // caller's (who keeps and closes it), -1 for /dev/null, or kInheritStream.
    int in = -1, out = -1, err = -1;
    std::optional<rlim_t> max_files{};  // RLIMIT_NOFILE of the child
    bool own_group = true;              // in a process group of its own, killed as one
};

// The environment strings of a child: this process's own (unless cleared)
// with `changes` made.
inline std::vector<std::string> child_environment(const EnvChanges& changes, bool clear) {
    std::vector<std::string> strings;
    if (!clear)
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            if (!changes.contains(entry.substr(0, entry.find('=')))) strings.push_back(entry);
        }
    for (const auto& [name, value] : changes)
        if (value) strings.push_back(name + "=" + *value);
    return strings;
}

// Starts the child and returns its pid. A child that cannot enter its
// working directory ends with status 126, one that cannot run the program
// with 127.
inline pid_t spawn_child(const ChildSpec& spec) {
    std::vector<std::string> env_strings = child_environment(spec.env, spec.clear_env);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings{spec.program};
    arg_strings.insert(arg_strings.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    // Only calls that are safe between fork and exec in a threaded process.
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const int streams[] = {spec.in, spec.out, spec.err};
        for (int n = 0; n < 3; ++n)
            if (streams[n] != kInheritStream) ::dup2(streams[n] >= 0 ? streams[n] : null, n);
        if (spec.own_group) ::setpgid(0, 0);
        if (spec.max_files) {
            const rlimit limit{*spec.max_files, *spec.max_files};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// The exit status of a wait: the code, or 128 + the signal.
inline int exit_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

}  // namespace wendlar::test
