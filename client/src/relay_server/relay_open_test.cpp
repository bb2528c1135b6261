// The relay's store on disk at start: private files of its own, the import
// of the earlier format, damage reported and kept aside with nothing intact
// lost; and a relay on a full file system.
#include "relay_server/relay_open.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.hpp"
#include "net/frame.hpp"
#include "net/relay_wire.hpp"
#include "relay_server/relay_import.hpp"
#include "testsupport/relay_process.hpp"
#include "testsupport/scopes.hpp"

namespace wendlar {
namespace {

using test::RawConnection;
using test::RelayProcess;
using test::ScratchDir;
using namespace std::chrono_literals;
using Bytes8 = std::vector<std::uint8_t>;

constexpr std::uint8_t kA = 0x5a, kB = 0x5b;

RelayToken token_of(std::uint8_t fill) {
    RelayToken t;
    t.fill(fill);
    return t;
}

// "a017xxx…": 100 bytes, the token's letter and a number.
std::string blob_text(char letter, int i) { return fmt::format("{}{:03}", letter, i) + std::string(96, 'x'); }

// Labels "a000"… of the blobs from..to-1.
std::vector<std::string> labels(char letter, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(fmt::format("{}{:03}", letter, i));
    return out;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What the store holds, token A's queue then B's, as labels ("?" for a blob
// that is not what was stored).
std::vector<std::string> held(const RelayStore& store) {
    std::map<std::uint8_t, std::vector<std::string>> queues;
    store.for_each_stored([&](std::uint64_t, const RelayToken& token, std::uint64_t, ByteView blob) {
        const std::string text(as_text(blob));
        const bool whole = text.size() == 100 && text == blob_text(text[0], std::stoi(text.substr(1, 3)));
        queues[token[0]].push_back(whole ? text.substr(0, 4) : "?");
    });
    std::vector<std::string> out;
    for (const auto& [_, q] : queues) out = out + q;
    return out;
}

std::string read_bytes(const std::string& path) { return test::read_text(path); }

void write_bytes(const std::string& path, ByteView bytes) { ASSERT_TRUE(write_atomic(path, bytes)) << path; }

// --- The earlier format

using JournalId = ByteArray<16>;
const JournalId kJournal = [] {
    JournalId id;
    id.fill(0x4a);
    return id;
}();

Bytes snapshot_file(const std::vector<std::pair<std::uint8_t, std::string>>& blobs, bool marked) {
    ByteWriter w;
    w.u32(static_cast<std::uint32_t>(blobs.size()));
    for (const auto& [t, text] : blobs) w.bytes(token_of(t)).u64(relay_unix_now()).u32(100).text(text);
    if (marked) w.text("WLRYSNP1").bytes(kJournal).u64(48);
    return std::move(w).take();
}

void journal_record(ByteWriter& w, const Bytes& body) {
    w.u32(static_cast<std::uint32_t>(body.size()));
    w.u32(static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), body.data(), static_cast<uInt>(body.size()))));
    w.bytes(body);
}

// The store of 160 acknowledged deposits of the earlier format: a snapshot
// of a000-a029 and b000-b029, then a journal of a030-a039, a pull of 20 from
// A's queue and b030-b119. 140 blobs are held: a020-a039, b000-b119.
struct OldStore {
    Bytes snapshot, journal;
    // Where the journal's record of b079 starts: header, 10 deposits of 149
    // bytes, a pull of 49, 49 deposits.
    static constexpr std::size_t kB079 = 48 + 10 * 149 + 49 + 49 * 149;

