// The snapshot and the journal beside it: a relay that stops at any point
// (here: its persistence dropped without a fold) restores what it held,
// whichever way the last fold went.
#include "relay_server/relay_persistence.hpp"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "relay_server/relay_files.hpp"
#include "testsupport/scopes.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {
namespace {

using test::ScratchDir;
using Held = std::map<RelayToken, std::vector<std::pair<std::uint64_t, std::string>>>;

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

Held held(const RelayStore& store) {
    Held out;
    for (const auto& b : snapshot_blobs(store)) out[b.token].emplace_back(b.time, std::string(as_text(b.blob)));
    return out;
}

RelayToken token_of(std::uint8_t fill) {
    RelayToken t;
    t.fill(fill);
    return t;
}

// A store and its persistence, changed the way the server changes them.
struct Relay {
    explicit Relay(const std::string& path) : persistence(path) {}
    StoreLock lock;
    RelayStore store{settings()};
    RelayPersistence persistence;

    void deposit(std::uint8_t token, const std::string& blob, std::uint64_t time = kNow) {
        const auto record = prepare_deposit_record(token_of(token), time, as_bytes(blob));
        {
            std::lock_guard g(lock);
            restore_blob(store, token_of(token), time, as_bytes(blob));
            if (persistence.record_deposit(record) != 0) persistence.deposit_settled();
        }
        persistence.flush();
    }
    void pull_front(std::uint8_t token, std::uint64_t count) {
        {
            std::lock_guard g(lock);
            restore_pull(store, token_of(token), count);
            persistence.record_pull(token_of(token), count);
        }
        persistence.flush();
    }
    // Some of everything, several queues deep.
    void work(int round) {
        for (int i = 0; i < 20; ++i) deposit(static_cast<std::uint8_t>(i % 4), fmt(round, i));
        pull_front(1, 3);
        pull_front(2, 100);
        deposit(2, fmt(round, 99));
    }
    static std::string fmt(int round, int i) { return std::to_string(round) + "/" + std::to_string(i); }
};

// The whole file (empty when it cannot be read).
std::string content_of(const std::string& path) {
    auto bytes = read_file(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Puts `bytes` where the journal's records end, as a crash would leave
// them. Where the journal is mapped (tmpfs) its file runs on past the
// records with zeros: those go first (the records here never end in a
// zero byte).
void add_after_records(const std::string& path, const std::string& bytes) {
    const std::string journal = relay_journal_path(path);
    std::string content = content_of(journal);
    content.erase(content.find_last_not_of('\0') + 1);
    std::ofstream(journal, std::ios::binary | std::ios::trunc) << content << bytes;
}

// The store a fresh relay restores from the files.
Held restored(const std::string& path) {
    RelayStore store(settings());
    RelayPersistence p(path);
    auto r = p.restore(store);
    EXPECT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, store.total_blobs());
    return held(store);
}

TEST(RelaySnapshot, TemporaryNameIsNeverTheFileItself) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"relay-store.bin", "relay-store.tmp"}, {"state", "state.tmp"},
        {"state.tmp", "state.tmp.tmp"},         {"/srv/relay.d/state", "/srv/relay.d/state.tmp"},
        {".hidden", ".hidden.tmp"},             {"a.b.c", "a.b.tmp"},
    };
    for (const auto& [path, temp] : cases) EXPECT_EQ(snapshot_temp_path(path), temp) << path;
}

// Where the files are kept in the tests: the temporary directory, and
// tmpfs, where the journal is mapped.
std::vector<std::string> places() {
    std::vector<std::string> out{std::filesystem::temp_directory_path()};
    if (std::filesystem::is_directory("/dev/shm")) out.push_back("/dev/shm");
    return out;
}

