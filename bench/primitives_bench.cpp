// Costs of the primitives every format is built from.
#include <benchmark/benchmark.h>

#include "wendlar/core/crypto.hpp"

namespace {

using namespace wendlar;

// Key and salt are drawn once, before the loop, so the time covers the derivation and not the
// random generator.
void BM_Hkdf32(benchmark::State& state) {
    const auto key = random_secret<32>();
    const auto salt = random_array<16>();
    for (auto _ : state) benchmark::DoNotOptimize(hkdf_sha256_key(salt, key.view(), as_bytes("wendlar/v1/at-rest/x")));
}
BENCHMARK(BM_Hkdf32);

void BM_Hmac(benchmark::State& state) {
    const auto key = random_secret<32>();
    for (auto _ : state) benchmark::DoNotOptimize(hmac_sha256(key.view(), {as_bytes("wendlar/v1/label")}));
}
BENCHMARK(BM_Hmac);

void BM_Random16(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(random_array<16>());
}
BENCHMARK(BM_Random16);

// The buffer is scoped to one pass, so each timing includes its release as well as its allocation.
void BM_Alloc(benchmark::State& state) {
    for (auto _ : state) {
        Bytes b(static_cast<std::size_t>(state.range(0)));
        benchmark::DoNotOptimize(b.data());
    }
}
// The argument reaches state.range(0) as the size in bytes: 1 << 20 is 1,048,576.
BENCHMARK(BM_Alloc)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
