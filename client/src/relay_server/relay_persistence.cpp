#include "relay_server/relay_persistence.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "net/relay_wire.hpp"
#include "relay_server/relay_files.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {

namespace {

namespace asio = boost::asio;

// No deposit carries more than one frame's payload, so no journal body is
// larger than this; a longer length is damage.
constexpr std::size_t kMaxJournalBody = kJournalDepositFixedSize + 65536;
constexpr std::size_t kJournalPullBodySize = 1 + 32 + 8;
constexpr std::size_t kJournalSweepBodySize = 1 + 8;
// A fold copies the journal's tail to the next journal while requests go on
// appending to it; once at most this much is left (or after this many
// rounds), the rest is copied with the store's lock held.
constexpr std::uint64_t kTailCopiedUnderLock = 256 * 1024;
constexpr int kTailCopyRounds = 8;
constexpr std::size_t kHeadWindow = 4096;
constexpr std::uint64_t kNoRoomBeingMade = std::numeric_limits<std::uint64_t>::max();

std::uint32_t crc_of(std::uint32_t crc, ByteView bytes) {
    // zlib takes lengths in 32 bits; journal bodies are far smaller.
    return static_cast<std::uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
}

std::uint32_t crc_start() { return static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0)); }

// A fold runs beside the requests for a second or more without a pause of
// its own. Left alone, the system may keep a request's thread waiting
// behind it for a whole time slice (milliseconds): it gives way every
// little while instead, which costs it next to nothing when no one waits.
class GiveWay {
public:
    void operator()() {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < kEvery) return;
        std::this_thread::yield();
        last_ = std::chrono::steady_clock::now();
    }

private:
    static constexpr std::chrono::microseconds kEvery{200};
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Runs `work` and waits for it; where `idle`, on a thread of its own that
// runs only where no other thread of the machine wants to, so that a
// request's thread that wakes beside a fold takes the processor at once
// instead of waiting out the fold's time slice. (A thread given that policy
// cannot take its priority back without privileges, hence a thread for it
// alone.) Never for work that holds a lock requests take: it may wait long
// on a busy machine. Only where syncs cost nothing: on a disk, a request's
// sync can wait for the file system to finish what the fold's writes began,
// and a fold kept off the processor makes it wait longer (seen: the worst
// request during a fold grew by a millisecond or two).
Result<void> in_the_background(bool idle, const std::function<Result<void>()>& work) {
    if (!idle) return work();
    std::optional<Result<void>> result;
    try {
        std::thread background([&] {
            const sched_param no_priority{};
            (void)::sched_setscheduler(0, SCHED_IDLE, &no_priority);
            try {
                result.emplace(work());
            } catch (const std::exception& e) {
                result.emplace(fail(Error(e.what())));
            }
        });
        background.join();
    } catch (const std::system_error&) {
        return work();  // no thread to be had: here, then
    }
    return std::move(*result);
}

// Raises `a` to `v` unless it is higher already.
void raise(std::atomic<std::uint64_t>& a, std::uint64_t v) {
    for (std::uint64_t seen = a.load(); seen < v && !a.compare_exchange_weak(seen, v);) {}
}

// A small record (pull or sweep), head and body, on the stack: the pull's
// is made under the store's lock.
struct SmallRecord {
    ByteArray<kJournalRecordHeadSize + kJournalPullBodySize> bytes{};
    std::size_t size = 0;
    ByteView view() const noexcept { return ByteView(bytes.data(), size); }
};

SmallRecord small_record(ByteView body) {
    SmallRecord r;
    r.size = kJournalRecordHeadSize + body.size();
    store_u32_be(r.bytes.data(), static_cast<std::uint32_t>(body.size()));
    store_u32_be(r.bytes.data() + 4, crc_of(crc_start(), body));
    std::copy(body.begin(), body.end(), r.bytes.begin() + kJournalRecordHeadSize);
    return r;
}

SmallRecord sweep_record(std::uint64_t now) {
    ByteArray<kJournalSweepBodySize> body{};
    body[0] = kJournalSweep;
    store_u64_be(body.data() + 1, now);
    return small_record(body);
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

// What reading a stretch of the journal found.
struct JournalScan {
    std::uint64_t applied = 0;
    std::uint64_t damaged = 0;  // stretches skipped
    std::uint64_t damaged_bytes = 0;
    std::uint64_t end = 0;  // after the last whole record
};

// The body of the record at `at` when it is whole before `to`, passes its
// check and is of a known kind and size.
Result<bool> record_at(relayfile::WindowReader& file, std::uint64_t at, std::uint64_t to, Bytes& body) {
    if (at > to || to - at < kJournalRecordHeadSize) return false;
    ByteArray<kJournalRecordHeadSize> head{};
    auto got = file.read_at(at, head);
    if (!got || !*got) return got;
    ByteReader h(head);
    const std::uint32_t length = *h.u32();
    const std::uint32_t crc = *h.u32();
    if (length == 0 || length > kMaxJournalBody || length > to - at - kJournalRecordHeadSize) return false;
    body.resize(length);
    got = file.read_at(at + kJournalRecordHeadSize, body);
    if (!got || !*got) return got;
    if (crc_of(crc_start(), body) != crc) return false;
    switch (body[0]) {
        case kJournalDeposit: return length >= kJournalDepositFixedSize;
        case kJournalPull: return length == kJournalPullBodySize;
        case kJournalSweep: return length == kJournalSweepBodySize;
        default: return false;
    }
}

// A record at `at` whose head is whole and plausible but whose body runs
// past `to`: what a write cut off by a crash leaves at the end.
Result<bool> cut_short_at(relayfile::WindowReader& file, std::uint64_t at, std::uint64_t to) {
    if (to - at < kJournalRecordHeadSize) return true;
    ByteArray<4> length{};
    auto got = file.read_at(at, length);
    if (!got || !*got) return got;
    const std::uint32_t n = load_u32_be(length.data());
    return n != 0 && n <= kMaxJournalBody && n > to - at - kJournalRecordHeadSize;
}

// True when [from, to) holds only zero bytes (room made ahead of the
// records).
Result<bool> zeros_only(relayfile::WindowReader& file, std::uint64_t from, std::uint64_t to) {
    Bytes chunk;
    for (std::uint64_t at = from; at < to;) {
        chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(to - at, 1 << 16)));
        auto got = file.read_at(at, chunk);
        if (!got || !*got) return got;
        if (std::any_of(chunk.begin(), chunk.end(), [](std::uint8_t b) { return b != 0; })) return false;
        at += chunk.size();
    }
    return true;
}