void restores_what_the_journal_recorded(const std::string& base) {
    SCOPED_TRACE(base);
    ScratchDir dir(base);
    const std::string path = dir / "relay-store.bin";
    Relay relay(path);
    ASSERT_TRUE(relay.persistence.restore(relay.store));
    ASSERT_TRUE(relay.persistence.begin(relay.store, kNow));

    relay.work(1);
    EXPECT_EQ(restored(path), held(relay.store)) << "journal after the start's snapshot";

    relay.deposit(3, "old", kNow - kTtl - 5);  // dropped by the next fold's sweep
    relay.persistence.compact(relay.lock, relay.store, kNow);
    EXPECT_EQ(held(relay.store).at(token_of(3)).size(), 5u);
    relay.work(2);
    EXPECT_EQ(restored(path), held(relay.store)) << "new snapshot, journal started from the old one's tail";

    // The snapshot goes in but the new journal cannot be made: the journal in
    // place continues the new snapshot from its mark.
    std::filesystem::create_directory(relay_journal_path(path) + ".tmp");
    relay.persistence.compact(relay.lock, relay.store, kNow);
    relay.work(3);
    EXPECT_EQ(restored(path), held(relay.store)) << "new snapshot, old journal from the mark";
    std::filesystem::remove(relay_journal_path(path) + ".tmp");

    // A record cut short at the end is left out; what came before stays.
    const Held before = held(relay.store);
    add_after_records(path, std::string("\x00\x00\x00\x30\x12\x34", 6));
    EXPECT_EQ(restored(path), before);

    // A start after a clean restore takes up the journal where its last
    // whole record ends (the cut-short one goes) instead of writing the
    // whole store anew.
    const auto snapshot_inode = [&] {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto before_start = snapshot_inode();
    Relay next(path);
    ASSERT_TRUE(next.persistence.restore(next.store));
    EXPECT_EQ(held(next.store), before);
    ASSERT_TRUE(next.persistence.begin(next.store, kNow));
    EXPECT_EQ(snapshot_inode(), before_start);
    next.work(4);
    EXPECT_EQ(restored(path), held(next.store));
    next.persistence.compact(next.lock, next.store, kNow);
    next.work(5);
    EXPECT_EQ(restored(path), held(next.store)) << "a fold after a start that took up the journal";

    // A start after a damaged journal writes the whole store anew.
    add_after_records(path, std::string(64, '\x5a'));
    const auto damaged_inode = snapshot_inode();
    Relay third(path);
    ASSERT_TRUE(third.persistence.restore(third.store));
    ASSERT_TRUE(third.persistence.begin(third.store, kNow));
    EXPECT_NE(snapshot_inode(), damaged_inode);
    third.work(6);
    EXPECT_EQ(restored(path), held(third.store));
}

TEST(RelayPersistence, RestoresWhatTheJournalRecordedWhicheverWayTheLastFoldWent) {
    for (const auto& place : places()) restores_what_the_journal_recorded(place);
}

// What a journal may end in besides whole records: room made ahead of them
// (zeros) and what a crash leaves of a record being written. None of it is
// damage: the records before it are restored, nothing is kept aside, and the
// start goes on with the journal. Bytes that are neither are damage.
TEST(RelayPersistence, TheEndOfTheJournalIsNoDamage) {
    const std::string torn_head = std::string("\x00\x00\x04\x10\x12\x34\x56\x78", 8) + std::string(100, 'b');
    struct Case {
        const char* name;
        std::string tail;
        bool damage;
    };
    const std::vector<Case> cases = {
        {"part of a head", std::string("\x00\x00\x00", 3), false},
        {"a record cut short at the end", std::string("\x00\x00\x00\x30\x12\x34", 6), false},
        {"room made ahead", std::string(5000, '\0'), false},
        {"a record written part way into the room", torn_head + std::string(5000, '\0'), false},
        {"bytes after the room", std::string(5000, '\0') + "xyz", true},
    };
    for (const auto& place : places())
        for (const Case& c : cases) {
            SCOPED_TRACE(place);
            ScratchDir dir(place);
            const std::string path = dir / "relay-store.bin";
            Held before;
            {
                Relay relay(path);
                ASSERT_TRUE(relay.persistence.restore(relay.store));
                ASSERT_TRUE(relay.persistence.begin(relay.store, kNow));
                relay.work(1);
                before = held(relay.store);
            }
            add_after_records(path, c.tail);
            Relay next(path);
            ASSERT_TRUE(next.persistence.restore(next.store)) << c.name;
            EXPECT_EQ(held(next.store), before) << c.name;
            bool kept_aside = false;
            for (const auto& e : std::filesystem::directory_iterator(dir.path()))
                kept_aside |= e.path().filename().string().find(".unreadable-") != std::string::npos;
            EXPECT_EQ(kept_aside, c.damage) << c.name;
            ASSERT_TRUE(next.persistence.begin(next.store, kNow)) << c.name;
            next.work(2);
            EXPECT_EQ(restored(path), held(next.store)) << c.name;
        }
}

// Folds run while requests go on changing the store and appending to the
// journal (the tail the fold copies keeps growing under it): whatever was
// recorded, before, during or after a fold, is what a restart restores. On
// tmpfs too, where the fold's file work runs on a thread of its own.
void folds_beside_requests_lose_no_record(const std::string& base) {
    ScratchDir dir(base);
    const std::string path = dir / "relay-store.bin";
    Relay relay(path);
    ASSERT_TRUE(relay.persistence.restore(relay.store));
    ASSERT_TRUE(relay.persistence.begin(relay.store, kNow));
    for (int i = 0; i < 1000; ++i) relay.deposit(static_cast<std::uint8_t>(10 + i % 5), std::string(8000, 'x'));

    std::atomic<bool> folding{true};
    std::thread requests([&] {
        for (int round = 0; folding; ++round) relay.work(round);
    });
    for (int fold = 0; fold < 3; ++fold) relay.persistence.compact(relay.lock, relay.store, kNow);
    folding = false;
    requests.join();
    EXPECT_FALSE(relay.persistence.broken());
    EXPECT_EQ(restored(path), held(relay.store)) << base;
}

TEST(RelayPersistence, FoldsBesideRequestsLoseNoRecord) {
    for (const auto& place : places()) folds_beside_requests_lose_no_record(place);
}

// A mapped tail holds what is copied into it, in the file at once, over
// several extensions and with the stretch behind let go; it is only made
// where the file lives in memory.
TEST(RelayFiles, MappedTailWritesIntoTheFile) {
    if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no tmpfs at /dev/shm";
    ScratchDir dir("/dev/shm");
    auto fd = relayfile::create_for_writing(dir / "journal");
    ASSERT_TRUE(fd);
    ASSERT_TRUE(relayfile::write_all(fd->get(), as_bytes(std::string_view("head"))));
    auto tail = relayfile::MappedTail::of(fd->get());
    ASSERT_NE(tail, nullptr);
    std::uint64_t at = 4;
    const std::string record(1000, 'r');
    for (int i = 0; i < 5000; ++i) {  // about 5 MB: several pieces
        std::uint8_t* to = tail->room(at, record.size());
        if (to == nullptr) {
            ASSERT_TRUE(tail->extend_to(at, at + (1 << 20)));
            tail->release_below(at);
            to = tail->room(at, record.size());
            ASSERT_NE(to, nullptr);
        }
        std::copy(record.begin(), record.end(), to);
        at += record.size();
    }
    EXPECT_EQ(tail->room(0, 4), nullptr) << "let go of";
    const std::string content = content_of(dir / "journal");
    ASSERT_GE(content.size(), at);
    EXPECT_EQ(content.substr(0, 4), "head");
    EXPECT_EQ(content.find_first_not_of('r', 4), at);
    EXPECT_EQ(content.find_first_not_of('\0', at), std::string::npos) << "room ahead: zeros";

    ScratchDir elsewhere(std::filesystem::current_path());
    auto other = relayfile::create_for_writing(elsewhere / "journal");
    ASSERT_TRUE(other);
    struct statfs fs {};
    ASSERT_EQ(::fstatfs(other->get(), &fs), 0);
    if (fs.f_type != TMPFS_MAGIC) {
        EXPECT_EQ(relayfile::MappedTail::of(other->get()), nullptr);
    }
}

// Snapshots written without a journal: the records that fit are restored,
// and a journal that does not continue the snapshot is not applied.
TEST(RelaySnapshot, PlainSnapshotsRestoreTheRecordsThatFit) {
    ScratchDir dir;
    auto write = [&](const std::string& name, const Bytes& bytes) {
        std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                           static_cast<std::streamsize>(bytes.size()));
        return dir / name;
    };
    auto record = [](ByteWriter& w, std::uint8_t token, std::uint64_t time, std::string_view blob) {
        w.bytes(token_of(token)).u64(time).u32(static_cast<std::uint32_t>(blob.size())).text(blob);
    };
    ByteWriter five;
    five.u32(5);
    record(five, 1, 10, "first");
    record(five, 1, 11, "second");
    five.bytes(Bytes{0, 0, 0});

    ByteWriter one;
    one.u32(1);
    record(one, 2, 12, "only");
    one.text("trailing bytes");

    const std::vector<std::tuple<std::string, Bytes, Held>> cases = {
        {"short", Bytes{0, 0, 1}, {}},
        {"zero", Bytes{0, 0, 0, 0}, {}},
        {"five", five.view(), {{token_of(1), {{10, "first"}, {11, "second"}}}}},
        {"one", one.view(), {{token_of(2), {{12, "only"}}}}},
    };
    for (const auto& [name, bytes, want] : cases) {
        const std::string path = write(name, bytes);
        // A journal of some other snapshot lies beside each.
        Relay other(dir / "other");
        ASSERT_TRUE(other.persistence.begin(other.store, kNow));
        other.deposit(7, "elsewhere");
        std::filesystem::copy_file(relay_journal_path(dir / "other"), relay_journal_path(path),
                                   std::filesystem::copy_options::overwrite_existing);
        RelayStore store(settings());
        auto r = restore_relay_snapshot(path, store);
        ASSERT_TRUE(r) << name;
        EXPECT_FALSE(r->mark) << name;
        EXPECT_EQ(restored(path), want) << name;
    }
}

}  // namespace
}  // namespace wendlar
