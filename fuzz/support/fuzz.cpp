/*
 * Prints the failed condition and its place to stderr, then aborts rather than returning.
 */
#include "fuzz.hpp"

#include <cstdio>
#include <cstdlib>

namespace wendlar::fuzz {

void check_failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", condition, file, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace wendlar::fuzz
