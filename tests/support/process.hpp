// Runs the built program (or any program) as a child process for end-to-end
// tests: arguments, environment, standard input, captured output, status.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../client/src/testsupport/child_process.hpp"
#include "../client/src/testsupport/free_port.hpp"

namespace wendlar::test {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;  // standard output
    std::string err;  // standard error
    bool timed_out = false;
};

struct RunOptions {
    std::vector<std::string> args;  // after argv[0]
    EnvChanges env;                 // set, or unset when nullopt
    bool clear_env = false;         // start from an empty environment
    std::string stdin_text;
    std::string cwd;
    std::chrono::milliseconds timeout{30000};
};

// The path of the program under test.
inline std::string client_binary() { return client_program(); }

RunResult run_process(const std::string& program, const RunOptions& options);

// A child started in a process group of its own, its standard streams
// pipes whose other ends (close-on-exec) the caller owns.
struct ChildPipes {
    int pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its standard output
    int err = -1;  // its standard error
};
ChildPipes start_child(const std::string& program, const RunOptions& options);
inline RunResult run_client(const RunOptions& options) { return run_process(client_binary(), options); }

// A fresh directory under the system's temporary directory, removed when
// the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace wendlar::test

namespace wendlar::test {

// An environment that keeps the program inside `dir` (see profile_env).
inline EnvChanges isolated_env(const TempDir& dir) { return profile_env(dir.path()); }

// The rest of the first line of `text` after `prefix`; empty when there is
// no such line.
std::string line_after(const std::string& text, std::string_view prefix);

// The file's text without trailing new lines and spaces; empty when it
// cannot be read.
std::string read_text(const std::string& path);

// The process `pid`'s running child whose command name is `name`, or -1.
int child_named(int pid, std::string_view name);

}  // namespace wendlar::test
