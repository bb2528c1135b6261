// Starting the tor program as a child process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wendlar/core/error.hpp"

namespace wendlar {

// The first executable regular file `name` in the directories of PATH.
std::optional<std::string> find_on_path(const std::string& name);

// Forks and runs `args` (args[0] is the program's path) with standard input
// from /dev/null and standard output and error into `out_fd`. The child gets
// SIGTERM when the thread that started it ends, so also when this process
// dies, even by SIGKILL: start it from a thread that lives as long as the
// child should.
Result<pid_t> spawn_process(const std::vector<std::string>& args, int out_fd);

// Runs `args` to its end: its wait status and everything it wrote.
Result<std::pair<int, std::string>> run_and_capture(const std::vector<std::string>& args);

}  // namespace wendlar
