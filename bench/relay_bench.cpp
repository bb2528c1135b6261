// The proof-of-work search beside raw SHA-256 of its 103-byte input, and the
// relay store's operations at a small and a large fill, each in one run.
#include <malloc.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "compare.hpp"
#include "wendlar/core/relay.hpp"

using namespace wendlar;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kNow = 1'700'000'000;

double ns_since(Clock::time_point t0) { return std::chrono::duration<double, std::nano>(Clock::now() - t0).count(); }

void pow_rate() {
    constexpr std::uint8_t kBits = 16;
    const RelayToken token = random_array<32>();
    std::uint8_t input[103];
    random_bytes(input);
    std::uint8_t md[32];
    double best_search = 1e300, best_raw = 1e300;
    for (int block = 0; block < 9; ++block) {
        // Search: ns per attempt over a few requests (nonce + 1 attempts each).
        std::uint64_t attempts = 0;
        auto t0 = Clock::now();
        for (int i = 0; i < 16; ++i)
            attempts += build_relay_request(kRelayOpPull, std::nullopt, token, kNow, {}, kBits)->nonce + 1;
        best_search = std::min(best_search, ns_since(t0) / static_cast<double>(attempts));

        constexpr int kRaw = 400'000;
        t0 = Clock::now();
        for (int i = 0; i < kRaw; ++i) {
            input[102] = static_cast<std::uint8_t>(i);
            crypto_hash_sha256(md, input, sizeof input);
            asm volatile("" : : "r"(md) : "memory");
        }
        best_raw = std::min(best_raw, ns_since(t0) / kRaw);
    }
    std::printf("proof-of-work search: %.2f M hashes/s on one core; raw SHA-256 of 103 bytes: %.2f M/s\n",
                1e3 / best_search, 1e3 / best_raw);
    // The goal is a rate of at least 0.9 x raw, i.e. a time ratio of at most 1/0.9.
    bench::report("pow attempt beside raw SHA-256 (103 B)", {best_search, best_raw}, 1 / 0.9);
}

RelayStoreSettings settings() {
    RelayStoreSettings s;
    s.time_window_secs = 300;
    s.ttl_secs = 1'209'600;
    s.max_blob_bytes = 65'536;
    s.max_blobs_per_token = 1'000;
    s.max_blobs_total = 1'000'000;
    s.pow_bits = 0;  // the store's own cost, not the search
    return s;
}

// A store holding `fill` blobs of 256 bytes, one per token, dated in the
// future so that a purge at a later time removes only what a measurement
// added.
struct Filled {
    RelayStore store{settings()};
    std::vector<RelayToken> tokens;
    explicit Filled(std::size_t fill) {
        const Bytes blob(256, 0xab);
        for (std::size_t i = 0; i < fill; ++i) {
            tokens.push_back(random_array<32>());
            restore_blob(store, tokens.back(), kNow + 1'000'000'000, blob);
        }
    }
};

RelayRequest fresh(std::uint8_t op, const RelayToken& token, ByteView payload = {}) {
    return *build_relay_request(op, std::nullopt, token, kNow, payload, 0);
}

enum class Op { Deposit, Peek, Pull };

// ns per operation for one block of `calls` operations; the store is brought
// back to its fill afterwards, untimed.
double one_block(Filled& f, Op op, int calls, std::size_t& cursor) {
    const Bytes blob(256, 0xcd);
    std::vector<RelayRequest> reqs;
    std::vector<RelayToken> used;
    for (int i = 0; i < calls; ++i) {
        const RelayToken t = op == Op::Deposit ? random_array<32>() : f.tokens[cursor++ % f.tokens.size()];
        used.push_back(t);
        reqs.push_back(fresh(op == Op::Deposit ? kRelayOpDeposit
                             : op == Op::Peek  ? kRelayOpPeek
                                               : kRelayOpPull,
                             t, op == Op::Deposit ? ByteView(blob) : ByteView{}));
    }
    auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) {
        switch (op) {
            case Op::Deposit: {
                auto r = deposit_blob(f.store, reqs[i], blob, kNow);
                asm volatile("" : : "r"(&r) : "memory");
                break;
            }
            case Op::Peek: {
                auto r = peek_blobs(f.store, reqs[i], kNow);
                asm volatile("" : : "r"(&r) : "memory");
                break;
            }
            case Op::Pull: {
                auto r = pull_blobs(f.store, reqs[i], kNow);
                asm volatile("" : : "r"(&r) : "memory");
                break;
            }
        }
    }
    const double ns = ns_since(t0) / calls;
    if (op == Op::Pull)
        for (const auto& t : used) restore_blob(f.store, t, kNow + 1'000'000'000, blob);
    // Drops the measured deposits (dated now) and every replay entry.
    purge_expired_blobs(f.store, kNow + 1'209'601);
    return ns;
}

void store_rates() {
    Filled small(1'000), large(50'000);
    constexpr int kCalls = 500;
    for (auto [op, name] :
         {std::pair{Op::Deposit, "deposit"}, std::pair{Op::Peek, "peek"}, std::pair{Op::Pull, "pull"}}) {
        std::size_t cs = 0, cl = 0;
        double best_small = 1e300, best_large = 1e300;
        for (int b = 0; b < 9; ++b) {
            best_small = std::min(best_small, one_block(small, op, kCalls, cs));
            best_large = std::min(best_large, one_block(large, op, kCalls, cl));
        }
        std::printf("store %-8s %8.0f ns at 1,000 blobs  %8.0f ns at 50,000 blobs\n", name, best_small, best_large);
        bench::report(std::string("store ") + name + " at 50,000 beside 1,000", {best_large, best_small}, 1.5);
    }
}

// Heap bytes the store holds per blob, beyond the blob bytes themselves.
void store_memory() {
    for (std::size_t size : {std::size_t{0}, std::size_t{256}, std::size_t{4096}}) {
        const std::size_t before = mallinfo2().uordblks;
        {
            RelayStore store(settings());
            const Bytes blob(size, 1);
            for (int i = 0; i < 50'000; ++i) restore_blob(store, random_array<32>(), kNow, blob);
            const double per_blob = static_cast<double>(mallinfo2().uordblks - before) / 50'000;
            std::printf(
                "store memory, 50,000 blobs of %5zu B: %7.1f B per blob (%.1f B beyond the blob; "
                "bound 1.2 x size + 128 = %.1f B)\n",
                size, per_blob, per_blob - static_cast<double>(size), 1.2 * static_cast<double>(size) + 128);
        }
    }
}

}  // namespace

int main() {
    pow_rate();
    store_rates();
    store_memory();
    return 0;
}
