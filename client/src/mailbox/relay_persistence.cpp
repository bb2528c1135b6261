#include "mailbox/relay_persistence.hpp"

#include <unistd.h>
#include <zlib.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "mailbox/relay_files.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {

namespace {

namespace asio = boost::asio;

// No deposit carries more than one frame's payload, so no journal body is
// larger than this; a longer length is damage.
constexpr std::size_t kMaxJournalBody = kJournalDepositFixedSize + 65536;
constexpr std::size_t kJournalPullBodySize = 1 + 32 + 8;
constexpr std::size_t kJournalSweepBodySize = 1 + 8;

std::uint32_t crc_of(std::uint32_t crc, ByteView bytes) {
    // zlib takes lengths in 32 bits; journal bodies are far smaller.
    return static_cast<std::uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
}

std::uint32_t crc_start() { return static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0)); }

// A small record (pull or sweep): head and body in one buffer.
Bytes small_record(ByteView body) {
    ByteWriter w(kJournalRecordHeadSize + body.size());
    w.u32(static_cast<std::uint32_t>(body.size())).u32(crc_of(crc_start(), body)).bytes(body);
    return std::move(w).take();
}

struct JournalHeader {
    JournalId id{};
    JournalMark base;
};

Bytes encode_header(const JournalHeader& h) {
    ByteWriter w(kJournalHeaderSize);
    w.text(kJournalMagic).bytes(h.id).bytes(h.base.id).u64(h.base.offset);
    return std::move(w).take();
}

JournalId fresh_journal_id() {
    for (;;) {
        JournalId id = random_array<kJournalIdSize>();
        if (id != JournalId{}) return id;  // the zero id means "no base"
    }
}

// Applies the journal's records from the reader's position; stops at the
// first damaged or cut-short record.
Result<std::uint64_t> replay_records(relayfile::Reader& reader, RelayStore& store) {
    std::uint64_t applied = 0;
    Bytes body;
    for (;;) {
        ByteArray<kJournalRecordHeadSize> head{};
        auto got = reader.read(head);
        if (!got) return fail(std::move(got.error()));
        if (!*got) break;
        ByteReader h(head);
        const std::uint32_t length = *h.u32();
        const std::uint32_t crc = *h.u32();
        if (length == 0 || length > kMaxJournalBody) break;
        body.resize(length);
        got = reader.read(body);
        if (!got) return fail(std::move(got.error()));
        if (!*got || crc_of(crc_start(), body) != crc) break;

        ByteReader b(body);
        const std::uint8_t kind = *b.u8();
        if (kind == kJournalDeposit && length >= kJournalDepositFixedSize) {
            const RelayToken token = *b.array<32>();
            const std::uint64_t time = *b.u64();
            restore_blob(store, token, time, b.rest());
        } else if (kind == kJournalPull && length == kJournalPullBodySize) {
            const RelayToken token = *b.array<32>();
            restore_pull(store, token, *b.u64());
        } else if (kind == kJournalSweep && length == kJournalSweepBodySize) {
            purge_expired_blobs(store, *b.u64());
        } else {
            break;
        }
        ++applied;
    }
    return applied;
}

}  // namespace

std::string relay_journal_path(const std::string& snapshot_path) { return snapshot_path + ".journal"; }

PreparedDeposit prepare_deposit_record(const RelayToken& token, std::uint64_t time, ByteView blob) {
    PreparedDeposit out;
    out.blob = blob;
    ByteWriter fixed(kJournalDepositFixedSize);
    fixed.u8(kJournalDeposit).bytes(token).u64(time);
    const std::uint32_t crc = crc_of(crc_of(crc_start(), fixed.view()), blob);
    ByteWriter head(out.head.size());
    head.u32(static_cast<std::uint32_t>(kJournalDepositFixedSize + blob.size())).u32(crc).bytes(fixed.view());
    std::copy(head.view().begin(), head.view().end(), out.head.begin());
    return out;
}

void report_persist_failure(const Error& error) {
    std::fprintf(stderr, "[relay] WARNING: could not persist state: %s\n", error.chain().c_str());
    std::fflush(stderr);
}