// The end of the records at `at`, where nothing whole follows: the room
// made ahead of them (zeros), or a record whose writing a crash cut off,
// its body running past the end or into the zeros after it.
Result<bool> end_at(relayfile::WindowReader& file, std::uint64_t at, std::uint64_t to) {
    auto cut = cut_short_at(file, at, to);
    if (!cut || *cut) return cut;
    ByteArray<4> length{};
    auto got = file.read_at(at, length);
    if (!got || !*got) return got;
    const std::uint32_t n = load_u32_be(length.data());
    if (n == 0) return zeros_only(file, at, to);
    if (n > kMaxJournalBody) return false;
    return zeros_only(file, at + kJournalRecordHeadSize + n, to);
}

// Visits the records of [from, to) in order with (body, offset of the body).
// Past a record that fails its check, reading goes on at the next offset
// where a record passes, from the end of the damaged record when its length
// can be right; the end of the records (end_at) is no damage.
template <class Visit>
Result<JournalScan> scan_journal(relayfile::WindowReader& file, std::uint64_t from, std::uint64_t to, Visit&& visit) {
    JournalScan scan;
    Bytes body;
    std::uint64_t at = from;
    scan.end = from;
    while (at < to) {
        auto ok = record_at(file, at, to, body);
        if (!ok) return fail(std::move(ok.error()));
        if (*ok) {
            visit(ByteView(body), at + kJournalRecordHeadSize);
            ++scan.applied;
            at += kJournalRecordHeadSize + body.size();
            scan.end = at;
            continue;
        }
        // When its length can be right, the record it spans is passed over
        // whole: a blob never passes for records of its own.
        std::uint64_t scan_from = at + 1;
        ByteArray<4> length{};
        auto got = file.read_at(at, length);
        if (!got) return fail(std::move(got.error()));
        if (*got) {
            const std::uint32_t n = load_u32_be(length.data());
            if (n != 0 && n <= kMaxJournalBody && n <= to - at - kJournalRecordHeadSize)
                scan_from = at + kJournalRecordHeadSize + n;
        }
        std::optional<std::uint64_t> next;
        for (std::uint64_t q = scan_from; !next && q + kJournalRecordHeadSize <= to; ++q) {
            auto r = record_at(file, q, to, body);
            if (!r) return fail(std::move(r.error()));
            if (*r) next = q;
        }
        if (!next) {
            auto end = end_at(file, at, to);
            if (!end) return fail(std::move(end.error()));
            if (!*end) {
                ++scan.damaged;
                scan.damaged_bytes += to - at;
            }
            break;
        }
        ++scan.damaged;
        scan.damaged_bytes += *next - at;
        at = *next;
    }
    return scan;
}

// Applies one record to the store, as the change it recorded.
void apply_record(RelayStore& store, ByteView body) {
    ByteReader b(body);
    const std::uint8_t kind = *b.u8();
    if (kind == kJournalDeposit) {
        const RelayToken token = *b.array<32>();
        const std::uint64_t time = *b.u64();
        restore_blob(store, token, time, b.rest());
    } else if (kind == kJournalPull) {
        const RelayToken token = *b.array<32>();
        restore_pull(store, token, *b.u64());
    } else {
        purge_expired_blobs(store, *b.u64());
    }
}

// The header of a journal file; absent when the file is shorter than one,
// `magic_ok` false when its magic is wrong.
struct ReadHeader {
    JournalHeader header;
    bool magic_ok = false;
};
Result<std::optional<ReadHeader>> read_header(relayfile::WindowReader& file) {
    ByteArray<kJournalHeaderSize> raw{};
    auto got = file.read_at(0, raw);
    if (!got) return fail(std::move(got.error()));
    if (!*got) return std::optional<ReadHeader>{};
    ByteReader h(raw);
    ReadHeader out;
    out.magic_ok = as_text(*h.bytes(kJournalMagic.size())) == kJournalMagic;
    out.header.id = *h.array<kJournalIdSize>();
    out.header.base.id = *h.array<kJournalIdSize>();
    out.header.base.offset = *h.u64();
    return std::optional<ReadHeader>(out);
}

// Keeps the file at `path` as "<path>.unreadable-<unix seconds>" (with
// "-2", "-3"... when that name is taken); returns the name.
Result<std::string> keep_aside(const std::string& path) {
    const std::string base = path + ".unreadable-" + std::to_string(relay_unix_now());
    for (int n = 1;; ++n) {
        const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
        auto kept = relayfile::keep_as(path, aside);
        if (kept) return aside;
        if (n == 100 || kept.error().message != Error::os(EEXIST).message) return fail(std::move(kept.error()));
    }
}

}  // namespace

std::string relay_journal_path(const std::string& snapshot_path) { return snapshot_path + ".journal"; }

namespace {

long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value) {
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op | FUTEX_PRIVATE_FLAG, value, nullptr,
                     nullptr, 0);
}

}  // namespace

