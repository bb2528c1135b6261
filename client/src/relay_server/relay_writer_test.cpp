// The store's writer against a disk that fails and loses power: whatever the
// writer answered is what the database holds when it is opened again.
#include "relay_server/relay_writer.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "relay_server/relay_keep.hpp"
#include "testsupport/faulty_vfs.hpp"
#include "testsupport/scopes.hpp"
#include "wendlar/concurrency/task_group.hpp"

namespace wendlar {
namespace {

using test::FaultyVfs;
using test::ScratchDir;

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::uint64_t kTtl = 1000;

RelayStoreSettings settings() {
    RelayStoreSettings s;
    s.time_window_secs = 300;
    s.ttl_secs = kTtl;
    s.max_blob_bytes = 65'536;
    s.max_blobs_per_token = 1'000;
    s.max_blobs_total = 50'000;
    return s;
}

RelayToken token_of(std::uint8_t fill) {
    RelayToken t;
    t.fill(fill);
    return t;
}

// Where the files go: tmpfs when there is one (the runs here are many),
// else the temporary directory.
std::filesystem::path scratch_base() {
    return std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
}

// A store and its writer over a database on the faulty VFS, as the relay
// keeps them.
struct Rig {
    explicit Rig(const std::string& path, std::uint64_t checkpoint_pages = kRelayCheckpointPages) {
        // Made, then opened as the relay opens the database it finds: its
        // log is left as it is when the connection closes.
        EXPECT_TRUE(RelayDb::open(path, FaultyVfs::kName, true));
        auto db = RelayDb::open(path, FaultyVfs::kName);
        EXPECT_TRUE(db) << db.error().chain();
        RelayWriterOptions options;
        options.vfs = FaultyVfs::kName;
        options.checkpoint_pages = checkpoint_pages;
        options.reserve_bytes = 64 * 1024;
        options.retry_pause = std::chrono::milliseconds(20);
        options.reopen_pause = std::chrono::milliseconds(1);
        writer = std::make_unique<RelayWriter>(std::move(*db), lock, store, options);
    }
    RelayKeeping keeping() { return {lock, store, *writer}; }

