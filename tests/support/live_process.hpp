// A child process driven while it runs: lines written to its standard input
// one at a time, its output waited for as it comes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "support/process.hpp"

namespace wendlar::test {

class LiveProcess {
public:
    // Starts `program` with the arguments, environment and working directory
    // of `options` (its stdin_text and timeout are not used).
    LiveProcess(const std::string& program, const RunOptions& options);
    ~LiveProcess();  // kills the process group if it still runs
    LiveProcess(const LiveProcess&) = delete;
    LiveProcess& operator=(const LiveProcess&) = delete;

    void send(std::string_view text);
    void close_stdin();

    // Waits until the output so far holds `needle` `times` times; false when
    // the time runs out or the process ends first.
    bool wait_out(std::string_view needle, int times = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool wait_err(std::string_view needle, int times = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The exit status (128 + signal), or -1 when it is still running then.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void kill();

    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    bool wait_for(const std::string& stream, std::string_view needle, int times, std::chrono::milliseconds timeout);
    // Reads what is there, waiting at most `ms`; false once both outputs ended.
    bool pump(int ms);

    pid_t pid_ = -1;
    int in_ = -1, out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
    int status_ = -1;
};

inline LiveProcess start_client(const RunOptions& options) { return LiveProcess(client_binary(), options); }

}  // namespace wendlar::test
