/*
 * Passes text to stdio by length, so it may hold NUL bytes and needs no terminator.
 */
#include "base/print.hpp"

#include <cstdio>

namespace wendlar {

void print_out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void print_err(std::string_view text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace wendlar