// --- The journal, its group commit and its folding ---------------------------

struct RelayPersistence::Impl {
    // Runs the waiting task's continuation on the spot; `executor` is where
    // it must run (tracked, so the task's runtime stays up meanwhile).
    struct Waiter {
        std::uint64_t ticket;
        bool needs_sync;  // a deposit: on disk; a pull: written
        asio::any_io_executor executor;
        std::move_only_function<void()> resume;
    };
    struct Journal {
        relayfile::Fd fd;
        JournalId id{};
        std::atomic<std::uint64_t> size{0};  // bytes written
    };

    std::string snapshot_path;
    std::string snapshot_temp;
    std::string journal_path;
    std::string journal_temp;

    std::atomic<bool> is_broken{false};

    // The records appended under the store's lock wait in `pending` until a
    // request that needs its own record written takes all of them at once,
    // on its own thread (one write at a time; the others wait and are
    // resumed when it is done). Deposits then wait for a sync, which covers
    // all that was written before it began, so concurrent deposits share
    // one: a slow one is the syncing thread's, so that no runtime thread
    // waits for the disk; one that takes next to no time is done by a
    // waiting request itself.
    // Folds replace the journal with the store's lock held and no write
    // running.
    std::mutex m;
    std::condition_variable idle;  // no write running
    std::condition_variable wake;  // the syncing thread's
    std::shared_ptr<Journal> journal;
    Bytes pending, batch;
    bool writing = false;
    bool syncing = false;
    bool sync_idle = false;  // the syncing thread sleeps on `wake`
    // Syncs that take next to no time (tmpfs, a disk with a protected
    // cache) cost less than handing them to the syncing thread.
    std::chrono::nanoseconds sync_average{std::chrono::milliseconds(1)};
    bool fast_sync = false;
    bool stop = false;
    std::thread syncer;
    std::uint64_t appended = 0;  // tickets handed out
    std::uint64_t written = 0;   // tickets written to the journal
    std::uint64_t synced = 0;    // tickets on disk
    std::vector<Waiter> waiters;

    explicit Impl(std::string path)
        : snapshot_path(std::move(path)),
          snapshot_temp(snapshot_temp_path(snapshot_path)),
          journal_path(relay_journal_path(snapshot_path)),
          journal_temp(journal_path + ".tmp") {}

    ~Impl() {
        {
            std::lock_guard g(m);
            stop = true;
        }
        wake.notify_all();
        if (syncer.joinable()) syncer.join();
    }

    bool ready(std::uint64_t ticket, bool needs_sync) const { return ticket <= (needs_sync ? synced : written); }
    // Which running step a request waits for: its record's write, or the
    // sync after it.
    bool waits_for_write(std::uint64_t ticket) const { return ticket > written; }

    // Resumes the waiters, one posted run per runtime.
    static void complete(std::vector<Waiter> done) {
        while (!done.empty()) {
            asio::any_io_executor ex = done.front().executor;
            std::vector<std::move_only_function<void()>> group;
            std::erase_if(done, [&](Waiter& w) {
                if (w.executor != ex) return false;
                group.push_back(std::move(w.resume));
                return true;
            });
            asio::post(ex, [group = std::move(group)]() mutable {
                for (auto& resume : group) resume();
            });
        }
    }

    // With `m` held, after a write or a sync: the waiters that are done, and
    // one to take up each step that is free and still wanted.
    std::vector<Waiter> take_resumable() {
        std::vector<Waiter> done;
        auto split = std::partition(waiters.begin(), waiters.end(),
                                    [&](const Waiter& w) { return !ready(w.ticket, w.needs_sync); });
        std::move(split, waiters.end(), std::back_inserter(done));
        waiters.erase(split, waiters.end());
        auto hand_over = [&](auto wants) {
            auto it = std::find_if(waiters.begin(), waiters.end(), wants);
            if (it == waiters.end()) return;
            done.push_back(std::move(*it));
            waiters.erase(it);
        };
        if (!writing) hand_over([&](const Waiter& w) { return waits_for_write(w.ticket); });
        if (fast_sync && !syncing) hand_over([&](const Waiter& w) { return !waits_for_write(w.ticket) && w.needs_sync; });
        return done;
    }

