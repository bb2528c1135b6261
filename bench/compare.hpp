// Side-by-side timing of an operation and its floor in the same run: both are
// run in alternating blocks and the fastest block of each is kept, so drift
// of the machine affects both alike.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace wendlar::bench {

struct Comparison {
    double subject_ns;  // per call
    double floor_ns;    // per call
    double ratio() const { return subject_ns / floor_ns; }
};

template <class F>
double time_block(F& f, int calls) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
}

template <class Subject, class Floor>
Comparison compare(Subject subject, Floor floor, int calls_per_block, int blocks = 15) {
    subject();
    floor();
    double best_s = 1e300, best_f = 1e300;
    for (int b = 0; b < blocks; ++b) {
        best_s = std::min(best_s, time_block(subject, calls_per_block));
        best_f = std::min(best_f, time_block(floor, calls_per_block));
    }
    return {best_s, best_f};
}

// `goal` <= 0: no goal for this line.
inline void report(const std::string& name, const Comparison& c, double goal = 0) {
    std::printf("%-44s %12.0f ns  floor %12.0f ns  ratio %6.3f", name.c_str(), c.subject_ns, c.floor_ns, c.ratio());
    if (goal > 0) std::printf("  (goal <= %.2f: %s)", goal, c.ratio() <= goal ? "met" : "MISSED");
    std::printf("\n");
}

}  // namespace wendlar::bench