    std::mutex lock;
    RelayStore store{settings()};
    std::unique_ptr<RelayWriter> writer;
};

// What the requests were told. An answer that comes once the power is off
// may have been given after it went (when no one hears it): such answers
// are kept apart.
struct Answers {
    std::mutex m;
    std::set<std::string> acked, refused;
    std::vector<std::string> pulled;  // handed out, in any order
    std::set<std::string> maybe_acked, maybe_pulled;
};

Task<void> deposit(Rig* rig, Answers* answers, RelayToken token, std::string blob, std::uint64_t now = kNow) {
    auto kept = co_await keep_deposit(rig->keeping(), token, as_bytes(blob), now);
    const bool dark = FaultyVfs::get().powered_off();
    std::lock_guard g(answers->m);
    if (dark) {
        if (kept) answers->maybe_acked.insert(blob);
    } else {
        (kept ? answers->acked : answers->refused).insert(blob);
    }
}

Task<void> pull(Rig* rig, Answers* answers, RelayToken token, std::uint64_t now = kNow) {
    auto pulled = co_await keep_pull(rig->keeping(), token, now);
    if (!pulled) co_return;
    const bool dark = FaultyVfs::get().powered_off();
    std::lock_guard g(answers->m);
    for (ByteView b : pulled->blobs) {
        if (dark)
            answers->maybe_pulled.emplace(as_text(b));
        else
            answers->pulled.emplace_back(as_text(b));
    }
}

// Row id -> blob of the database at `path`, opened afresh on the default
// VFS; a damaged database fails the test.
std::map<std::uint64_t, std::string> rows_of(const std::string& path) {
    std::map<std::uint64_t, std::string> out;
    auto db = RelayDb::open(path);
    EXPECT_TRUE(db) << db.error().chain();
    if (!db) return out;
    const RelayDbScan scan = (*db)->scan([&](std::uint64_t id, const RelayToken&, std::uint64_t, ByteView blob) {
        out[id] = std::string(as_text(blob));
    });
    EXPECT_FALSE(scan.damaged()) << scan.first_error << " " << (scan.problems.empty() ? "" : scan.problems[0]);
    return out;
}

std::map<std::uint64_t, std::string> rows_of(const RelayStore& store) {
    std::map<std::uint64_t, std::string> out;
    for (const SnapshotBlob& b : snapshot_blobs(store)) out[b.id] = std::string(as_text(b.blob));
    return out;
}

std::set<std::string> blobs_of(const std::map<std::uint64_t, std::string>& rows) {
    std::set<std::string> out;
    for (const auto& [id, blob] : rows) out.insert(blob);
    return out;
}

// Depositors and pullers at once while writes or syncs fail: the database
// ends as the store in memory, every acknowledged blob not handed out is in
// it, no refused one is anywhere, and nothing is handed out twice. Each
// depositor goes on until it has its share acknowledged, so the relay takes
// deposits again after each failure.
TEST(RelayWriter, ConcurrentRequestsThroughFailuresLeaveTheDiskAsTheStore) {
    struct Case {
        const char* name;
        FaultyVfs::Plan plan;
        bool refusals;
    };
    const std::vector<Case> cases = {
        {"no fault", {}, false},
        {"full disk on writes", {.fail_write = 30, .count = 40, .code = SQLITE_FULL}, true},
        {"failed writes", {.fail_write = 60, .count = 3, .code = SQLITE_IOERR}, true},
        {"a failed sync", {.fail_sync = 20, .count = 1, .code = SQLITE_IOERR}, true},
        {"two failed syncs", {.fail_sync = 20, .count = 2, .code = SQLITE_IOERR}, true},
        // The reopened database holds the batch, and cannot be synced for a while.
        {"syncs that keep failing", {.fail_sync = 20, .count = 8, .code = SQLITE_IOERR}, true},
    };
    constexpr int kDepositors = 8, kShare = 30, kPullers = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir(scratch_base());
        const std::string path = dir / "relay-store.bin";
        FaultyVfs::get().set({});
        Answers answers;
        {
            Rig rig(path, 16);
            FaultyVfs::get().set(c.plan);
            std::atomic<int> depositing{kDepositors};
            auto ran = run_to_completion<void>([&]() -> Task<Result<void>> {
                auto executor = co_await boost::asio::this_coro::executor;
                TaskGroup group;
                for (int d = 0; d < kDepositors; ++d)
                    group.spawn(executor, [](Rig* rig, Answers* answers, int d, std::atomic<int>* left) -> Task<void> {
                        boost::asio::steady_timer pace(co_await boost::asio::this_coro::executor);
                        for (int i = 0, acked = 0; acked < kShare && i < 100'000; ++i) {
                            const std::string blob = fmt::format("d{}-{}", d, i);
                            co_await deposit(rig, answers, token_of(static_cast<std::uint8_t>(d % 4)), blob);
                            bool taken = false;
                            {
                                std::lock_guard g(answers->m);
                                taken = answers->acked.contains(blob);
                            }
                            if (taken) {
                                ++acked;
                                continue;
                            }
                            // Refused: the next try a little later.
                            pace.expires_after(std::chrono::milliseconds(1));
                            co_await pace.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
                        }
                        --*left;
                    }(&rig, &answers, d, &depositing));
                for (int p = 0; p < kPullers; ++p)
                    group.spawn(executor, [](Rig* rig, Answers* answers, int p, std::atomic<int>* left) -> Task<void> {
                        for (int i = 0; *left > 0; ++i)
                            co_await pull(rig, answers, token_of(static_cast<std::uint8_t>((p + i) % 4)));
                    }(&rig, &answers, p, &depositing));
                co_await group.join();
                co_return Result<void>{};
            });
            ASSERT_TRUE(ran) << ran.error().chain();
            rig.writer.reset();
            EXPECT_EQ(rows_of(path), rows_of(rig.store));
        }
        const std::set<std::string> held = blobs_of(rows_of(path));
        const std::set<std::string> pulled(answers.pulled.begin(), answers.pulled.end());
        EXPECT_EQ(pulled.size(), answers.pulled.size()) << "a blob handed out twice";
        for (const auto& b : answers.acked) {
            EXPECT_TRUE(pulled.contains(b) || held.contains(b)) << "acknowledged and lost: " << b;
        }
        for (const auto& b : held) EXPECT_TRUE(answers.acked.contains(b)) << "never acknowledged: " << b;
        for (const auto& b : answers.refused) EXPECT_FALSE(pulled.contains(b)) << "refused, yet handed out: " << b;
        EXPECT_EQ(!answers.refused.empty(), c.refusals);
        EXPECT_EQ(answers.acked.size(), std::size_t{kDepositors * kShare});
    }
}

// Deposits and pulls of 4 KiB blobs from several requests at once, 12 MiB
// in all, and a sweep of 3,000 expired blobs: the write-ahead log is
// checkpointed as it goes and never grows far past its bound.
TEST(RelayWriter, TheLogStaysNearItsBoundUnderSteadyLoad) {
    constexpr std::uint64_t kBoundPages = 64;
    constexpr int kRequests = 8, kEach = 400;
    ScratchDir dir(scratch_base());
    const std::string path = dir / "relay-store.bin";
    FaultyVfs::get().set({});
    Answers answers;
    {
        Rig rig(path, kBoundPages);
        auto ran = run_to_completion<void>([&]() -> Task<Result<void>> {
            auto executor = co_await boost::asio::this_coro::executor;
            {
                TaskGroup group;
                for (int i = 0; i < 3000; ++i)
                    group.spawn(executor,
                                deposit(&rig, &answers, token_of(200), fmt::format("old{}", i), kNow - kTtl - 5));
                co_await group.join();
            }
            TaskGroup group;
            group.spawn(executor, keep_sweep(rig.keeping(), kNow));
            for (int r = 0; r < kRequests; ++r)
                group.spawn(executor, [](Rig* rig, Answers* answers, int r) -> Task<void> {
                    for (int i = 0; i < kEach; ++i) {
                        co_await deposit(rig, answers, token_of(static_cast<std::uint8_t>(r)),
                                         fmt::format("r{}-{}-", r, i) + std::string(4096, 'z'));
                        co_await pull(rig, answers, token_of(static_cast<std::uint8_t>(r)));
                    }
                }(&rig, &answers, r));
            co_await group.join();
            co_return Result<void>{};
        });
        ASSERT_TRUE(ran) << ran.error().chain();
        EXPECT_EQ(answers.pulled.size(), std::size_t{kRequests * kEach});
        EXPECT_EQ(rig.store.total_blobs(), 0u);
        // The log is reused from its start after each checkpoint: its size
        // is the most it ever held. A frame is a page and its header.
        const auto wal = std::filesystem::file_size(path + "-wal");
        EXPECT_LE(wal, 2 * kBoundPages * (4096 + 24) + 32);
    }
    FaultyVfs::get().forget();
}

// A sequence of deposits, pulls and a sweep, the power lost at each write
// and each sync in turn, what was written since the last sync then dropped
// or scrambled: the database opened again holds every acknowledged blob not
// handed out, none that was handed out, and nothing that was refused.
TEST(RelayWriter, PowerLossAtEveryWriteAndSyncKeepsWhatWasAnswered) {
    const std::string big(20'000, 'z');  // beyond one page
    const auto script = [&](Rig& rig, Answers& answers) {
        auto ran = run_to_completion<void>([&]() -> Task<Result<void>> {
            auto executor = co_await boost::asio::this_coro::executor;
            const auto at_once = [&](std::vector<Task<void>> tasks) -> Task<void> {
                TaskGroup group;
                for (auto& t : tasks) group.spawn(executor, std::move(t));
                co_await group.join();
            };
            using Step = std::function<std::vector<Task<void>>()>;
            const std::vector<Step> steps = {
                [&] {
                    std::vector<Task<void>> t;
                    t.push_back(deposit(&rig, &answers, token_of(1), "a1"));
                    t.push_back(deposit(&rig, &answers, token_of(1), "a2"));
                    t.push_back(deposit(&rig, &answers, token_of(2), "b1"));
                    t.push_back(deposit(&rig, &answers, token_of(3), "old", kNow - kTtl - 5));
                    return t;
                },
                [&] {
                    std::vector<Task<void>> t;
                    t.push_back(pull(&rig, &answers, token_of(1)));
                    t.push_back(deposit(&rig, &answers, token_of(2), "b2"));
                    t.push_back(deposit(&rig, &answers, token_of(4), "big" + big));
                    return t;
                },
                [&] {
                    std::vector<Task<void>> t;
                    t.push_back(keep_sweep(rig.keeping(), kNow));
                    t.push_back(deposit(&rig, &answers, token_of(1), "a3"));
                    return t;
                },
                [&] {
                    std::vector<Task<void>> t;
                    t.push_back(pull(&rig, &answers, token_of(2)));
                    t.push_back(pull(&rig, &answers, token_of(4)));
                    t.push_back(deposit(&rig, &answers, token_of(2), "b3"));
                    return t;
                },
                [&] {
                    std::vector<Task<void>> t;
                    t.push_back(deposit(&rig, &answers, token_of(4), "big2" + big));
                    t.push_back(deposit(&rig, &answers, token_of(1), "a4"));
                    return t;
                },
            };
            for (const Step& step : steps) {
                // A machine without power answers nothing more.
                if (FaultyVfs::get().powered_off()) break;
                co_await at_once(step());
            }
            co_return Result<void>{};
        });
        ASSERT_TRUE(ran) << ran.error().chain();
    };

    // How many writes and syncs the whole sequence takes.
    std::uint64_t operations = 0;
    {
        ScratchDir dir(scratch_base());
        FaultyVfs::get().set({});
        Rig rig(dir / "relay-store.bin", 8);
        FaultyVfs::get().set({});
        Answers answers;
        script(rig, answers);
        rig.writer.reset();
        operations = FaultyVfs::get().operations();
        ASSERT_EQ(answers.refused.size(), 0u);
    }
    ASSERT_GT(operations, 20u);

    for (const bool scramble : {false, true}) {
        for (std::uint64_t at = 1; at <= operations; ++at) {
            SCOPED_TRACE(fmt::format("power lost at write or sync {} of {}{}", at, operations,
                                     scramble ? ", unsynced bytes scrambled" : ""));
            ScratchDir dir(scratch_base());
            const std::string path = dir / "relay-store.bin";
            FaultyVfs::get().set({});
            Answers answers;
            {
                Rig rig(path, 8);
                FaultyVfs::get().set({.power_off_at = at});
                script(rig, answers);
                rig.writer.reset();
            }
            FaultyVfs::get().restore_power(scramble);
            const std::set<std::string> held = blobs_of(rows_of(path));
            const std::set<std::string> pulled(answers.pulled.begin(), answers.pulled.end());
            for (const auto& b : answers.acked) {
                EXPECT_TRUE(pulled.contains(b) || answers.maybe_pulled.contains(b) || b == "old" || held.contains(b))
                    << "acknowledged and lost: " << b;
            }
            for (const auto& b : held) {
                EXPECT_FALSE(pulled.contains(b)) << "handed out and back: " << b;
                EXPECT_TRUE(answers.acked.contains(b) || answers.maybe_acked.contains(b))
                    << "never acknowledged: " << b;
            }
            if (HasFailure()) return;
        }
    }
}

}  // namespace
}  // namespace wendlar