    // With `m` held: the syncing thread is to do the sync that is wanted.
    bool thread_should_sync() const { return !fast_sync && !syncing && sync_wanted(); }

    // With `m` held: a deposit whose record is written waits for a sync.
    bool sync_wanted() const {
        return std::any_of(waiters.begin(), waiters.end(),
                           [&](const Waiter& w) { return w.needs_sync && w.ticket <= written && w.ticket > synced; });
    }

    // The caller has set `writing`. Blocks.
    void write_pending() {
        std::unique_lock l(m);
        std::swap(pending, batch);
        const std::uint64_t last = appended;
        std::shared_ptr<Journal> j = journal;
        l.unlock();
        if (!batch.empty() && !is_broken.load()) {
            if (auto w = relayfile::write_all(j->fd.get(), batch); !w) {
                report_persist_failure(w.error());
                is_broken = true;
            } else {
                j->size += batch.size();
            }
        }
        batch.clear();
        l.lock();
        written = std::max(written, last);
        writing = false;
        auto done = take_resumable();
        const bool wakes = sync_idle && thread_should_sync();
        l.unlock();
        idle.notify_all();
        if (wakes) wake.notify_one();
        complete(std::move(done));
    }

    // The caller has set `syncing`. Blocks.
    void sync_written() {
        std::unique_lock l(m);
        const std::uint64_t target = written;
        std::shared_ptr<Journal> j = journal;
        l.unlock();
        const auto t0 = std::chrono::steady_clock::now();
        if (!is_broken.load()) {
            if (auto d = relayfile::sync_data(j->fd.get()); !d) {
                report_persist_failure(d.error());
                is_broken = true;
            }
        }
        const auto took = std::chrono::steady_clock::now() - t0;
        l.lock();
        synced = std::max(synced, target);
        syncing = false;
        sync_average = (sync_average * 7 + took) / 8;
        fast_sync = sync_average < std::chrono::microseconds(100);
        auto done = take_resumable();
        const bool wakes = sync_idle && thread_should_sync();
        l.unlock();
        if (wakes) wake.notify_one();
        complete(std::move(done));
    }

    void run_syncer() {
        std::unique_lock l(m);
        for (;;) {
            sync_idle = true;
            wake.wait(l, [&] { return stop || thread_should_sync(); });
            sync_idle = false;
            if (stop) return;
            syncing = true;
            l.unlock();
            sync_written();
            l.lock();
        }
    }