    OldStore() {
        std::vector<std::pair<std::uint8_t, std::string>> in_snapshot;
        for (int i = 0; i < 30; ++i) in_snapshot.emplace_back(kA, blob_text('a', i));
        for (int i = 0; i < 30; ++i) in_snapshot.emplace_back(kB, blob_text('b', i));
        snapshot = snapshot_file(in_snapshot, true);
        ByteWriter j;
        j.text("WLRYJNL1").bytes(kJournal).bytes(JournalId{}).u64(0);
        auto deposit = [&](std::uint8_t t, const std::string& text) {
            journal_record(j, ByteWriter().u8(1).bytes(token_of(t)).u64(relay_unix_now()).text(text).view());
        };
        for (int i = 30; i < 40; ++i) deposit(kA, blob_text('a', i));
        journal_record(j, ByteWriter().u8(2).bytes(token_of(kA)).u64(20).view());
        for (int i = 30; i < 120; ++i) deposit(kB, blob_text('b', i));
        journal = std::move(j).take();
    }
    void write(const std::string& data) const {
        write_bytes(data, snapshot);
        write_bytes(relay_journal_path(data), journal);
    }
    static std::vector<std::string> intact() { return labels('a', 20, 40) + labels('b', 0, 120); }
};

// --- Opening in this process

struct Opened {
    Opened(const std::string& path, bool accept_damage) : store(RelayStoreSettings{}) {
        testing::internal::CaptureStderr();
        result.emplace(open_relay_store(path, store, {.accept_damage = accept_damage}));
        err = testing::internal::GetCapturedStderr();
    }
    std::string error() const { return *result ? std::string() : result->error().chain(); }
    RelayStore store;
    std::optional<Result<OpenedRelayStore>> result;
    std::string err;
};

// A database at `path` holding the 140 blobs of OldStore::intact(); with
// `last_in_log`, b120 after them in a commit that only its log holds.
void write_database(const std::string& path, bool last_in_log) {
    {
        Opened made(path, false);
        ASSERT_TRUE(*made.result) << made.error();
        auto& db = *(*made.result)->db;
        ASSERT_EQ(db.begin(), 0);
        std::uint64_t id = 0;
        for (const auto& label : OldStore::intact())
            ASSERT_EQ(db.put(++id, token_of(label[0] == 'a' ? kA : kB), relay_unix_now(),
                             as_bytes(blob_text(label[0], std::stoi(label.substr(1))))),
                      0);
        ASSERT_EQ(db.commit(), 0);
        ASSERT_EQ(db.checkpoint(), 0);
    }
    if (!last_in_log) return;
    Opened again(path, false);
    ASSERT_TRUE(*again.result) << again.error();
    auto& db = *(*again.result)->db;
    ASSERT_EQ(db.begin(), 0);
    ASSERT_EQ(db.put(1000, token_of(kB), relay_unix_now(), as_bytes(blob_text('b', 120))), 0);
    ASSERT_EQ(db.commit(), 0);
}

void flip(const std::string& path, std::size_t at, std::uint8_t mask) {
    std::string bytes = read_bytes(path);
    ASSERT_LT(at, bytes.size());
    bytes[at] = static_cast<char>(bytes[at] ^ mask);
    write_bytes(path, as_bytes(bytes));
}

void cut(const std::string& path, std::size_t size) { std::filesystem::resize_file(path, size); }

// Whether a file named "<data>.<kind>-…<suffix>" in the directory of `data`
// holds `bytes`.
bool kept_as(const std::string& data, std::string_view kind, std::string_view suffix, const std::string& bytes) {
    const std::string prefix = std::filesystem::path(data).filename().string() + "." + std::string(kind) + "-";
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(data).parent_path())) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
        if (suffix.empty() && (name.ends_with("-wal") || name.ends_with(".journal"))) continue;
        if (read_bytes(e.path().string()) == bytes) return true;
    }
    return false;
}

