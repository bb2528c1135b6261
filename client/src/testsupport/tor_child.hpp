// The tor children of a process, found in the process table the way an
// administrator would find them: a child of the owner whose command line
// names the role's configuration file.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "tor/client.hpp"

namespace wendlar::test {

// The running tor children of `owner` for `role` (its directory in the
// data directory this process resolves). A child that has ended but is not
// yet reaped has no command line and is not among them.
inline std::vector<pid_t> tor_children(pid_t owner, const std::string& role) {
    const std::string torrc = TorClientSetup::for_role(resolve_data_dir(), role).role_dir + "/torrc";
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat_file(entry.path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
        // "pid (command) state ppid ...": the command may hold spaces and
        // parentheses, the last ')' ends it.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (!(rest >> state >> parent) || parent != owner) continue;
        std::ifstream cmdline_file(entry.path() / "cmdline");
        std::string arg;
        while (std::getline(cmdline_file, arg, '\0')) {
            if (arg == torrc) {
                found.push_back(static_cast<pid_t>(std::atol(name.c_str())));
                break;
            }
        }
    }
    return found;
}

}  // namespace wendlar::test