    // Completes once `ticket` is written (or synced), doing the write itself
    // when nobody is at it.
    static Task<void> commit(Impl* impl, std::uint64_t ticket, bool needs_sync) {
        if (ticket == 0) co_return;
        for (;;) {
            enum class Step { wait, write, sync } step = Step::wait;
            {
                std::lock_guard g(impl->m);
                if (impl->ready(ticket, needs_sync)) co_return;
                if (impl->waits_for_write(ticket)) {
                    if (!impl->writing) step = Step::write, impl->writing = true;
                } else if (impl->fast_sync && !impl->syncing) {
                    step = Step::sync, impl->syncing = true;
                }
            }
            if (step == Step::write) {
                impl->write_pending();
                continue;
            }
            if (step == Step::sync) {
                impl->sync_written();
                continue;
            }
            co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
                [impl, ticket, needs_sync](auto handler) {
                    auto ex = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                                           asio::execution::outstanding_work.tracked);
                    Waiter w{ticket, needs_sync, ex, [h = std::move(handler)]() mutable { std::move(h)(); }};
                    std::unique_lock l(impl->m);
                    // Wait while somebody does the step this request needs
                    // (a slow sync is always the syncing thread's).
                    const bool for_write = impl->waits_for_write(ticket);
                    const bool step_taken = for_write ? impl->writing : (impl->syncing || !impl->fast_sync);
                    if (!impl->ready(ticket, needs_sync) && step_taken) {
                        impl->waiters.push_back(std::move(w));
                        const bool wakes = !for_write && impl->sync_idle && impl->thread_should_sync();
                        l.unlock();
                        if (wakes) impl->wake.notify_one();
                        return;
                    }
                    // Done meanwhile, or the step is free now: look again.
                    l.unlock();
                    std::vector<Waiter> one;
                    one.push_back(std::move(w));
                    complete(std::move(one));
                },
                asio::use_awaitable);
        }
    }

    // Writes everything appended so far, from any thread. Blocks.
    void flush_now() {
        {
            std::unique_lock l(m);
            idle.wait(l, [&] { return !writing; });
            writing = true;
        }
        write_pending();
    }

    // Every ticket handed out is on disk (a fold has just made it so).
    void all_synced() {
        std::vector<Waiter> done;
        {
            std::lock_guard g(m);
            written = synced = appended;
            done = take_resumable();
        }
        complete(std::move(done));
    }

    // With the store's lock held: queues one record.
    std::uint64_t append(ByteView first, ByteView second) {
        if (is_broken.load()) return 0;
        std::lock_guard g(m);
        pending.insert(pending.end(), first.begin(), first.end());
        pending.insert(pending.end(), second.begin(), second.end());
        return ++appended;
    }

    // Writes the snapshot of `store` with `mark` under its temporary name,
    // syncs it and renames it over the snapshot.
    Result<void> install_snapshot(const RelayStore& store, const JournalMark& mark) {
        auto fd = relayfile::create_for_writing(snapshot_temp);
        if (!fd) return fail(std::move(fd.error()));
        auto done = write_relay_snapshot(fd->get(), store, mark);
        if (done) done = relayfile::sync_data(fd->get());
        if (done) done = relayfile::rename_file(snapshot_temp, snapshot_path);
        if (!done) {
            ::unlink(snapshot_temp.c_str());
            return done;
        }
        sync_dir_after_rename(snapshot_path);
        return {};
    }

    // The rename has happened whatever this says: a failure is reported and
    // the caller goes on as if the new file were in place.
    static void sync_dir_after_rename(const std::string& path) {
        if (auto d = relayfile::sync_parent_dir(path); !d) report_persist_failure(d.error());
    }

    // The writer fd of a new journal under its temporary name, with its header.
    Result<std::shared_ptr<Journal>> start_journal(const JournalMark& base) {
        auto fd = relayfile::create_for_writing(journal_temp);
        if (!fd) return fail(std::move(fd.error()));
        auto j = std::make_shared<Journal>();
        j->id = fresh_journal_id();
        const Bytes header = encode_header(JournalHeader{j->id, base});
        if (auto w = relayfile::write_all(fd->get(), header); !w) {
            ::unlink(journal_temp.c_str());
            return fail(std::move(w.error()));
        }
        j->size = header.size();
        j->fd = std::move(*fd);
        return j;
    }

    // Syncs the new journal, renames it over the journal and makes it the
    // one written to. With the store's lock held.
    Result<void> switch_to(std::shared_ptr<Journal> next) {
        auto done = relayfile::sync_data(next->fd.get());
        if (done) done = relayfile::rename_file(journal_temp, journal_path);
        if (!done) {
            ::unlink(journal_temp.c_str());
            return done;
        }
        {
            std::lock_guard g(m);
            journal = std::move(next);
        }
        is_broken = false;
        sync_dir_after_rename(journal_path);
        return {};
    }

    // Everything under the store's lock: a snapshot of the whole store that
    // names a new, empty journal, then that journal. Used at start and to
    // recover from a journal failure.
    Result<void> fold_whole(RelayStore& store, std::uint64_t now) {
        flush_now();
        purge_expired_blobs(store, now);
        auto next = start_journal(JournalMark{});
        if (!next) return fail(std::move(next.error()));
        // The snapshot goes first: until the new journal replaces the old
        // one, the old journal no longer continues the new snapshot and is
        // ignored.
        if (auto s = install_snapshot(store, JournalMark{(*next)->id, kJournalHeaderSize}); !s) {
            ::unlink(journal_temp.c_str());
            return s;
        }
        // The journal written so far no longer continues the snapshot in
        // place: without the new one, nothing more may be appended to it.
        if (auto s = switch_to(std::move(*next)); !s) {
            is_broken = true;
            return s;
        }
        return {};
    }

    // Copies the journal's bytes [from, to) to the end of `into`.
    Result<void> copy_journal(std::uint64_t from, std::uint64_t to, Journal& into) {
        if (from >= to) return {};
        auto in = relayfile::open_for_reading(journal_path);
        if (!in) return fail(std::move(in.error()));
        if (::lseek(in->get(), static_cast<off_t>(from), SEEK_SET) < 0) return fail(Error::last_os());
        relayfile::Reader reader(in->get());
        Bytes chunk;
        for (std::uint64_t left = to - from; left > 0;) {
            chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20)));
            auto got = reader.read(chunk);
            if (!got) return fail(std::move(got.error()));
            if (!*got) return fail("the relay journal is shorter than written");
            if (auto w = relayfile::write_all(into.fd.get(), chunk); !w) return w;
            into.size += chunk.size();
            left -= chunk.size();
        }
        return {};
    }
};

