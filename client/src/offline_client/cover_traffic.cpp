/*
 * Keeps a loop that deposits dummy blobs at a relay after random pauses, so long as the random
 * source works. Each cycle draws a pause, reads the clock once, skips its dummy if a real send was
 * recent, and otherwise deposits under one of the hour's tokens. The token depends only on the
 * storage key, hour and slot, which is how offline_poll can work it out again and pull the blobs.
 * A process-wide hook, guarded by a mutex, hears how each finished cycle ended.
 */
#include "offline_client/cover_traffic.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <mutex>
#include <utility>

#include "offline_client/offline_common.hpp"
#include "offline_client/offline_send.hpp"
#include "oskeystore/storage_key.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/relay.hpp"

namespace wendlar {

namespace {

std::mutex g_hook_mutex;
CoverCycleHook g_hook;

void ended(CoverCycle cycle) {
    CoverCycleHook hook;
    {
        // The hook is copied under the lock and called after it is released, so a hook may itself
        // call replace_cover_cycle_hook without deadlock.
        std::lock_guard g(g_hook_mutex);
        hook = g_hook;
    }
    if (hook) hook(cycle);
}

// Uniform over [min, max] from 8 bytes of the OS random source.
Result<std::chrono::milliseconds> cover_pause(const CoverPacing& pacing) {
    const auto r = try_random_array<8>();
    if (!r) return fail(r.error());
    // The +1 makes max reachable: the defaults give a span of 30001, so remainders 0 to 30000
    // yield 15000 to 45000 ms. max must not be below min.
    const std::uint64_t span = static_cast<std::uint64_t>((pacing.max - pacing.min).count()) + 1;
    return pacing.min + std::chrono::milliseconds(load_u64_be(r->data()) % span);
}

// Runs until the random source fails, which ends the loop with its error.
Task<Error> cover_cycles(const std::string& relay, const CoverPacing& pacing, const Key32& key,
                         const OfflineRelaySettings& settings) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        const auto pause = cover_pause(pacing);
        if (!pause) co_return pause.error();
        timer.expires_after(*pause);
        co_await timer.async_wait(boost::asio::use_awaitable);
        // Read after the pause, so that the quiet check and the token's hour both rest on the
        // moment of the deposit.
        const std::uint64_t now = offline_now_secs();
        if (cover_quiet(last_real_send_secs(), now)) {
            ended(CoverCycle::Quiet);
            continue;
        }
        Key32 one_time;
        if (auto drawn = try_random_bytes(one_time.span()); !drawn) co_return drawn.error();
        const auto slot = try_random_array<8>();
        if (!slot) co_return slot.error();
        Bytes dummy = derive_cover_deposit(one_time, COVER_BLOB_LEN);
        const RelayToken token = cover_token(key, offline_epoch(now), load_u64_be(slot->data()) % kCoverTokensPerEpoch);
        auto deposited = co_await relay_deposit(offline_target(relay, settings, token, COVER_ISOLATION_KEY),
                                                std::move(dummy));
        // A refused deposit is not retried; the loop goes on to its next pause.
        ended(deposited ? CoverCycle::Deposited : CoverCycle::Refused);
    }
}

}  // namespace

RelayToken cover_token(const Key32& storage_key, std::uint64_t epoch, std::uint64_t slot) {
    // Numbers the slots of all hours in one row: hour 100, slot 3 gives 803. A slot of 8 would
    // give 808, which is slot 0 of hour 101, hence the bound on slot.
    return derive_cover_self_token(storage_key, epoch * kCoverTokensPerEpoch + slot);
}

CoverCycleHook replace_cover_cycle_hook(CoverCycleHook hook) {
    std::lock_guard g(g_hook_mutex);
    return std::exchange(g_hook, std::move(hook));
}

bool cover_quiet(std::uint64_t last_real_send, std::uint64_t now) noexcept {
    if (last_real_send == 0) return false;
    // A clock set back counts as no time passed, which is quiet. With a send at 1000, 1029 is
    // quiet and 1030 is not.
    const std::uint64_t since = now > last_real_send ? now - last_real_send : 0;
    return now == 0 || since < COVER_QUIET_SECS;
}

Task<void> cover_traffic_task(std::string relay) { return cover_traffic_task(std::move(relay), CoverPacing{}); }

Task<void> cover_traffic_task(std::string relay, CoverPacing pacing) {
    // The loop takes references to the values here; they stay valid because this coroutine's frame
    // waits for it to end.
    const Key32& key = storage_key();
    const OfflineRelaySettings settings = read_offline_relay_settings();
    // A failing random source ends the loop, not the process around it.
    const Error stopped = co_await cover_cycles(relay, pacing, key, settings);
    std::fprintf(stderr, "%s\n", stopped.message.c_str());
    std::fflush(stderr);
}

}  // namespace wendlar
