// The history database beside bare SQLCipher with the same key, pragmas and
// schema, in one run: one insert statement per message (each its own
// transaction), and the ordered read of one conversation.
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "compare.hpp"
#include "histdb/history.hpp"
#include "testsupport/profile_env.hpp"
#include "wendlar/core/crypto.hpp"

using namespace wendlar;

namespace {

// Measures writes and reads of the history store against hand-written SQLite calls on a second
// encrypted database in the same scratch directory. The bare connection is prepared first, then
// single inserts are timed on both sides. After that both stores are filled with one conversation
// of kMessages rows, which is read back in full by each. The inserts use one running timestamp,
// and the scratch directory is removed at the end of a completed run.
constexpr int kMessages = 10'000;

// A connection set up as the history database sets up its own.
sqlite3* open_bare(const std::string& path, const Key32& key) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, 0x8046, nullptr) != SQLITE_OK) std::abort();
    sqlite3_busy_timeout(db, 5000);
    // The x'...' form hands SQLCipher the 32 bytes as 64 hex digits, a raw key, so no passphrase
    // derivation takes place.
    std::string sql = "PRAGMA key = \"x'" + to_hex(key.view()) + "'\";";
    // The order matters: the key has to be set before anything touches the database pages, and the
    // SELECT is the first statement that does.
    const char* setup[] = {
        sql.c_str(),
        "SELECT count(*) FROM sqlite_master",
        "PRAGMA cipher_memory_security = ON;",
        "PRAGMA secure_delete = ON;",
        "PRAGMA trusted_schema = OFF;",
        "PRAGMA journal_mode = WAL;",
        "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, contact TEXT NOT NULL, "
        "sent INTEGER NOT NULL, ts_ms INTEGER NOT NULL, text TEXT NOT NULL);"
        "CREATE INDEX IF NOT EXISTS idx_msg_contact_ts ON messages(contact, ts_ms, id);",
    };
    for (const char* s : setup)
        if (sqlite3_exec(db, s, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    // The string holds the key in hex. It can be wiped only after the loop, since the first setup
    // entry points into it.
    wipe(sql);
    return db;
}

// The length is passed along, so the view needs no terminating zero. The caller owns the statement
// and must finalize it.
sqlite3_stmt* prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) std::abort();
    return s;
}

}  // namespace

int main() {
    // The program's own store lives in a scratch directory for this run, with
    // no session bus: the key comes from a scratch device-key file, never
    // from the user's keyring or data directory.
    std::string scratch = (std::filesystem::temp_directory_path() / "wendlar-histdb-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so from here on scratch is the name of the
    // directory just created.
    if (::mkdtemp(scratch.data()) == nullptr) return 1;
    // The environment has to be in place before the history store is opened below, or the store
    // would not be directed to the scratch profile.
    test::apply_env(test::profile_env(scratch));

    const Key32 bare_key = random_secret<32>();
    sqlite3* bare = open_bare(scratch + "/bare.db", bare_key);
    sqlite3_stmt* insert = prepare(bare, kInsertMessageSql);
    (void)open_history_db();

    std::printf("history database beside bare SQLCipher, same pragmas (goal: record_message >= 0.8x bare)\n");
    // Both lambdas advance this one counter, so no two timed inserts carry the same timestamp.
    std::int64_t ts = 1'700'000'000'000;
    const std::string text = "see you at eight";
    auto rec = bench::compare([&] { record_message("bob", true, ts++, text); },
                              [&] {
                                  // SQLITE_STATIC tells SQLite not to copy the text, so the bytes
                                  // must stay unchanged until the step is done.
                                  sqlite3_bind_text(insert, 1, "bob", 3, SQLITE_STATIC);
                                  sqlite3_bind_int64(insert, 2, 1);
                                  sqlite3_bind_int64(insert, 3, ts++);
                                  sqlite3_bind_text(insert, 4, text.data(), static_cast<int>(text.size()),
                                                    SQLITE_STATIC);
                                  if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
                                  // A statement must be reset before its parameters can be bound
                                  // again.
                                  sqlite3_reset(insert);
                              },
                              kMessages / 10, 10);
    // The limit is on time, the goal on rate: 1.25 times the time per message is 1 / 1.25 = 0.8 of
    // the rate.
    bench::report("record_message (one statement each)", rec, 1.25);
    std::printf("  %.0f messages/s, bare %.0f messages/s (%.2fx)\n", 1e9 / rec.subject_ns, 1e9 / rec.floor_ns,
                rec.floor_ns / rec.subject_ns);

    // One conversation of exactly 10,000 rows on each side.
    for (int i = 0; i < kMessages; ++i) record_message("carol", i % 2 == 0, ts + i, text);
    // ts is not advanced by either fill loop, so row i has the same timestamp in both stores.
    for (int i = 0; i < kMessages; ++i) {
        sqlite3_bind_text(insert, 1, "carol", 5, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 2, i % 2);
        sqlite3_bind_int64(insert, 3, ts + i);
        sqlite3_bind_text(insert, 4, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_stmt* select = prepare(bare, kSelectConversationSql);
    std::size_t rows = 0;
    auto load = bench::compare(
        [&] {
            auto h = load_history("carol").value();
            rows = h.size();
        },
        [&] {
            sqlite3_bind_text(select, 1, "carol", 5, SQLITE_STATIC);
            std::vector<HistoryRow> out;
            // The column pointer is valid only until the next step, so each text is copied into
            // its own string.
            while (sqlite3_step(select) == SQLITE_ROW)
                out.push_back({std::string(reinterpret_cast<const char*>(sqlite3_column_text(select, 2)),
                                           static_cast<std::size_t>(sqlite3_column_bytes(select, 2))),
                               sqlite3_column_int64(select, 1), sqlite3_column_int64(select, 0) != 0});
            sqlite3_reset(select);
            asm volatile("" : : "r"(out.data()) : "memory");
        },
        5, 5);
    // rows comes from the last timed load. Any other count means the two sides did not read the
    // same amount and the ratio would be worthless.
    if (rows != static_cast<std::size_t>(kMessages)) return 1;
    bench::report("load_history of 10,000 rows", load);
    std::printf("  %.0f rows/s, bare %.0f rows/s\n", kMessages * 1e9 / load.subject_ns,
                kMessages * 1e9 / load.floor_ns);

    // Statements are finalized first, because sqlite3_close_v2 keeps a connection alive while it
    // still has open statements.
    sqlite3_finalize(select);
    sqlite3_finalize(insert);
    sqlite3_close_v2(bare);
    std::filesystem::remove_all(scratch);
    return 0;
}
