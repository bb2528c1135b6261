// Edge coverage for libFuzzer from code built with g++. GCC's
// -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc() at the start
// of every basic block; libFuzzer only reads counters that the compiler lays
// out itself, so this file keeps one table of 8-bit counters, registers it
// as one module, and counts each block in the slot its address hashes to.
// Comparisons (trace-cmp) go to libFuzzer's own hooks unchanged, except
// those of floating-point values, which GCC traces and libFuzzer does not
// take: their hooks below do nothing.
//
// The runtime library's own definition of the hook only reports that it is
// unsupported; the build links a copy of the runtime in which that symbol is
// weak, so this one wins.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t kSlots = std::size_t{1} << 17;
alignas(64) std::uint8_t counters[kSlots];

struct Registration {
    Registration() { __sanitizer_cov_8bit_counters_init(counters, counters + kSlots); }
};
const Registration registration;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    pc = (pc ^ (pc >> 15)) * 0x9e3779b97f4a7c15ull;
    ++counters[(pc >> 40) & (kSlots - 1)];
}

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