TEST(RelayStoreFiles, OnlyPrivateRegularFilesOfItsOwn) {
    ScratchDir dir;
    const std::string data = dir / "relay-store.bin";
    struct Refusal {
        const char* name;
        std::function<void()> make;
        std::string error;
    };
    const std::vector<Refusal> refusals = {
        {"a directory", [&] { std::filesystem::create_directory(data); }, "is not a regular file"},
        {"a symbolic link",
         [&] {
             write_bytes(dir / "elsewhere", as_bytes(std::string("\0\0\0\0", 4)));
             std::filesystem::create_symlink(dir / "elsewhere", data);
         },
         "is a symbolic link; the relay does not follow it"},
        {"another user's file",
         [&] {
             write_bytes(data, {});
             ASSERT_EQ(::chown(data.c_str(), 4242, 4242), 0);
         },
         "belongs to another user (uid 4242)"},
        {"another user's log",
         [&] {
             write_bytes(data + "-wal", {});
             ASSERT_EQ(::chown((data + "-wal").c_str(), 4242, 4242), 0);
         },
         "write-ahead log " + data + "-wal belongs to another user"},
    };
    for (const auto& r : refusals) {
        if (std::string_view(r.name).starts_with("another user") && ::geteuid() != 0) continue;
        SCOPED_TRACE(r.name);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directory(dir.path());
        r.make();
        Opened opened(data, true);
        ASSERT_FALSE(*opened.result);
        EXPECT_NE(opened.error().find(r.error), std::string::npos) << opened.error();
    }

    // A file made readable by others is made private; the relay's own files
    // are private from the start.
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directory(dir.path());
    write_bytes(data, {});
    ::chmod(data.c_str(), 0644);
    {
        RelayProcess relay({.dir = dir.path()});
        ASSERT_TRUE(relay.started()) << relay.err();
        RawConnection c(relay.port());
        auto request = build_relay_request(kRelayOpDeposit, std::nullopt, token_of(kA), relay_unix_now(),
                                           as_bytes(std::string("kept")), 0);
        ByteWriter w;
        write_relay_header(w, *request);
        w.text("kept");
        auto f = encode_frame(kind_byte(RelayFrameKind::Deposit), w.view());
        ASSERT_TRUE(c.send(std::vector<std::uint8_t>(f->begin(), f->end())));
        ASSERT_EQ(c.recv_frame().kind, kind_byte(RelayFrameKind::DepositAccepted));
        for (const std::string& file : {data, data + "-wal", data + ".reserve", data + ".lock"}) {
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
        }
    }
}

TEST(RelayStoreFiles, TheEarlierFormatIsImportedOnce) {
    const OldStore old;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> write;
        std::vector<std::string> held;
    };
    const std::vector<Case> cases = {
        {"a snapshot alone",
         [](const std::string& data) {
             std::vector<std::pair<std::uint8_t, std::string>> blobs;
             for (int i = 0; i < 5; ++i) blobs.emplace_back(kA, blob_text('a', i));
             write_bytes(data, snapshot_file(blobs, false));
         },
         labels('a', 0, 5)},
        {"a snapshot and its journal", [&](const std::string& data) { old.write(data); }, OldStore::intact()},
        {"an import cut short",
         [&](const std::string& data) {
             old.write(data);
             write_bytes(data + ".import", as_bytes(std::string("SQLite format 3\0 cut", 20)));
         },
         OldStore::intact()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string data = dir / "relay-store.bin";
        c.write(data);
        const std::string snapshot = read_bytes(data);
        const bool journal = std::filesystem::exists(relay_journal_path(data));
        const std::string journal_bytes = journal ? read_bytes(relay_journal_path(data)) : "";
        {
            Opened first(data, false);
            ASSERT_TRUE(*first.result) << first.error();
            EXPECT_EQ(held(first.store), c.held);
            EXPECT_NE(first.err.find(fmt::format("of an earlier format is imported ({} blob(s))", c.held.size())),
                      std::string::npos)
                << first.err;
        }
        EXPECT_TRUE(kept_as(data, "imported", "", snapshot));
        if (journal) {
            EXPECT_TRUE(kept_as(data, "imported", ".journal", journal_bytes));
        }
        EXPECT_FALSE(std::filesystem::exists(relay_journal_path(data)));
        EXPECT_FALSE(std::filesystem::exists(data + ".import"));
        Opened again(data, false);
        ASSERT_TRUE(*again.result) << again.error();
        EXPECT_EQ(held(again.store), c.held);
        EXPECT_EQ(again.err, "");
    }
}

