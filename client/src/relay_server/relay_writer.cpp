#include "relay_server/relay_writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/posix_file.hpp"
#include "base/print.hpp"

namespace wendlar {

namespace {

using Clock = std::chrono::steady_clock;

// After a failed commit, how often the database is reopened to find out
// what it holds.
constexpr int kReopenTries = 3;
// Free pages given back to the file system at a time while the reserve
// cannot be made.
constexpr std::uint64_t kGiveBackPages = 2048;

std::atomic<std::uint64_t> committed_batches{0}, committed_changes{0};

// The rows a change removes.
void removed_ids(const RelayChange& c, std::vector<std::uint64_t>& out) {
    if (c.kind == RelayChange::Kind::Pull) {
        c.pulled.blobs.append_ids(out);
        c.pulled.dropped.append_ids(out);
    } else if (c.kind == RelayChange::Kind::Sweep) {
        out.insert(out.end(), c.swept.begin(), c.swept.end());
    }
}

// Whether `db` holds what the batch `changes` committed. A transaction is
// whole or absent, so one row tells: a deposit's, unless the batch removed
// it again; else the rows it removed (when none is there, the database is
// as the batch left it either way).
Result<bool> holds_batch(RelayDb& db, const std::vector<RelayChange*>& changes) {
    std::vector<std::uint64_t> removed;
    for (const RelayChange* c : changes) removed_ids(*c, removed);
    const std::set<std::uint64_t> gone(removed.begin(), removed.end());
    std::set<std::uint64_t> added;
    for (const RelayChange* c : changes) {
        if (c->kind != RelayChange::Kind::Deposit) continue;
        if (!gone.contains(c->id)) return db.holds(c->id);
        added.insert(c->id);
    }
    for (std::uint64_t id : gone) {
        if (added.contains(id)) continue;
        auto there = db.holds(id);
        if (!there || *there) return there ? Result<bool>(false) : there;
    }
    return true;
}

}  // namespace

std::string relay_reserve_path(const std::string& data_path) { return data_path + ".reserve"; }

RelayWriterTotals RelayWriter::totals() noexcept {
    return {committed_batches.load(std::memory_order_relaxed), committed_changes.load(std::memory_order_relaxed)};
}

RelayWriter::RelayWriter(std::unique_ptr<RelayDb> db, std::mutex& store_lock, RelayStore& store,
                         RelayWriterOptions options)
    : db_(std::move(db)), path_(db_->path()), store_lock_(store_lock), store_(store), options_(std::move(options)),
      reserve_path_(relay_reserve_path(path_)) {
    last_try_ = Clock::now();
    if (!make_reserve(false)) {
        refusing_ = true;
        print_err(
            fmt::format("[relay] WARNING: could not persist state: no room for the reserve file {}; deposits "
                        "are refused until the store can be written again\n",
                        reserve_path_));
    }
    thread_ = std::thread([this] { run(); });
}

RelayWriter::~RelayWriter() {
    {
        std::lock_guard g(m_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void RelayWriter::enqueue(RelayChange& change) {
    {
        std::lock_guard g(m_);
        queue_.push_back(&change);
    }
    wake_.notify_one();
}

Task<void> RelayWriter::settled(RelayChange& change) {
    // Resumed through the runtime, which may end (with the task) while the
    // writer is still at it.
    co_await resumed_from_elsewhere([this, &change](std::function<void()> resume) {
        std::unique_lock l(m_);
        if (change.settled_) {
            l.unlock();
            resume();
            return;
        }
        change.resume_ = std::move(resume);
    });
}

void RelayWriter::settle(RelayChange& change, bool kept) {
    std::move_only_function<void()> resume;
    {
        std::lock_guard g(m_);
        change.kept = kept;
        change.settled_ = true;
        resume = std::move(change.resume_);
    }
    // `change` may be gone from here on.
    if (resume) resume();
}

void RelayWriter::run() {
    std::unique_lock l(m_);
    for (;;) {
        const auto due = [&] { return stop_ || !queue_.empty(); };
        if (refusing_)
            wake_.wait_for(l, options_.retry_pause, due);
        else
            wake_.wait(l, due);
        std::vector<RelayChange*> batch;
        batch.swap(queue_);
        const bool stopping = stop_;
        l.unlock();
        if (!batch.empty()) write(batch);
        tend();
        l.lock();
        if (stopping && queue_.empty()) return;
    }
}

void RelayWriter::write(std::vector<RelayChange*>& batch) {
    // Deposits are refused unwritten while the store cannot take them.
    std::vector<RelayChange*> tried, refused;
    const bool deposits_taken = !refusing_ && db_;
    for (RelayChange* c : batch)
        (c->kind == RelayChange::Kind::Deposit && !deposits_taken ? refused : tried).push_back(c);
    const bool kept = !tried.empty() && db_ && commit(tried) == Outcome::Kept;
    if (kept) {
        committed_batches.fetch_add(1, std::memory_order_relaxed);
        committed_changes.fetch_add(tried.size(), std::memory_order_relaxed);
    }

    std::vector<RelayChange*> undone = refused;
    if (!kept) undone.insert(undone.end(), tried.begin(), tried.end());
    // Deposits that a pull took before they were refused: that pull, in
    // this batch or the next, hands them out to no one.
    std::vector<std::uint64_t> stray = std::exchange(stray_, {});
    if (!undone.empty()) {
        std::lock_guard g(store_lock_);
        // Pulls first: a deposit they took goes back before it is withdrawn
        // (one withdrawn before does not go back).
        for (RelayChange* c : undone) {
            if (c->kind != RelayChange::Kind::Pull) continue;
            withhold_blobs(c->pulled, stray);
            return_blobs(store_, c->token, std::move(c->pulled));
        }
        for (RelayChange* c : undone)
            if (c->kind == RelayChange::Kind::Deposit && !withdraw_blob(store_, c->token, c->id))
                stray_.push_back(c->id);
    }
    stray.insert(stray.end(), stray_.begin(), stray_.end());
    for (RelayChange* c : batch) {
        const bool held = kept && (c->kind != RelayChange::Kind::Deposit || deposits_taken);
        if (held && c->kind == RelayChange::Kind::Pull) withhold_blobs(c->pulled, stray);
        settle(*c, held);
    }
}

RelayWriter::Outcome RelayWriter::commit(const std::vector<RelayChange*>& changes) {
    int rc = db_->begin();
    std::vector<std::uint64_t> ids;
    for (const RelayChange* c : changes) {
        if (rc != SQLITE_OK) break;
        if (c->kind == RelayChange::Kind::Deposit) {
            rc = db_->put(c->id, c->token, c->time, c->blob);
            continue;
        }
        ids.clear();
        removed_ids(*c, ids);
        for (std::uint64_t id : ids)
            if ((rc = db_->remove(id)) != SQLITE_OK) break;
    }
    const bool committing = rc == SQLITE_OK;
    if (committing && (rc = db_->commit()) == SQLITE_OK) return Outcome::Kept;
    // A failed commit may or may not have put the batch in the log, where
    // it may reach the disk later; a failed write leaves frames in the log
    // that no commit holds. Either way the database is opened afresh.
    failed(committing ? "committing to" : "writing to", rc);
    return find_out(changes);
}

RelayWriter::Outcome RelayWriter::find_out(const std::vector<RelayChange*>& changes) {
    // Closing lets go of what SQLite does not count as committed; the
    // reopened database recovers what its files hold.
    db_.reset();
    for (int attempt = 0; attempt < kReopenTries; ++attempt) {
        if (attempt != 0) std::this_thread::sleep_for(options_.reopen_pause);
        auto db = RelayDb::open(path_, options_.vfs);
        if (!db) continue;
        auto held = holds_batch(**db, changes);
        if (!held) continue;
        db_ = std::move(*db);
        if (!*held) return Outcome::NotKept;
        // What it holds is what a restart serves, so the batch is kept
        // (refusing it would bring its deposits back after a restart, and
        // lose the blobs its pulls took). A checkpoint syncs the log before
        // it copies it into the database file; while that fails, deposits
        // stay refused (see tend()).
        for (int sync = 0; sync < kReopenTries && db_->checkpoint() != SQLITE_OK; ++sync)
            std::this_thread::sleep_for(options_.reopen_pause);
        return Outcome::Kept;
    }
    // Doubt refuses: the writer reopens the database later.
    return Outcome::NotKept;
}

void RelayWriter::failed(const std::string& what, int rc) {
    if ((rc & 0xff) == SQLITE_FULL) free_reserve();
    last_try_ = Clock::now();
    if (refusing_.exchange(true)) return;
    print_err(
        fmt::format("[relay] WARNING: could not persist state: {} the relay store {}: {}; deposits are refused "
                    "until the store can be written again\n",
                    what, path_, db_ ? db_->error_text(rc) : sqlite3_errstr(rc)));
}

void RelayWriter::tend() {
    // Without the reserve, pulls have only the log's own room: it is
    // checkpointed after each of them.
    if (db_ && (db_->wal_frames() >= options_.checkpoint_pages || (!reserve_held_ && db_->wal_frames() != 0)))
        if (const int rc = db_->checkpoint(); rc != SQLITE_OK) failed("checkpointing", rc);
    if (!refusing_ || Clock::now() - last_try_ < options_.retry_pause) return;
    last_try_ = Clock::now();
    if (!db_) {
        auto db = RelayDb::open(path_, options_.vfs);
        if (!db) return;
        db_ = std::move(*db);
    }
    if (!reserve_held_) {
        // What pulls freed inside the database goes back to the file system.
        (void)db_->give_back(kGiveBackPages);
        (void)db_->checkpoint();
        if (!make_reserve(true)) return;
    }
    // One small write of its own, synced, before deposits are taken again.
    if (db_->probe() != SQLITE_OK || db_->checkpoint() != SQLITE_OK) return;
    refusing_ = false;
    print_err("[relay] the store is on disk again; deposits are accepted\n");
}

bool RelayWriter::make_reserve(bool with_headroom) {
    if (reserve_held_) return true;
    // Made again only with as much room again beside it, so that the
    // deposits taken then do not fill the disk at once.
    struct statvfs fs {};
    if (with_headroom && ::statvfs(parent_dir(reserve_path_).c_str(), &fs) == 0 &&
        static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < 2 * options_.reserve_bytes)
        return false;
    const int fd = ::open(reserve_path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(options_.reserve_bytes));
    if (rc == EOPNOTSUPP || rc == EINVAL) {
        // Where space cannot be allocated ahead, zeros take it.
        const std::vector<std::uint8_t> zeros(1 << 16, 0);
        rc = 0;
        for (std::uint64_t at = 0; at < options_.reserve_bytes && rc == 0;) {
            const ssize_t n = ::pwrite(fd, zeros.data(),
                                       std::min<std::uint64_t>(zeros.size(), options_.reserve_bytes - at),
                                       static_cast<off_t>(at));
            if (n <= 0)
                rc = n < 0 ? errno : ENOSPC;
            else
                at += static_cast<std::uint64_t>(n);
        }
    }
    ::close(fd);
    if (rc != 0) {
        ::unlink(reserve_path_.c_str());
        return false;
    }
    reserve_held_ = true;
    return true;
}

void RelayWriter::free_reserve() {
    if (!reserve_held_) return;
    ::unlink(reserve_path_.c_str());
    reserve_held_ = false;
}

}  // namespace wendlar