RelayPersistence::RelayPersistence(std::string snapshot_path)
    : impl_(std::make_unique<Impl>(std::move(snapshot_path))) {}

RelayPersistence::~RelayPersistence() = default;

const std::string& RelayPersistence::snapshot_path() const noexcept { return impl_->snapshot_path; }

bool RelayPersistence::broken() const noexcept { return impl_->is_broken.load(); }

Result<std::uint64_t> RelayPersistence::restore(RelayStore& store) {
    auto snapshot = restore_relay_snapshot(impl_->snapshot_path, store);
    if (!snapshot) return fail(Error("reading relay snapshot: " + snapshot.error().chain()));
    if (!snapshot->mark) return store.total_blobs();

    auto fd = relayfile::open_for_reading(impl_->journal_path);
    if (!fd) {
        if (relayfile::is_missing(fd.error())) return store.total_blobs();
        return fail(Error("reading relay journal: " + fd.error().chain()));
    }
    relayfile::Reader reader(fd->get());
    ByteArray<kJournalHeaderSize> raw{};
    auto got = reader.read(raw);
    if (!got) return fail(Error("reading relay journal: " + got.error().chain()));
    if (!*got) return store.total_blobs();
    ByteReader h(raw);
    if (as_text(*h.bytes(kJournalMagic.size())) != kJournalMagic) return store.total_blobs();
    JournalHeader header;
    header.id = *h.array<kJournalIdSize>();
    header.base.id = *h.array<kJournalIdSize>();
    header.base.offset = *h.u64();

    const JournalMark& mark = *snapshot->mark;
    if (header.id == mark.id) {
        if (mark.offset < kJournalHeaderSize) return store.total_blobs();
        // Skip to the mark through the same reader: the header is behind it.
        Bytes skip(static_cast<std::size_t>(std::min<std::uint64_t>(mark.offset - kJournalHeaderSize, 1 << 20)));
        for (std::uint64_t left = mark.offset - kJournalHeaderSize; left > 0;) {
            auto part = std::span(skip).first(static_cast<std::size_t>(std::min<std::uint64_t>(left, skip.size())));
            auto r = reader.read(part);
            if (!r) return fail(Error("reading relay journal: " + r.error().chain()));
            if (!*r) return store.total_blobs();
            left -= part.size();
        }
    } else if (header.base != mark) {
        return store.total_blobs();  // already folded into the snapshot
    }
    if (auto replayed = replay_records(reader, store); !replayed)
        return fail(Error("reading relay journal: " + replayed.error().chain()));
    return store.total_blobs();
}

Result<void> RelayPersistence::begin(RelayStore& store, std::uint64_t now) {
    if (auto f = impl_->fold_whole(store, now); !f) return f;
    impl_->syncer = std::thread([impl = impl_.get()] { impl->run_syncer(); });
    return {};
}