// Each damage: the start is refused with the counts and the files are left
// as they are; with the operator's consent the damaged files are kept aside,
// the store holds every blob the damage did not touch, and later starts
// find it whole.
TEST(RelayStoreFiles, DamageIsReportedAndKeptAsideAndNothingIntactIsLost) {
    const OldStore old;
    const auto intact = OldStore::intact();
    struct Case {
        const char* name;
        std::function<void(const std::string&)> damage;
        std::string report;
        std::vector<std::string> held;
        bool some_of_them = false;  // held: some of these
    };
    const std::vector<Case> cases = {
        {"an empty snapshot beside its journal",
         [&](const std::string& data) {
             old.write(data);
             cut(data, 0);
         },
         "the snapshot is empty beside its journal; 1 pull(s) recorded after the damage not applied",
         labels('a', 30, 40) + labels('b', 30, 120)},
        {"no snapshot beside its journal",
         [&](const std::string& data) {
             old.write(data);
             std::filesystem::remove(data);
         },
         "the snapshot is missing beside its journal", labels('a', 30, 40) + labels('b', 30, 120)},
        {"a snapshot cut in half",
         [&](const std::string& data) {
             old.write(data);
             cut(data, old.snapshot.size() / 2);
         },
         "the snapshot is damaged (30 of 60 blob(s) read)", labels('a', 0, 40) + labels('b', 30, 120)},
        {"an empty journal",
         [&](const std::string& data) {
             old.write(data);
             cut(relay_journal_path(data), 0);
         },
         "the journal is 0 byte(s), shorter than its header", labels('a', 0, 30) + labels('b', 0, 30)},
        {"no journal",
         [&](const std::string& data) {
             old.write(data);
             std::filesystem::remove(relay_journal_path(data));
         },
         "the journal the snapshot names", labels('a', 0, 30) + labels('b', 0, 30)},
        {"a bit of a journal record's length",
         [&](const std::string& data) {
             old.write(data);
             flip(relay_journal_path(data), OldStore::kB079 + 2, 0x01);  // 141 -> 397, past the next record
         },
         "the journal has 1 damaged stretch(es) of 149 byte(s), skipped",
         labels('a', 20, 40) + labels('b', 0, 79) + labels('b', 80, 120)},
        {"a byte of a blob in the database",
         [&](const std::string& data) {
             write_database(data, false);
             flip(data, read_bytes(data).find(blob_text('b', 45)) + 50, 0x20);
         },
         "1 blob(s) fail their checksum", labels('a', 20, 40) + labels('b', 0, 45) + labels('b', 46, 120)},
        {"a database cut in half",
         [&](const std::string& data) {
             write_database(data, false);
             cut(data, read_bytes(data).size() / 2);
         },
         "blob(s) read whole", intact, true},
        {"a byte of its log",
         [&](const std::string& data) {
             write_database(data, true);
             flip(data + "-wal", 32 + 24 + 100, 0x01);
         },
         "its write-ahead log is damaged", intact},
        {"an empty database beside its log",
         [&](const std::string& data) {
             write_database(data, true);
             cut(data, 0);
         },
         "the data file is empty but its write-ahead log",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string data = dir / "relay-store.bin";
        c.damage(data);
        if (HasFatalFailure()) return;
        std::map<std::string, std::string> files;  // suffix -> bytes
        for (const std::string& suffix : {std::string(), std::string("-wal"), std::string(".journal")})
            if (std::filesystem::exists(data + suffix)) files[suffix] = read_bytes(data + suffix);

        {
            Opened refused(data, false);
            ASSERT_FALSE(*refused.result);
            EXPECT_NE(refused.error().find(c.report), std::string::npos) << refused.error();
            EXPECT_NE(refused.error().find("is damaged"), std::string::npos) << refused.error();
            EXPECT_NE(refused.error().find("set WENDLAR_RELAY_ACCEPT_DAMAGE=1"), std::string::npos);
        }
        for (const auto& [suffix, bytes] : files)
            EXPECT_TRUE(read_bytes(data + suffix) == bytes) << "changed: " << suffix;

        std::vector<std::string> after;
        {
            Opened accepted(data, true);
            ASSERT_TRUE(*accepted.result) << accepted.error();
            EXPECT_NE(accepted.err.find("[relay] WARNING: the relay store " + data), std::string::npos);
            EXPECT_NE(accepted.err.find(c.report), std::string::npos) << accepted.err;
            after = held(accepted.store);
        }
        if (c.some_of_them) {
            for (const auto& label : after) EXPECT_NE(std::find(c.held.begin(), c.held.end(), label), c.held.end());
        } else {
            EXPECT_EQ(after, c.held);
        }
        for (const auto& [suffix, bytes] : files)
            EXPECT_TRUE(kept_as(data, "damaged", suffix, bytes) || kept_as(data, "imported", suffix, bytes))
                << "not kept aside: " << suffix;

        Opened later(data, false);
        ASSERT_TRUE(*later.result) << later.error();
        EXPECT_EQ(held(later.store), after);
        EXPECT_EQ(later.err, "");
    }
}

// The relay's start on an earlier store and on a damaged one: what came
// over is counted in the banner; a damaged store starts only once the
// operator says so.
TEST(RelayStoreFiles, TheStartCountsWhatCameOverAndWaitsForConsentOnDamage) {
    const OldStore old;
    {
        ScratchDir dir;
        old.write(dir / "relay-store.bin");
        RelayProcess relay({.dir = dir.path()});
        ASSERT_TRUE(relay.started()) << relay.err();
        EXPECT_NE(relay.out().find(", 140 msg(s) restored"), std::string::npos) << relay.out();
    }
    ScratchDir dir;
    old.write(dir / "relay-store.bin");
    cut(dir / "relay-store.bin", old.snapshot.size() / 2);
    RelayProcess refused({.dir = dir.path()});
    EXPECT_EQ(refused.wait_exit(), 1);
    EXPECT_NE(refused.err().find("set WENDLAR_RELAY_ACCEPT_DAMAGE=1"), std::string::npos) << refused.err();
    RelayProcess relay({.dir = dir.path(), .env = {{"WENDLAR_RELAY_ACCEPT_DAMAGE", "1"}}});
    ASSERT_TRUE(relay.started()) << relay.err();
    EXPECT_NE(relay.out().find(", 130 msg(s) restored"), std::string::npos) << relay.out();
}

// --- A full file system

Bytes8 deposit_frame(const RelayToken& token, const std::string& blob) {
    auto request = build_relay_request(kRelayOpDeposit, std::nullopt, token, relay_unix_now(), as_bytes(blob), 0);
    ByteWriter w;
    write_relay_header(w, *request);
    w.text(blob);
    auto f = encode_frame(kind_byte(RelayFrameKind::Deposit), w.view());
    return Bytes8(f->begin(), f->end());
}

Bytes8 request_frame(RelayFrameKind kind, std::uint8_t op, const RelayToken& token) {
    auto request = build_relay_request(op, std::nullopt, token, relay_unix_now(), {}, 0);
    ByteWriter w;
    write_relay_header(w, *request);
    auto f = encode_frame(kind_byte(kind), w.view());
    return Bytes8(f->begin(), f->end());
}

std::string health_status(std::uint16_t port) {
    RawConnection c(port);
    c.send(Bytes8{'G', 'E', 'T', ' ', '/', '\r', '\n', '\r', '\n'});
    const std::string reply = c.recv_all();
    const auto at = reply.find("\"status\":\"");
    return at == std::string::npos ? reply : reply.substr(at + 10, reply.find('"', at + 10) - at - 10);
}

// Pulls the token's queue until it is empty; the blobs' labels (what comes
// before their 'z's), or "refused: <text>".
std::vector<std::string> drain(std::uint16_t port, std::uint8_t token) {
    RawConnection conn(port, 20s);
    std::vector<std::string> out;
    for (;;) {
        if (!conn.send(request_frame(RelayFrameKind::Pull, kRelayOpPull, token_of(token)))) return {"unsent"};
        auto reply = conn.recv_frame();
        if (reply.kind != kind_byte(RelayFrameKind::Records)) return {"refused: " + reply.text()};
        const auto blobs = decode_blob_list(reply.payload);
        if (blobs.empty()) return out;
        for (const auto& b : blobs) {
            const std::string text(as_text(b));
            out.push_back(text.substr(0, text.find('z')));
        }
    }
}

// A tmpfs of `size` mounted on a directory of its own, unmounted at the
// end; empty when mounting is not allowed here.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const std::string& size) {
        if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0)
            mounted_ = true;
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    std::string operator/(const std::string& name) const { return dir_ / name; }