bool SpinningMutex::try_lock() noexcept {
    std::uint32_t free = 0;
    return state_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

void SpinningMutex::sleep_while_taken() noexcept { futex(state_, FUTEX_WAIT, 2); }

void SpinningMutex::unlock() noexcept {
    if (state_.exchange(0, std::memory_order_release) == 2) futex(state_, FUTEX_WAKE, 1);
}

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
    // A request waiting for its record to be written (`needs_sync` false)
    // or synced: its continuation, run on `executor` (tracked, so the task's
    // runtime stays up meanwhile).
    struct Waiter {
        std::uint64_t ticket;
        bool needs_sync;
        asio::any_io_executor executor;
        std::move_only_function<void()> resume;
    };
    struct Journal {
        relayfile::Fd fd;
        JournalId id{};
        std::atomic<std::uint64_t> size{0};  // bytes written
        // The file's end: zeros written ahead of the records on a disk, and
        // where zeros are being written (the syncing thread's).
        std::atomic<std::uint64_t> room_end{0};
        std::atomic<std::uint64_t> making_room_from{kNoRoomBeingMade};
        // Where the file lives in memory: its end, mapped, into which the
        // records are copied as they are appended (see append). Made ahead
        // by the syncing thread; `tail` is used under `tail_m`, or under
        // `queue_m` by the appender, and dropped under both (or under
        // `tail_m` alone once it is no longer the journal appended to).
        std::unique_ptr<relayfile::MappedTail> tail;
        std::atomic<bool> mapped{false};
        SpinningMutex tail_m;
    };

    std::string snapshot_path;
    std::string snapshot_temp;
    std::string journal_path;
    std::string journal_temp;

    // Set (under `m`) when a journal write or sync fails, cleared when a
    // fold has put the whole store on disk again.
    std::atomic<bool> is_broken{false};
    // Deposits recorded whose outcome their request has not acted on yet
    // (withdrawn from the store when the record could not be kept). A fold
    // that mends a broken journal waits until there are none, so that it
    // never writes a blob whose deposit was refused.
    std::atomic<std::uint64_t> deposits_in_flight{0};

    // The records appended under the store's lock wait in `pending` until a
    // request that needs its own record written takes the writer's turn
    // (`write_turn`) and writes all of them at once. A request that finds
    // the turn taken does not wait for it with its thread: it waits among
    // `waiters` while the writer in its turn goes on writing what has come
    // meanwhile, a few rounds at most, so that one write serves all that
    // queued behind the one before. A writer that lets the turn go with
    // requests still waiting wakes one of them to take it. A deposit waits
    // for a sync instead, which covers all that was written before it began,
    // so concurrent deposits share one; the syncing thread writes what is
    // pending before each of its syncs, so that a deposit's task is handed
    // on once and no runtime thread writes for it. Where syncs take next to
    // no time (tmpfs, a disk with a protected cache) the writer syncs as it
    // writes; what a change of that mode leaves unsynced is synced by a
    // waiting request in the sync's turn (`sync_turn`). A slow sync is the
    // syncing thread's, so that no runtime thread waits for the disk: the
    // deposit's task waits for it without a thread.
    // Where the journal's file lives in memory (tmpfs), a record is instead
    // copied into a mapping of the file as it is appended, which makes it
    // written and synced at once: no request waits for it and no system
    // call is made (append_mapped).
    // Folds take the writer's turn with the store's lock held. The order is
    // always: store lock, writer's turn, sync's turn, queue_m, a journal's
    // tail_m, m. The writer's turn is held for a few writes at most, the
    // sync's for one sync (a slow sync only ever by the syncing thread), a
    // tail's while it is extended, the others for a few instructions.
    SpinningMutex write_turn;
    SpinningMutex sync_turn;
    SpinningMutex queue_m;             // pending, and journal for its writer
    SpinningMutex m;                   // the rest
    std::condition_variable_any wake;  // the syncing thread's
    std::shared_ptr<Journal> journal;
    Bytes pending, batch;    // batch: the writer's, in its turn
    bool sync_idle = false;  // the syncing thread sleeps on `wake`
    bool room_wanted = false;  // the mapped tail runs short (under `m`)
    // What a sync takes, on average (nanoseconds; 0 until one was timed), and
    // whether that is next to nothing. Updated by whoever timed one; a lost
    // update among racing ones does not matter.
    std::atomic<std::int64_t> sync_average_ns{0};
    std::atomic<bool> fast_sync{false};
    bool stop = false;
    std::thread syncer;
    std::atomic<std::uint64_t> appended{0};  // tickets handed out (under queue_m)
    // Tickets written to the journal and on disk: raised (never lowered) by
    // the writer in its turn, the sync and the folds; read without a lock.
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> synced{0};
    std::vector<Waiter> waiters;
    std::atomic<std::size_t> waiting{0};         // waiters.size(), read without `m`
    std::atomic<std::size_t> writes_waiting{0};  // of them, those waiting for a write
    // When the journal broke: the tickets then written and synced, and the
    // last one handed out. The tickets after those, up to the last, never
    // reached the disk. Only the recent ones are kept: a request learns its
    // outcome as soon as the journal breaks.
    struct Failure {
        std::uint64_t written_ok, synced_ok, upto;
    };
    std::vector<Failure> failures;
    static constexpr std::size_t kFailuresKept = 64;
    // Where the records of the journal in use that the snapshot in place
    // lacks begin. Used by the folds only, one at a time.
    std::uint64_t folded_upto = kJournalHeaderSize;
    // A restore that read the snapshot and the journal that continues it
    // without damage: that journal, the offset its records for the snapshot
    // start at and the end of its last whole record. The start then goes on
    // writing it instead of writing the whole store anew.
    struct Continuation {
        JournalId id{};
        std::uint64_t from = 0, end = 0;
    };
    std::optional<Continuation> continuation;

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

    void note_sync(std::chrono::steady_clock::duration took) {
        static constexpr std::chrono::microseconds kFast{100};
        const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
        const std::int64_t before = sync_average_ns.load(std::memory_order_relaxed);
        const std::int64_t average = before == 0 ? std::max<std::int64_t>(ns, 1) : (before * 7 + ns) / 8;
        sync_average_ns.store(average, std::memory_order_relaxed);
        fast_sync = std::chrono::nanoseconds(average) < kFast;
    }

    // Syncs a journal's file, timing it.
    Result<void> timed_sync(int fd) {
        const auto t0 = std::chrono::steady_clock::now();
        auto d = relayfile::sync_data(fd);
        if (d) note_sync(std::chrono::steady_clock::now() - t0);
        return d;
    }

    // With `m` held.
    bool failed(std::uint64_t ticket, bool needs_sync) const {
        return std::any_of(failures.begin(), failures.end(), [&](const Failure& f) {
            return ticket > (needs_sync ? f.synced_ok : f.written_ok) && ticket <= f.upto;
        });
    }
    bool ready(std::uint64_t ticket, bool needs_sync) const {
        return ticket <= (needs_sync ? synced : written).load() || failed(ticket, needs_sync);
    }

    // With `m` held: a write or sync failed. Every record not yet where its
    // request needs it fails with it, and nothing more is appended until a
    // fold mends the journal.
    void mark_broken() {
        if (is_broken.load()) return;
        is_broken = true;
        if (failures.size() == kFailuresKept) failures.erase(failures.begin());
        failures.push_back(Failure{written, synced, appended});
    }

    // Resumes the waiters: spread over a few posted runs, so that the
    // replies of a large group go out from several threads at once.
    static void complete(std::vector<Waiter> done) {
        static const std::size_t kRuns = std::max(1u, std::thread::hardware_concurrency());
        const std::size_t per_run = (done.size() + kRuns - 1) / kRuns;
        while (!done.empty()) {
            asio::any_io_executor ex = done.front().executor;
            std::vector<std::move_only_function<void()>> run;
            std::erase_if(done, [&](Waiter& w) {
                if (run.size() == per_run || w.executor != ex) return false;
                run.push_back(std::move(w.resume));
                return true;
            });
            asio::defer(ex, [run = std::move(run)]() mutable {
                for (auto& resume : run) resume();
            });
        }
    }

    // With `m` held, after a write or a sync (or a failure): the waiters
    // that are done.
    std::vector<Waiter> take_resumable() {
        std::vector<Waiter> done;
        auto split = std::partition(waiters.begin(), waiters.end(),
                                    [&](const Waiter& w) { return !ready(w.ticket, w.needs_sync); });
        std::move(split, waiters.end(), std::back_inserter(done));
        waiters.erase(split, waiters.end());
        forget(done);
        return done;
    }

    // With `m` held: `gone` have left `waiters`.
    void forget(std::span<const Waiter> gone) {
        waiting -= gone.size();
        writes_waiting -= static_cast<std::size_t>(
            std::count_if(gone.begin(), gone.end(), [](const Waiter& w) { return !w.needs_sync; }));
    }

    // With `m` held: a waiting deposit's record is not synced yet. (Not
    // while the journal is broken: what waits then is either failed already
    // or waits for the fold that mends it.)
    bool sync_wanted() const {
        return !is_broken.load() && std::any_of(waiters.begin(), waiters.end(), [&](const Waiter& w) {
            return w.needs_sync && w.ticket > synced.load();
        });
    }

    // In the writer's turn: writes everything appended so far. Blocks.
    void write_pending() {
        std::unique_lock l(queue_m);
        std::swap(pending, batch);
        const std::uint64_t last = appended;
        std::shared_ptr<Journal> j = journal;
        l.unlock();
        bool ok = true;
        // Where syncs cost next to nothing, the batch is written and synced
        // in one call, provided all written before it is synced already.
        const bool and_sync = fast_sync.load() && synced.load() == written.load();
        if (!batch.empty()) {
            // Room is made far enough ahead for this never to wait but for a
            // burst of writes.
            while (j->size.load() + batch.size() > j->making_room_from.load()) std::this_thread::yield();
            const auto t0 = std::chrono::steady_clock::now();
            if (is_broken.load()) {
                ok = false;
            } else if (auto w = and_sync ? relayfile::write_all_synced(j->fd.get(), batch)
                                         : relayfile::write_all(j->fd.get(), batch);
                       !w) {
                report_persist_failure(w.error());
                ok = false;
            } else {
                j->size += batch.size();
                if (and_sync) note_sync(std::chrono::steady_clock::now() - t0);
            }
        }
        batch.clear();
        if (ok) {
            raise(written, last);
            if (and_sync) raise(synced, last);
            return;  // the caller resumes who waited (resume_ready)
        }
        std::vector<Waiter> done;
        {
            std::lock_guard g(m);
            mark_broken();
            done = take_resumable();
        }
        complete(std::move(done));
    }

    // Resumes the waiters that are done after a write; with `and_a_writer`,
    // also one that still waits for a write, to take the writer's turn
    // (should nobody else be left to).
    void resume_ready(bool and_a_writer) {
        if (waiting.load() == 0) return;
        std::vector<Waiter> done;
        {
            std::lock_guard g(m);
            done = take_resumable();
            auto w = std::find_if(waiters.begin(), waiters.end(), [](const Waiter& w) { return !w.needs_sync; });
            if (and_a_writer && w != waiters.end()) {
                done.push_back(std::move(*w));
                waiters.erase(w);
                forget(std::span(done).last(1));
            }
        }
        complete(std::move(done));
    }

    // In the writer's turn, taken by the caller: writes what is pending and
    // goes on while requests wait for their records, then lets the turn go.
    void lead_writes() {
        constexpr int kRounds = 4;
        for (int round = 0; round < kRounds; ++round) {
            write_pending();  // (a broken journal fails what waits)
            resume_ready(false);
            if (writes_waiting.load() == 0) break;
        }
        release_write_turn();
    }

    // Lets the writer's turn go, resuming who waited for what was written
    // in it.
    void release_write_turn() {
        write_turn.unlock();
        resume_ready(true);
    }

    // Completes once `ticket` is written (`needs_sync` false) or synced, or
    // failed; one waiting for a write may also be woken to take the writer's
    // turn itself (see commit()).
    static Task<void> await_ticket(Impl* impl, std::uint64_t ticket, bool needs_sync) {
        return asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [captured_impl = impl, captured_ticket = ticket, captured_sync = needs_sync](auto handler) {
                // Once the waiter is in the list, another thread may resume
                // the task, which frees this lambda: from here on only these
                // copies on the stack are used, never the captures.
                Impl* const impl = captured_impl;
                const std::uint64_t ticket = captured_ticket;
                const bool needs_sync = captured_sync;
                auto ex = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                                       asio::execution::outstanding_work.tracked);
                Waiter w{ticket, needs_sync, ex, [h = std::move(handler)]() mutable { std::move(h)(); }};
                // Counted first, then the ticket looked at: a writer or a
                // sync that is through meanwhile sees the count (and a writer
                // that lets its turn go wakes a waiter to take it).
                std::unique_lock l(impl->m);
                ++impl->waiting;
                if (!needs_sync) ++impl->writes_waiting;
                if (impl->ready(ticket, needs_sync)) {
                    impl->forget(std::span(&w, 1));
                    l.unlock();
                    std::vector<Waiter> one;
                    one.push_back(std::move(w));
                    complete(std::move(one));
                    return;
                }
                impl->waiters.push_back(std::move(w));
                const bool wakes = needs_sync && impl->sync_idle;
                l.unlock();
                if (wakes) impl->wake.notify_one();
                if (!needs_sync && impl->write_turn.try_lock()) impl->lead_writes();
            },
            asio::use_awaitable);
    }

    // The journal appended to now.
    std::shared_ptr<Journal> current_journal() {
        std::lock_guard g(queue_m);
        return journal;
    }

    // In the sync's turn: syncs what is written. Blocks. (When a fold has
    // just replaced the journal, the one synced may be the old one: what it
    // holds is in the new one too, synced by the fold.)
    void sync_written() {
        const std::uint64_t target = written.load();
        const std::shared_ptr<Journal> j = current_journal();
        bool ok = !is_broken.load();
        if (ok) {
            if (auto d = timed_sync(j->fd.get()); !d) {
                report_persist_failure(d.error());
                ok = false;
            }
        }
        if (ok) raise(synced, target);
        // A deposit that goes to wait counts itself in `waiting` first and
        // then looks at `synced` again, so one of the two sees the other.
        if (ok && waiting.load() == 0) return;
        std::vector<Waiter> done;
        {
            std::lock_guard g(m);
            if (!ok) mark_broken();
            done = take_resumable();
        }
        complete(std::move(done));
    }

    // A fast sync of `ticket` (written already) in the sync's turn, unless
    // the one before covered it.
    void sync_through(std::uint64_t ticket) {
        const auto done = [&] { return ticket <= synced.load(); };
        if (done() || !sync_turn.lock_unless(done)) return;
        std::lock_guard turn(sync_turn, std::adopt_lock);
        if (done()) return;
        sync_written();  // (a broken journal fails it)
    }

    void run_syncer() {
        std::unique_lock l(m);
        for (;;) {
            sync_idle = true;
            wake.wait(l, [&] { return stop || room_wanted || sync_wanted(); });
            sync_idle = false;
            if (stop) return;
            const bool map = std::exchange(room_wanted, false);
            l.unlock();
            if (map) {
                map_ahead();
            } else {
                flush_now();
                {
                    std::lock_guard turn(sync_turn);
                    sync_written();
                }
                make_room();
            }
            l.lock();
        }
    }

    // On a disk, syncing an append changes the file's size and makes the
    // file system record it too, which costs about twice a sync of bytes
    // written where the file already had them: so the journal is kept
    // ahead of its records with zeros (written, not just reserved, which
    // would change the file's map when written into). Done between the
    // syncing thread's syncs, a piece at a time.
    void make_room() {
        constexpr std::uint64_t kAhead = 4 << 20;
        constexpr std::uint64_t kPiece = 1 << 20;
        if (fast_sync.load() || is_broken.load()) return;
        write_turn.lock();
        const std::shared_ptr<Journal> j = current_journal();
        const std::uint64_t from = std::max(j->room_end.load(), j->size.load());
        // (A mapped tail has its room made ahead by map_ahead.)
        const bool enough = j->mapped.load() || from - j->size.load() >= kAhead - kPiece;
        // The zeros go where no writer goes meanwhile, outside the writer's
        // turn: a writer that reaches them first waits for them
        // (write_pending).
        if (!enough) j->making_room_from = from;
        release_write_turn();
        if (enough) return;
        static const Bytes zeros(kPiece, 0);
        std::uint64_t done = 0;
        while (done < kPiece) {
            const ssize_t n = retry_eintr([&] {
                return ::pwrite(j->fd.get(), zeros.data() + done, kPiece - done, static_cast<off_t>(from + done));
            });
            if (n <= 0) break;  // no more room made: the records go on growing the file
            done += static_cast<std::size_t>(n);
        }
        j->room_end = from + done;
        j->making_room_from = kNoRoomBeingMade;
    }

    // Completes once `ticket` is written (or synced, `needs_sync`): true;
    // false when that failed (and was reported).
    static Task<bool> commit(Impl* impl, std::uint64_t ticket, bool needs_sync) {
        if (ticket == 0) co_return true;
        // A deposit that waits for the syncing thread leaves the write to it
        // too: it writes what is pending before each sync. Anything else is
        // written by this request in the writer's turn, or by the writer in
        // it; a request woken to take the turn tries again.
        const bool by_the_syncer = needs_sync && !impl->fast_sync.load();
        while (!by_the_syncer && ticket > impl->written.load() && !impl->is_broken.load()) {
            if (impl->write_turn.try_lock())
                impl->lead_writes();
            else
                co_await await_ticket(impl, ticket, false);
        }
        if (needs_sync) {
            if (!by_the_syncer && impl->fast_sync.load()) {
                impl->sync_through(ticket);
            } else if (ticket > impl->synced.load()) {
                co_await await_ticket(impl, ticket, true);
            }
        }
        if (ticket <= (needs_sync ? impl->synced : impl->written).load()) co_return true;
        std::lock_guard g(impl->m);
        co_return !impl->failed(ticket, needs_sync);  // not there: it failed
    }

    // Writes everything appended so far, from any thread. Blocks.
    void flush_now() {
        write_turn.lock();
        write_pending();
        release_write_turn();
    }

    // Every ticket handed out is on disk (a fold has just made it so).
    void all_synced() {
        std::vector<Waiter> done;
        {
            std::lock_guard g(m);
            raise(written, appended);
            raise(synced, appended);
            done = take_resumable();
        }
        complete(std::move(done));
    }

    // How far ahead of the records a mapped tail is made, and how little
    // room left has the syncing thread make more.
    static constexpr std::uint64_t kMappedAhead = 4 << 20;
    static constexpr std::uint64_t kMappedLow = 2 << 20;

    // Gives `j` a mapped tail from its end on, where its file lives in
    // memory. Before it is the journal appended to, or with nothing pending.
    static void map_tail(Journal& j) {
        std::lock_guard grow(j.tail_m);
        if (j.tail) return;
        auto tail = relayfile::MappedTail::of(j.fd.get());
        const std::uint64_t at = j.size.load();
        if (!tail || !tail->extend_to(at, at + kMappedAhead)) return;
        j.tail = std::move(tail);
        j.mapped = true;
    }

    // The syncing thread's: more room for the mapped tail, and the stretch
    // behind the records let go.
    void map_ahead() {
        const std::shared_ptr<Journal> j = current_journal();
        std::lock_guard grow(j->tail_m);
        if (!j->tail || !j->mapped.load()) return;
        // Nothing is appended before `at` from here on.
        const std::uint64_t at = j->size.load();
        (void)j->tail->extend_to(at, at + kMappedAhead);  // no room: the appender finds out
        j->tail->release_below(at);
    }

    // Under `queue_m`, the journal mapped: copies the record into the
    // mapping, where it is written and, in memory, as durable as it gets.
    // Records go on being written with system calls (from where they end)
    // once the mapping cannot be extended. Returns the ticket, or 0 for no
    // room in the mapping.
    std::uint64_t append_mapped(Journal& j, ByteView first, ByteView second) {
        const std::uint64_t at = j.size.load();
        const std::uint64_t n = first.size() + second.size();
        std::uint8_t* to = j.tail->room(at, n);
        if (to == nullptr) {  // made too slowly, or no room to be had
            std::lock_guard grow(j.tail_m);
            if (j.tail->extend_to(at, at + n + kMappedAhead)) to = j.tail->room(at, n);
            if (to == nullptr) {
                j.mapped = false;
                j.tail.reset();
                if (::lseek(j.fd.get(), static_cast<off_t>(at), SEEK_SET) < 0) {
                    report_persist_failure(Error::last_os());
                    std::lock_guard g(m);
                    mark_broken();
                }
                return 0;
            }
        }
        std::copy(first.begin(), first.end(), to);
        std::copy(second.begin(), second.end(), to + first.size());
        j.size = at + n;
        const std::uint64_t ticket = ++appended;
        // Every record before it is written and synced too: the mapping
        // is only ever made with nothing pending.
        raise(written, ticket);
        raise(synced, ticket);
        if (j.tail->end() - (at + n) < kMappedLow) {
            std::unique_lock g(m);
            if (!room_wanted) {
                room_wanted = true;
                const bool wakes = sync_idle;
                g.unlock();
                if (wakes) wake.notify_one();
            }
        }
        return ticket;
    }

    // With the store's lock held: queues one record.
    std::uint64_t append(ByteView first, ByteView second) {
        std::lock_guard g(queue_m);
        if (is_broken.load()) return 0;
        if (journal->tail)
            if (const std::uint64_t ticket = append_mapped(*journal, first, second); ticket != 0 || is_broken.load())
                return ticket;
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
    // one written to. With the store's lock held. Returns the journal it
    // replaced: its file is gone from the directory but still open, and
    // closing it frees all its blocks, which takes a while for a large one,
    // so the caller closes it once the lock is released.
    Result<std::shared_ptr<Journal>> switch_to(std::shared_ptr<Journal> next) {
        map_tail(*next);
        auto done = timed_sync(next->fd.get());
        if (done) done = relayfile::rename_file(journal_temp, journal_path);
        if (!done) {
            ::unlink(journal_temp.c_str());
            return fail(std::move(done.error()));
        }
        std::shared_ptr<Journal> replaced;
        {
            std::lock_guard queued(queue_m);
            std::lock_guard g(m);
            replaced = std::exchange(journal, std::move(next));
            is_broken = false;
        }
        if (replaced) {
            // No more room is made in it (the syncing thread may be at it):
            // once given back, its pages are gone. Its mapping goes with
            // it, after the store's lock: undoing a mapping holds up every
            // processor the process runs on for a moment.
            std::lock_guard grow(replaced->tail_m);
            replaced->mapped = false;
        }
        sync_dir_after_rename(journal_path);
        return replaced;
    }

    // At start, before anything else runs: takes up the journal a clean
    // restore read, from the end of its last whole record (what a crash cut
    // short after it goes), and records the start's sweep in it.
    Result<void> continue_journal(RelayStore& store, std::uint64_t now) {
        const Continuation& c = *continuation;
        auto fd = relayfile::open_for_writing(journal_path);
        if (!fd) return fail(Error("taking up the relay journal: " + fd.error().chain()));
        auto size = relayfile::file_size(fd->get());
        if (!size) return fail(Error("taking up the relay journal: " + size.error().chain()));
        if (auto t = relayfile::truncate_to(fd->get(), c.end); !t)
            return fail(Error("taking up the relay journal: " + t.error().chain()));
        if (*size != c.end)
            if (auto d = relayfile::sync_data(fd->get()); !d)
                return fail(Error("taking up the relay journal: " + d.error().chain()));
        auto j = std::make_shared<Journal>();
        j->fd = std::move(*fd);
        j->id = c.id;
        j->size = c.end;
        journal = std::move(j);
        folded_upto = c.from;
        purge_expired_blobs(store, now);
        append(sweep_record(now).view(), {});
        flush_now();
        if (is_broken.load()) return fail("writing the relay journal failed");
        if (auto d = timed_sync(journal->fd.get()); !d)
            return fail(Error("syncing the relay journal: " + d.error().chain()));
        raise(synced, appended.load());
        map_tail(*journal);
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
            std::lock_guard g(m);
            mark_broken();
            return fail(std::move(s.error()));
        }
        folded_upto = kJournalHeaderSize;
        return {};
    }

    // The snapshot in place with the journal's records [folded_upto,
    // mark.offset) applied, then `mark`, written under the temporary name,
    // synced and renamed over the snapshot. It reads the two files and
    // never the store, so the store's lock is not needed: the blobs are
    // located first (a few words each), then copied file to file.
    Result<void> fold_files(const JournalMark& mark, std::uint64_t ttl) {
        struct Item {
            bool in_journal;
            std::uint32_t length;
            std::uint64_t offset;  // of the blob's bytes
            std::uint64_t time;
        };
        struct Queue {
            std::vector<Item> items;
            std::size_t front = 0;
        };
        std::map<RelayToken, Queue> queues;
        GiveWay give_way;

        auto sfd = relayfile::open_for_reading(snapshot_path);
        if (!sfd) return fail(std::move(sfd.error()));
        auto ssize = relayfile::file_size(sfd->get());
        if (!ssize) return fail(std::move(ssize.error()));
        relayfile::WindowReader snap(sfd->get(), *ssize);
        // The blobs are located by their heads alone: a page at a time, so
        // that a store of large blobs is not read whole for them.
        relayfile::WindowReader heads(sfd->get(), *ssize, kHeadWindow);
        ByteArray<kSnapshotCountSize> count_raw{};
        auto got_count = heads.read_at(0, count_raw);
        if (!got_count) return fail(std::move(got_count.error()));
        if (!*got_count) return fail("the relay snapshot is shorter than written");
        const std::uint32_t count = *ByteReader(count_raw).u32();
        std::uint64_t at = kSnapshotCountSize;
        for (std::uint32_t i = 0; i < count; ++i) {
            give_way();
            ByteArray<kSnapshotRecordFixedSize> head{};
            auto got = heads.read_at(at, head);
            if (!got) return fail(std::move(got.error()));
            ByteReader h(head);
            const RelayToken token = *h.array<kSnapshotTokenSize>();
            const std::uint64_t time = *h.u64();
            const std::uint32_t length = *h.u32();
            if (!*got || length > *ssize - at - kSnapshotRecordFixedSize)
                return fail("the relay snapshot is shorter than written");
            queues[token].items.push_back(Item{false, length, at + kSnapshotRecordFixedSize, time});
            at += kSnapshotRecordFixedSize + length;
        }

        auto jfd = relayfile::open_for_reading(journal_path);
        if (!jfd) return fail(std::move(jfd.error()));
        relayfile::WindowReader jour(jfd->get(), mark.offset);
        auto live = [ttl](std::uint64_t now, std::uint64_t time) { return (now > time ? now - time : 0) <= ttl; };
        auto scan = scan_journal(jour, folded_upto, mark.offset, [&](ByteView body, std::uint64_t body_at) {
            give_way();
            ByteReader b(body);
            const std::uint8_t kind = *b.u8();
            if (kind == kJournalSweep) {
                const std::uint64_t now = *b.u64();
                for (auto it = queues.begin(); it != queues.end();) {
                    Queue& q = it->second;
                    std::size_t kept = 0;
                    for (std::size_t i = q.front; i < q.items.size(); ++i)
                        if (live(now, q.items[i].time)) q.items[kept++] = q.items[i];
                    q.items.resize(kept);
                    q.front = 0;
                    it = q.items.empty() ? queues.erase(it) : std::next(it);
                }
                return;
            }
            const RelayToken token = *b.array<32>();
            if (kind == kJournalDeposit) {
                const std::uint64_t time = *b.u64();
                queues[token].items.push_back(Item{true, static_cast<std::uint32_t>(body.size() - kJournalDepositFixedSize),
                                                   body_at + kJournalDepositFixedSize, time});
                return;
            }
            auto it = queues.find(token);
            if (it == queues.end()) return;
            Queue& q = it->second;
            q.front += static_cast<std::size_t>(std::min<std::uint64_t>(*b.u64(), q.items.size() - q.front));
            if (q.front == q.items.size()) queues.erase(it);
        });
        if (!scan) return fail(std::move(scan.error()));
        if (scan->damaged != 0) return fail("the relay journal does not read back as written");

        std::uint64_t total = 0;
        for (const auto& [token, q] : queues) total += q.items.size() - q.front;
        if (total > std::numeric_limits<std::uint32_t>::max()) return fail("too many blobs for one snapshot");
        auto out = relayfile::create_for_writing(snapshot_temp);
        if (!out) return fail(std::move(out.error()));
        auto written_out = [&]() -> Result<void> {
            relayfile::Writer w(out->get(), /*paced=*/true);
            ByteWriter head(kSnapshotCountSize);
            head.u32(static_cast<std::uint32_t>(total));
            if (auto r = w.write(head.view()); !r) return r;
            Bytes blob;
            for (const auto& [token, q] : queues) {
                for (std::size_t i = q.front; i < q.items.size(); ++i) {
                    give_way();
                    const Item& item = q.items[i];
                    ByteWriter fixed(kSnapshotRecordFixedSize);
                    fixed.bytes(token).u64(item.time).u32(item.length);
                    if (auto r = w.write(fixed.view()); !r) return r;
                    blob.resize(item.length);
                    auto got = (item.in_journal ? jour : snap).read_at(item.offset, blob);
                    if (!got) return fail(std::move(got.error()));
                    if (!*got) return fail("a relay file is shorter than written");
                    if (auto r = w.write(blob); !r) return r;
                }
            }
            ByteWriter m(kSnapshotMarkSize);
            m.text(kSnapshotMarkMagic).bytes(mark.id).u64(mark.offset);
            if (auto r = w.write(m.view()); !r) return r;
            if (auto r = w.flush(); !r) return r;
            return relayfile::sync_data(out->get());
        }();
        // The snapshot replaced is given back gradually (with a descriptor
        // that can truncate it; without one it goes at once).
        auto replaced = relayfile::open_for_writing(snapshot_path);
        if (written_out) written_out = relayfile::rename_file(snapshot_temp, snapshot_path);
        if (!written_out) {
            ::unlink(snapshot_temp.c_str());
            return written_out;
        }
        sync_dir_after_rename(snapshot_path);
        if (replaced) relayfile::free_gradually(replaced->get());
        return {};
    }

    // The folds' buffer for copying a journal's tail, made once: fresh
    // memory has its pages set up one at a time as they are first written,
    // which on a busy machine held every request up for milliseconds, even
    // beside the store's lock (and under it for the last piece).
    Bytes copy_buffer = Bytes(1 << 20);

    // Copies the bytes [from, to) of journal `in` (through its own file,
    // open for reading too) to the end of `into`, paced (WriteBackPacer)
    // unless the store's lock is held. Only those are read: past its
    // records the file holds the room made ahead.
    Result<void> copy_journal(const Journal& in, std::uint64_t from, std::uint64_t to, Journal& into, bool paced) {
        GiveWay give_way;
        relayfile::WriteBackPacer pacer(into.fd.get(), into.size.load());
        for (std::uint64_t at = from; at < to;) {
            give_way();
            const std::span<std::uint8_t> piece(
                copy_buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(to - at, copy_buffer.size())));
            auto got = relayfile::read_at(in.fd.get(), at, piece);
            if (!got) return fail(std::move(got.error()));
            if (!*got) return fail("the relay journal is shorter than written");
            if (auto w = relayfile::write_all(into.fd.get(), piece); !w) return w;
            if (paced) pacer.wrote(piece.size());
            into.size += piece.size();
            at += piece.size();
        }
        return {};
    }
};

