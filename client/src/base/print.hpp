// Writing a command's text to the terminal.
#pragma once

#include <string_view>

namespace wendlar {

// Writes `text` as it is to standard output and flushes it.
void print_out(std::string_view text);

// Writes `text` as it is to standard error and flushes it; standard output
// is flushed first, so that the two keep their order on one terminal.
void print_err(std::string_view text);

}  // namespace wendlar