private:
    ScratchDir dir_;
    bool mounted_ = false;
};

// 64 depositors of 16 KiB blobs until the file system is full: every
// deposit is answered (accepted or refused "RelayFull"), the health report
// says "refusing", pulls drain the relay meanwhile, it takes deposits again
// once they made room, and a restarted relay serves exactly what was
// acknowledged and not pulled.
TEST(RelayStoreFiles, OnAFullFileSystemEveryDepositIsAnsweredAndPullsDrainTheRelay) {
    SmallFileSystem fs("32m");
    if (!fs.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
    ScratchDir logs;
    const std::uint16_t health = test::free_port();
    const test::RelayOptions options{.dir = logs.path(),
                                     .env = {{"WENDLAR_RELAY_DATA", fs / "relay-store.bin"},
                                             {"WENDLAR_RELAY_HEALTH", "127.0.0.1:" + std::to_string(health)}}};
    constexpr int kClients = 64;
    std::mutex m;
    std::map<int, std::vector<std::string>> acked;  // per client, in order
    std::set<int> pulled;
    {
        RelayProcess relay(options);
        ASSERT_TRUE(relay.started()) << relay.err();
        std::atomic<int> unanswered{0}, odd{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&, c] {
                RawConnection conn(relay.port(), 20s);
                int refusals = 0;
                for (int i = 0; refusals < 3 && i < 1000; ++i) {
                    const std::string blob = fmt::format("c{}-{}-", c, i) + std::string(16 * 1024, 'z');
                    auto reply = conn.send(deposit_frame(token_of(static_cast<std::uint8_t>(c)), blob))
                                     ? conn.recv_frame()
                                     : RawConnection::Reply{};
                    if (reply.status != RawConnection::Read::ok) return void(++unanswered);
                    if (reply.kind == kind_byte(RelayFrameKind::DepositAccepted)) {
                        std::lock_guard g(m);
                        acked[c].push_back(blob.substr(0, blob.find('z')));
                    } else if (reply.text() == "RelayFull") {
                        ++refusals;
                    } else {
                        ++odd;
                    }
                }
            });
        for (auto& t : clients) t.join();
        EXPECT_EQ(unanswered.load(), 0);
        EXPECT_EQ(odd.load(), 0);
        EXPECT_NE(relay.err().find("[relay] WARNING: could not persist state: "), std::string::npos) << relay.err();
        EXPECT_EQ(health_status(health), "refusing");

        // Three in four queues are pulled while deposits are refused.
        for (int c = 0; c < kClients; ++c) {
            if (c % 4 == 3) continue;
            EXPECT_EQ(drain(relay.port(), static_cast<std::uint8_t>(c)), acked[c]) << c;
            pulled.insert(c);
        }
        ASSERT_TRUE(relay.wait_for("[relay] the store is on disk again; deposits are accepted\n", true, 20s))
            << relay.err();
        EXPECT_EQ(health_status(health), "ok");
        RawConnection conn(relay.port());
        ASSERT_TRUE(conn.send(deposit_frame(token_of(0), "after")));
        EXPECT_EQ(conn.recv_frame().kind, kind_byte(RelayFrameKind::DepositAccepted));
        acked[0] = {"after"};
        relay.kill9();
    }
    RelayProcess relay(options);
    ASSERT_TRUE(relay.started()) << relay.err();
    for (int c = 0; c < kClients; ++c) {
        const std::vector<std::string> want = c == 0 || !pulled.contains(c) ? acked[c] : std::vector<std::string>{};
        EXPECT_EQ(drain(relay.port(), static_cast<std::uint8_t>(c)), want) << c;
    }
}

}  // namespace
}  // namespace wendlar
