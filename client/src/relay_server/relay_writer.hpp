// The one writer of the relay's database, on a thread of its own. A request
// that changed the store hands it the change (a deposit's row, the rows a
// pull or a sweep removed) and waits; the writer commits everything queued
// in one transaction (group commit), then settles each change: kept, or
// undone in the store and not kept. A batch is the only unit of success or
// failure.
//
// A commit that fails is rolled back: each deposit in it is withdrawn from
// the store and refused, each pull's blobs go back into their queue. A
// failure of the commit itself leaves its outcome unknown (a log whose sync
// failed may still reach the disk): the writer then closes and reopens the
// database and settles the batch by what the reopened database holds (what a
// restart would serve). After a failure the relay refuses deposits until the
// store can be written again; pulls go on, and on a full disk they have the
// room of a reserve file beside the database, freed when the disk fills and
// made again once there is room for it twice over.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "relay_server/relay_db.hpp"
#include "wendlar/core/relay.hpp"

namespace wendlar {

// The write-ahead log is checkpointed between batches once it holds this
// many pages (4 KiB each).
inline constexpr std::uint64_t kRelayCheckpointPages = 512;
// The reserve file beside the database: room for pulls on a full disk.
inline constexpr std::uint64_t kRelayReserveBytes = 8 * 1024 * 1024;
// A sweep's rows leave the database this many per transaction.
inline constexpr std::size_t kRelaySweepChunk = 1000;

// "<data>.reserve".
std::string relay_reserve_path(const std::string& data_path);

// One request's change of the store, as the writer takes it. It lives in
// the request's frame until it is settled.
struct RelayChange {
    enum class Kind : std::uint8_t { Deposit, Pull, Sweep };
    Kind kind = Kind::Deposit;
    RelayToken token{};
    // A deposit: its row (the blob is the request's own bytes).
    std::uint64_t id = 0;
    std::uint64_t time = 0;
    ByteView blob;
    // A pull: what it took out of the store, given back to the store when
    // the change is not kept.
    PulledBlobs pulled;
    // A sweep: the rows it dropped.
    std::vector<std::uint64_t> swept;
    // Once settled: whether the database holds the change.
    bool kept = false;

private:
    friend class RelayWriter;
    bool settled_ = false;
    std::move_only_function<void()> resume_;
};

struct RelayWriterOptions {
    // The SQLite VFS of the database (empty: the default), for reopening it.
    std::string vfs;
    std::uint64_t checkpoint_pages = kRelayCheckpointPages;
    std::uint64_t reserve_bytes = kRelayReserveBytes;
    // How long after a failure the writer tries to take deposits again, and
    // how often while it cannot.
    std::chrono::milliseconds retry_pause{1000};
    // Between two tries to reopen the database after a failed commit.
    std::chrono::milliseconds reopen_pause{100};
};

// What the writers of this process have committed: batches, and the
// changes in them (for the benchmark's batch size).
struct RelayWriterTotals {
    std::uint64_t batches = 0;
    std::uint64_t changes = 0;
};

class RelayWriter {
public:
    static RelayWriterTotals totals() noexcept;

    // Takes over `db`; changes it could not keep are undone in `store`
    // under `store_lock`.
    RelayWriter(std::unique_ptr<RelayDb> db, std::mutex& store_lock, RelayStore& store, RelayWriterOptions options);
    // Settles what is queued, then stops the thread and closes the database.
    ~RelayWriter();
    RelayWriter(const RelayWriter&) = delete;
    RelayWriter& operator=(const RelayWriter&) = delete;

    // With the store's lock held, right after the store took the change.
    void enqueue(RelayChange& change);
    // Completes once the change is settled; change.kept says how.
    Task<void> settled(RelayChange& change);

    // True while deposits are refused: the store could not be written.
    bool refusing() const noexcept { return refusing_.load(std::memory_order_relaxed); }

private:
    enum class Outcome { Kept, NotKept };
    void run();
    void write(std::vector<RelayChange*>& batch);
    Outcome commit(const std::vector<RelayChange*>& changes);
    Outcome find_out(const std::vector<RelayChange*>& changes);
    void undo(const std::vector<RelayChange*>& changes);
    void settle(RelayChange& change, bool kept);
    void failed(const std::string& what, int rc);
    void tend();
    bool make_reserve(bool with_headroom);
    void free_reserve();

    std::unique_ptr<RelayDb> db_;  // null while it cannot be opened
    const std::string path_;
    std::mutex& store_lock_;
    RelayStore& store_;
    const RelayWriterOptions options_;
    const std::string reserve_path_;
    bool reserve_held_ = false;
    // Deposits withdrawn after a pull had taken them (see write()).
    std::vector<std::uint64_t> stray_;

    std::atomic<bool> refusing_{false};
    std::chrono::steady_clock::time_point last_try_{};

    std::mutex m_;  // the queue, `stop_`, and every change's settling
    std::condition_variable wake_;
    std::vector<RelayChange*> queue_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace wendlar
