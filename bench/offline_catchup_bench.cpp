// A fourteen-day catch-up of the offline poll (two contacts, 337 hours each,
// at the default proof of work), beside the same relay requests made one
// after another, in the same run and against the program's own relay on
// loopback. The poll solves the proofs of independent requests side by side.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/runtime.hpp"
#include "compare.hpp"
#include "offline_client/channel_store.hpp"
#include "offline_client/offline_common.hpp"
#include "offline_client/offline_poll.hpp"
#include "relay_client/relay_client.hpp"
#include "settings/settings.hpp"
#include "store/contact_store.hpp"
#include "store/identity_store.hpp"
#include "testsupport/profile_env.hpp"
#include "testsupport/relay_process.hpp"
#include "wendlar/core/crypto.hpp"

using namespace wendlar;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One contact as Bob sees it: key is that contact's public key, root the secret he pins for the
// pair. Both go into the locators, so the loop and the poll must be given the same values.
struct Peer {
    std::string name;
    PublicKey key{};
    Key32 root;
};

// Writes into whichever profile is active at the call, so it must run after the switch to Bob. The
// epoch takes eight bytes, and a failed write is ignored.
void store_poll_epoch(std::uint64_t epoch) {
    ByteWriter w(8);
    w.u64(epoch);
    (void)write_atomic(profile_file_path(kPollEpochFileName), w.view());
}

// Bob's requests of one poll, one by one: for each contact the pull of
// every hour and the deposit of a batch of prekeys.
Task<Result<void>> one_by_one(std::string relay, std::vector<Peer> contacts, PublicKey own, std::uint64_t first,
                              std::uint64_t last) {
    // The coroutine takes its arguments by value, so its frame owns them across every suspension.
    // Relay replies are dropped: a refused request still counts towards the time and does not end
    // the run.
    const OfflineRelaySettings settings = read_offline_relay_settings();
    for (const Peer& c : contacts) {
        // Both ends are included: a lookback of 336 hours gives 337 pulls per contact, one for
        // each hourly locator.
        for (std::uint64_t e = first; e <= last; ++e)
            (void)co_await relay_pull(offline_target(relay, settings, mailbox_locator(c.root, c.key, e), c.key));
        // The locator does not depend on i, so all ten deposits go to one place and differ only in
        // their fill byte. With the pulls that makes 347 requests per contact, 694 for two.
        for (int i = 0; i < 10; ++i)
            (void)co_await relay_deposit(offline_target(relay, settings, prekey_locator(c.root, own, last), c.key),
                                         Bytes(1332, static_cast<std::uint8_t>(i)));
    }
    co_return Result<void>{};
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("wendlar-catchup-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    test::apply_env(test::profile_env(dir));
    // The same bit count goes into this process's environment and the relay's, so that both sides
    // work at one difficulty.
    const std::string bits = std::to_string(kDefaultRelayPowBits);
    ::setenv("WENDLAR_RELAY_POW", bits.c_str(), 1);

    int status = 0;
    {
        // The relay lives in this inner block so that it is destroyed before its directory is
        // removed below.
        test::RelayProcess relay({.dir = dir.string(), .env = {{"WENDLAR_RELAY_POW", bits}}});
        if (!relay.started()) {
            std::fprintf(stderr, "the relay did not start: %s\n", relay.err().c_str());
            return 1;
        }
        // Bob and two contacts with pairwise roots.
        std::vector<Peer> contacts;
        for (const char* name : {"alice", "carol"}) {
            test::use_profile(name);
            contacts.push_back(Peer{name, load_identity().public_key(), random_secret<32>()});
        }
        // Bob's profile stays active from here on: the pins, the stored epoch and the poll all
        // belong to him.
        test::use_profile("bob");
        const PublicKey bob = load_identity().public_key();
        for (const Peer& c : contacts) (void)pin_contact(c.name, c.key, c.root);

        const std::uint64_t n = offline_epoch(offline_now_secs());
        const std::uint64_t first = n - POLL_LOOKBACK_EPOCHS;

        auto t0 = Clock::now();
        auto floor = run_to_completion<void>([&]() { return one_by_one(relay.address(), contacts, bob, first, n); });
        const double floor_s = seconds_since(t0);

        // Done after the sequential run and before the clock restarts, so that this write is
        // charged to neither time.
        store_poll_epoch(first);
        t0 = Clock::now();
        auto polled = run_to_completion<OfflinePollResult>([&]() { return offline_poll(relay.address()); });
        const double subject_s = seconds_since(t0);
        if (!floor || !polled || polled->failed > 0) {
            std::fprintf(stderr, "a run failed: %s\n",
                         !polled ? polled.error().message.c_str() : polled->first_failure.c_str());
            status = 1;
        }
        std::printf(
            "offline poll: 14-day catch-up of 2 contacts at %s bits of proof of work (%llu requests), beside "
            "the same requests one by one\n",
            bits.c_str(), polled ? static_cast<unsigned long long>(polled->requests) : 0ull);
        // Seconds become nanoseconds for the report. The bound is on poll time over sequential
        // time: 30 s beside 100 s gives 0.3.
        bench::report("catch-up poll vs one by one", bench::Comparison{subject_s * 1e9, floor_s * 1e9}, 0.3);
        std::printf("catch-up poll %.1f s, one by one %.1f s, %zu worker(s)\n", subject_s, floor_s,
                    relay_batch_width());
    }
    // The error code overload keeps a failed cleanup from throwing and losing the status.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