RelayPersistence::RelayPersistence(std::string snapshot_path)
    : impl_(std::make_unique<Impl>(std::move(snapshot_path))) {}

RelayPersistence::~RelayPersistence() = default;

const std::string& RelayPersistence::snapshot_path() const noexcept { return impl_->snapshot_path; }

bool RelayPersistence::broken() const noexcept { return impl_->is_broken.load(); }

namespace {

// Keeps a damaged file under another name before the start replaces it, and
// says so; a file that cannot be kept stops the start.
Result<void> keep_damaged(const std::string& what, const std::string& path, const std::string& counts) {
    auto aside = keep_aside(path);
    if (!aside)
        return fail(Error(fmt::format("the {} {} is damaged ({}) and cannot be kept aside: {}", what, path, counts,
                                      aside.error().chain())));
    std::fprintf(stderr, "[relay] WARNING: the %s %s is damaged: %s; the damaged file is kept as %s\n", what.c_str(),
                 path.c_str(), counts.c_str(), aside->c_str());
    std::fflush(stderr);
    return {};
}

}  // namespace

Result<std::uint64_t> RelayPersistence::restore(RelayStore& store) {
    Impl& im = *impl_;
    auto snapshot = restore_relay_snapshot(im.snapshot_path, store);
    if (!snapshot) return fail(Error("reading relay snapshot: " + snapshot.error().chain()));
    const bool journal_exists = ::access(im.journal_path.c_str(), F_OK) == 0;
    if (snapshot->damaged) {
        if (auto k = keep_damaged("relay snapshot", im.snapshot_path,
                                  fmt::format("{} of {} blob(s) restored", snapshot->restored, snapshot->declared));
            !k)
            return fail(std::move(k.error()));
        // The journal beside it may hold changes the lost part needed.
        if (journal_exists)
            if (auto k = keep_aside(im.journal_path); !k)
                return fail(Error("keeping the relay journal beside a damaged snapshot: " + k.error().chain()));
    }
    if (!snapshot->mark) return store.total_blobs();

    auto fd = relayfile::open_for_reading(im.journal_path);
    if (!fd) {
        if (relayfile::is_missing(fd.error())) return store.total_blobs();
        return fail(Error("reading relay journal: " + fd.error().chain()));
    }
    auto size = relayfile::file_size(fd->get());
    if (!size) return fail(Error("reading relay journal: " + size.error().chain()));
    relayfile::WindowReader file(fd->get(), *size);
    auto header = read_header(file);
    if (!header) return fail(Error("reading relay journal: " + header.error().chain()));
    if (!*header) return store.total_blobs();  // cut short before its first record

    const JournalMark& mark = *snapshot->mark;
    std::uint64_t from = 0;
    if ((*header)->header.id == mark.id)
        from = std::max<std::uint64_t>(mark.offset, kJournalHeaderSize);
    else if ((*header)->header.base == mark)
        from = kJournalHeaderSize;
    else if ((*header)->magic_ok)
        return store.total_blobs();  // already folded into the snapshot
    if (!(*header)->magic_ok) {
        // Its records may still be those the snapshot needs, but there is no
        // telling: it is kept, and applied only when its names still fit.
        if (auto k = keep_damaged("relay journal", im.journal_path, "its header is damaged"); !k)
            return fail(std::move(k.error()));
        if (from == 0) return store.total_blobs();
    }
    auto scan = scan_journal(file, from, *size, [&](ByteView body, std::uint64_t) { apply_record(store, body); });
    if (!scan) return fail(Error("reading relay journal: " + scan.error().chain()));
    if (scan->damaged == 0 && (*header)->magic_ok)
        im.continuation = Impl::Continuation{(*header)->header.id, from, scan->end};
    if (scan->damaged != 0 && (*header)->magic_ok)
        if (auto k = keep_damaged("relay journal", im.journal_path,
                                  fmt::format("{} record(s) restored, {} damaged stretch(es) of {} byte(s) skipped",
                                              scan->applied, scan->damaged, scan->damaged_bytes));
            !k)
            return fail(std::move(k.error()));
    return store.total_blobs();
}

