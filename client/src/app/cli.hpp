// Program entry: start-up order, the command table and exit statuses.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendlar {

// The 24-line usage text, without a final line feed.
extern const std::string_view kUsageText;

// Writes the usage text and "\n" to standard error and exits with status 2.
[[noreturn]] void print_usage_and_exit();

// True when any element equals "--force-no-pcs" exactly.
bool has_force_no_pcs_flag(std::span<const std::string> args);

// Runs one command for the process arguments; returns the exit status.
int run_main(int argc, char** argv);

}  // namespace wendlar