std::uint64_t RelayPersistence::record_deposit(const PreparedDeposit& record) {
    return impl_->append(record.head, record.blob);
}

std::uint64_t RelayPersistence::record_pull(const RelayToken& token, std::uint64_t removed) {
    if (removed == 0) return 0;
    ByteWriter body(kJournalPullBodySize);
    body.u8(kJournalPull).bytes(token).u64(removed);
    return impl_->append(small_record(body.view()), {});
}

Task<void> RelayPersistence::durable(std::uint64_t ticket) { return Impl::commit(impl_.get(), ticket, true); }

Task<void> RelayPersistence::written(std::uint64_t ticket) { return Impl::commit(impl_.get(), ticket, false); }

void RelayPersistence::flush() { impl_->flush_now(); }

void RelayPersistence::compact(std::mutex& lock, RelayStore& store, std::uint64_t now) {
    Impl& im = *impl_;
    if (im.is_broken.load()) {
        std::lock_guard g(lock);
        if (auto f = im.fold_whole(store, now); !f) {
            report_persist_failure(f.error());
            return;
        }
        im.all_synced();
        return;
    }

    // 1. The sweep goes into the journal too, so that the journal still
    //    continues the old snapshot should the new one not be installed;
    //    the new snapshot starts after it.
    JournalMark mark;
    {
        std::lock_guard g(lock);
        purge_expired_blobs(store, now);
        ByteWriter body(kJournalSweepBodySize);
        body.u8(kJournalSweep).u64(now);
        im.append(small_record(body.view()), {});
        im.flush_now();
        if (im.is_broken.load()) {
            if (auto f = im.fold_whole(store, now); !f) report_persist_failure(f.error());
            else im.all_synced();
            return;
        }
        mark = JournalMark{im.journal->id, im.journal->size.load()};
        // Only the write into the page cache happens under the lock; the
        // sync and the rename follow without it.
        auto fd = relayfile::create_for_writing(im.snapshot_temp);
        auto written = fd ? write_relay_snapshot(fd->get(), store, mark) : Result<void>(fail(std::move(fd.error())));
        if (!written) {
            ::unlink(im.snapshot_temp.c_str());
            report_persist_failure(written.error());
            return;
        }
    }
    // 2. Sync and install it; the journal from the mark on continues it.
    {
        auto fd = relayfile::open_for_reading(im.snapshot_temp);
        auto done = fd ? relayfile::sync_data(fd->get()) : Result<void>(fail(std::move(fd.error())));
        if (done) done = relayfile::rename_file(im.snapshot_temp, im.snapshot_path);
        if (!done) {
            ::unlink(im.snapshot_temp.c_str());
            report_persist_failure(done.error());
            return;
        }
        Impl::sync_dir_after_rename(im.snapshot_path);
    }
    // 3. Start a new journal from the old one's tail after the mark: the bulk
    //    is copied without the lock, the rest and the switch with it.
    auto next = im.start_journal(mark);
    if (!next) {
        report_persist_failure(next.error());
        return;
    }
    std::uint64_t copied = mark.offset;
    const std::uint64_t bulk = im.journal->size.load();
    if (auto c = im.copy_journal(copied, bulk, **next); !c) {
        ::unlink(im.journal_temp.c_str());
        report_persist_failure(c.error());
        return;
    }
    copied = bulk;
    std::lock_guard g(lock);
    im.flush_now();
    if (im.is_broken.load()) {
        ::unlink(im.journal_temp.c_str());
        if (auto f = im.fold_whole(store, now); !f) report_persist_failure(f.error());
        else im.all_synced();
        return;
    }
    auto done = im.copy_journal(copied, im.journal->size.load(), **next);
    if (done) done = im.switch_to(std::move(*next));
    if (!done) {
        ::unlink(im.journal_temp.c_str());
        report_persist_failure(done.error());
        return;
    }
    im.all_synced();
}

}  // namespace wendlar