Result<void> RelayPersistence::begin(RelayStore& store, std::uint64_t now) {
    // A store restored whole from its files is on disk as it is: the start
    // sweeps it and goes on with its journal (a large store written anew
    // would keep the relay from serving for as long as that takes).
    // Anything else, and a journal that cannot be taken up, is written
    // whole.
    bool continued = false;
    if (impl_->continuation) {
        if (auto c = impl_->continue_journal(store, now); c)
            continued = true;
        else
            report_persist_failure(c.error());
    }
    if (!continued)
        if (auto f = impl_->fold_whole(store, now); !f) return f;
    impl_->syncer = std::thread([impl = impl_.get()] { impl->run_syncer(); });
    return {};
}

std::uint64_t RelayPersistence::record_deposit(const PreparedDeposit& record) {
    const std::uint64_t ticket = impl_->append(record.head, record.blob);
    if (ticket != 0) ++impl_->deposits_in_flight;
    return ticket;
}

void RelayPersistence::deposit_settled() { --impl_->deposits_in_flight; }

std::uint64_t RelayPersistence::record_pull(const RelayToken& token, std::uint64_t removed) {
    if (removed == 0) return 0;
    ByteArray<kJournalPullBodySize> body{};
    body[0] = kJournalPull;
    std::copy(token.begin(), token.end(), body.begin() + 1);
    store_u64_be(body.data() + 1 + token.size(), removed);
    return impl_->append(small_record(body).view(), {});
}

