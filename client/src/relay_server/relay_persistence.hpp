// How the relay keeps its store across restarts at a cost per request that
// does not grow with the store: the snapshot (relay_snapshot.hpp) holds the
// store as it was at some moment, and an append-only journal beside it
// records every change since: each accepted deposit, each pull that took
// blobs, each sweep of expired blobs. The records of concurrent requests go
// out in one write, and the deposits among them share one sync (group
// commit). A deposit is acknowledged once its record is synced; a pull's
// reply goes once its record is written, so a killed relay never hands the
// same blobs out twice. Every 600 s, and at start, the journal is folded
// into a new snapshot.
//
// Journal file "<snapshot>.journal", integers big-endian:
//   header: magic "WLRYJNL1" | id (16) | base id (16) | base offset u64
//   records: body length u32 | CRC-32 of the body u32 | body
//   bodies:  1 | token (32) | deposit time u64 | blob     (deposit)
//            2 | token (32) | count u64                  (pull: blobs off the queue's front)
//            3 | time u64                                (sweep of expired blobs)
//
// A snapshot's mark names the journal and offset its changes start at. A
// journal continues the snapshot when its id is the mark's (read from the
// mark's offset), or when its base is the mark (read whole: it was started
// from that journal's tail when the snapshot replaced the file). Any other
// journal is already part of the snapshot and is ignored. A record cut short
// at the end is what a crash leaves (it was never acknowledged); past a
// record that fails its check, reading goes on at the next one that passes,
// and the damaged file is kept aside and reported.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/runtime.hpp"
#include "relay_server/relay_snapshot.hpp"
#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/relay.hpp"

namespace wendlar {

inline constexpr std::string_view kJournalMagic = "WLRYJNL1";
inline constexpr std::size_t kJournalHeaderSize = 8 + kJournalIdSize + kJournalIdSize + 8;
inline constexpr std::size_t kJournalRecordHeadSize = 8;  // body length, CRC
inline constexpr std::uint8_t kJournalDeposit = 1;
inline constexpr std::uint8_t kJournalPull = 2;
inline constexpr std::uint8_t kJournalSweep = 3;
inline constexpr std::size_t kJournalDepositFixedSize = 1 + 32 + 8;
static_assert(kJournalHeaderSize == 48);

// "<snapshot>.journal".
std::string relay_journal_path(const std::string& snapshot_path);

// A mutex held for a microsecond or two at a time by every thread of the
// runtime. A thread that finds it taken spins for a while (the holder is
// about to let go) before it sleeps, so that a busy relay's requests rarely
// pay for a sleep and a wake-up; sleepers are woken one at a time.
class SpinningMutex {
public:
    SpinningMutex() = default;
    SpinningMutex(const SpinningMutex&) = delete;
    SpinningMutex& operator=(const SpinningMutex&) = delete;
    void lock() noexcept {
        lock_unless([] { return false; });
    }
    void unlock() noexcept;
    bool try_lock() noexcept;

    // Takes the lock, unless `done()` (cheap, and once true stays true)
    // turns true while it is held by another: true when taken. A thread
    // that waits for the holder to do its work for it (a sync that covers
    // its record) leaves as soon as that is done, without queuing for a
    // lock it no longer needs.
    template <class Done>
    bool lock_unless(Done done) noexcept {
        for (int i = 0; i < kSpins; ++i) {
            if (state_.load(std::memory_order_relaxed) == 0 && try_lock()) return true;
            if (done()) return false;
            pause();
        }
        // Marked as slept on from here; whoever lets go then wakes one sleeper.
        for (;;) {
            if (state_.exchange(2, std::memory_order_acquire) == 0) return true;
            if (done()) return false;
            sleep_while_taken();
        }
    }

private:
    // Some tens of microseconds, depending on the processor: far longer
    // than the lock is held, far shorter than a sleep and a wake-up cost a
    // busy machine.
    static constexpr int kSpins = 2000;
    static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    void sleep_while_taken() noexcept;

    // 0: free; 1: taken; 2: taken, and a thread may sleep on it.
    std::atomic<std::uint32_t> state_{0};
};

// The store's lock: every request holds it, from every thread of the
// runtime, around its store operation and the queuing of its record.
using StoreLock = SpinningMutex;

// A deposit's journal record without its blob, built before the store's lock
// is taken so that the lock covers only the write.
struct PreparedDeposit {
    ByteArray<kJournalRecordHeadSize + kJournalDepositFixedSize> head{};
    ByteView blob;
};
PreparedDeposit prepare_deposit_record(const RelayToken& token, std::uint64_t time, ByteView blob);

// The warning line every persistence failure prints on standard error; the
// relay goes on serving from memory.
void report_persist_failure(const Error& error);

class RelayPersistence {
public:
    explicit RelayPersistence(std::string snapshot_path);
    RelayPersistence(const RelayPersistence&) = delete;
    RelayPersistence& operator=(const RelayPersistence&) = delete;
    ~RelayPersistence();

    const std::string& snapshot_path() const noexcept;

    // Start-up, before the store is shared: the snapshot, then the journal
    // that continues it. Returns the number of blobs the store then holds.
    // A file that exists but cannot be read is an error.
    Result<std::uint64_t> restore(RelayStore& store);

    // Start-up: sweeps expired blobs, writes the store as a new snapshot
    // with an empty journal, and starts the syncing thread.
    Result<void> begin(RelayStore& store, std::uint64_t now);

    // With the store's lock held, right after the store took the change:
    // queues its record and returns the ticket to wait for. For a deposit
    // 0 means that the journal is broken and the record cannot be kept: the
    // deposit is to be taken back and refused. Every other deposit ticket is
    // followed by durable() and then deposit_settled(), after the deposit
    // was taken back if it had to be. For a pull 0 means nothing to wait for.
    std::uint64_t record_deposit(const PreparedDeposit& record);
    void deposit_settled();
    std::uint64_t record_pull(const RelayToken& token, std::uint64_t removed);

    // Complete once every record up to `ticket` is synced to disk: true;
    // false when that failed (and was reported).
    Task<bool> durable(std::uint64_t ticket);
    // Complete once every record up to `ticket` is written to the journal
    // (which a killed process does not undo): true; false when that failed.
    Task<bool> written(std::uint64_t ticket);
    // Blocks until every record queued so far is written.
    void flush();

    // Sweeps expired blobs and folds the journal into a new snapshot. Blocks;
    // takes `lock` (the store's) itself for the steps that need the store,
    // which are short: the new snapshot is made from the files. After a
    // journal failure the whole store is written under the lock.
    void compact(StoreLock& lock, RelayStore& store, std::uint64_t now);

    // True after a journal write or sync failed, until a fold succeeds.
    bool broken() const noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace wendlar