Task<bool> RelayPersistence::durable(std::uint64_t ticket) { return Impl::commit(impl_.get(), ticket, true); }

Task<bool> RelayPersistence::written(std::uint64_t ticket) { return Impl::commit(impl_.get(), ticket, false); }

void RelayPersistence::flush() { impl_->flush_now(); }

void RelayPersistence::compact(StoreLock& lock, RelayStore& store, std::uint64_t now) {
    Impl& im = *impl_;
    if (im.is_broken.load()) {
        // Mended with the whole store under the lock, once the deposits whose
        // records failed have been taken back out of it.
        std::lock_guard g(lock);
        if (im.deposits_in_flight.load() != 0) return;
        if (auto f = im.fold_whole(store, now); !f) {
            report_persist_failure(f.error());
            return;
        }
        im.all_synced();
        std::fprintf(stderr, "[relay] the store is on disk again; deposits are accepted\n");
        std::fflush(stderr);
        return;
    }

    // 1. Under the lock only the sweep, and its record: the journal up to the
    //    mark after it then says what the store holds at that point. The
    //    sweep goes into the journal too, so that the journal still
    //    continues the old snapshot should the new one not be installed.
    JournalMark mark;
    {
        std::lock_guard g(lock);
        purge_expired_blobs(store, now);
        im.append(sweep_record(now).view(), {});
        im.flush_now();
        if (im.is_broken.load()) return;  // mended at the next round
        mark = JournalMark{im.journal->id, im.journal->size.load()};
    }
    // 2. The snapshot of that point, from the files, without the lock; the
    //    journal from the mark on continues it.
    const bool aside = im.fast_sync.load();
    if (auto f = in_the_background(aside, [&] { return im.fold_files(mark, store.settings().ttl_secs); }); !f) {
        report_persist_failure(f.error());
        return;
    }
    im.folded_upto = mark.offset;
    // 3. Start a new journal from the old one's tail after the mark: the bulk
    //    is copied without the lock, the rest and the switch with it.
    auto next = im.start_journal(mark);
    if (!next) {
        report_persist_failure(next.error());
        return;
    }
    //    Requests go on appending meanwhile, so the copy runs again over what
    //    they added until what is left is small (or stops shrinking).
    std::uint64_t copied = mark.offset;
    Result<void> c = in_the_background(aside, [&]() -> Result<void> {
        for (int round = 0; round < kTailCopyRounds; ++round) {
            const std::uint64_t upto = im.journal->size.load();
            if (round > 0 && upto - copied <= kTailCopiedUnderLock) break;
            if (auto r = im.copy_journal(*im.journal, copied, upto, **next, /*paced=*/true); !r) return r;
            // Synced here, so that the sync under the lock has only the rest to do.
            if (auto r = relayfile::sync_data((*next)->fd.get()); !r) return r;
            copied = upto;
        }
        return {};
    });
    if (!c) {
        ::unlink(im.journal_temp.c_str());
        report_persist_failure(c.error());
        return;
    }
    // Its tail is mapped beside the requests too (beyond the rest to copy,
    // in all likelihood).
    (void)in_the_background(aside, [&]() -> Result<void> {
        Impl::map_tail(**next);
        return {};
    });
    std::shared_ptr<Impl::Journal> replaced;  // given back after the lock
    {
        std::lock_guard g(lock);
        im.flush_now();
        if (im.is_broken.load()) {
            ::unlink(im.journal_temp.c_str());
            return;  // mended at the next round
        }
        auto done = im.copy_journal(*im.journal, copied, im.journal->size.load(), **next, /*paced=*/false);
        if (!done) {
            ::unlink(im.journal_temp.c_str());
            report_persist_failure(done.error());
            return;
        }
        auto switched = im.switch_to(std::move(*next));
        if (!switched) {
            report_persist_failure(switched.error());
            return;
        }
        replaced = std::move(*switched);
        im.folded_upto = kJournalHeaderSize;
        im.all_synced();
    }
    if (replaced)
        (void)in_the_background(aside, [&]() -> Result<void> {
            relayfile::free_gradually(replaced->fd.get());
            std::lock_guard grow(replaced->tail_m);
            replaced->tail.reset();
            return {};
        });
}

}  // namespace wendlar
