/*
 * Exercises the encrypted history database end to end: opening, recording, loading, import of old
 * logs, checkpoints and behaviour on damaged files. Each database test gets its own temporary
 * directory and random key, opens a database there, and often closes and reopens it, so that what
 * is checked has been through the file. Where the class offers no way to produce a state, the test
 * takes the history lock and runs SQL on the raw connection, or alters bytes on disk. The lock is
 * not recursive, so such a hold ends in an inner scope before a method that locks is called. The
 * last test needs no database and checks only the time format.
 */
#include "histdb/history.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/files.hpp"
#include "testsupport/history_db.hpp"
#include "testsupport/profile_env.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/keystore.hpp"

namespace wendlar {
namespace {

using ::testing::HasSubstr;

// GoogleTest builds a new fixture object for each test, so neither directory nor key is shared
// between tests, while every opening within one test uses the same pair.
class HistoryDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "wendlar-histdb-XXXXXX").string();
        // mkdtemp replaces the X's in the buffer it is given, so the template must be a writable
        // string and dir_ can be set only after the call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/h.db";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string dir_, path_;
    Key32 key_ = random_secret<32>();
};

// Why the database at `path` does not open under `key`.
std::string open_error(const std::string& path, const Key32& key) {
    // A database that does open is closed again on return, so this leaves no connection behind.
    // The whole error chain is returned, so a test can match the underlying cause as well as the
    // outer message.
    auto db = HistoryDb::try_open(path, key);
    return db ? "(opened)" : db.error().chain();
}

// Received messages are stored once per envelope, in one transaction per
// call, and the envelopes are forgotten once no relay can still hold them.
TEST_F(HistoryDbTest, ReceivedMessagesAreStoredOncePerEnvelope) {
    auto db = test::open_history(path_, key_);
    // Fills the digest with one repeated byte, so two messages built with the same number count as
    // the same envelope: number 2 gives the id "1-2" and a digest of all 2s.
    auto received = [](std::string text, std::int64_t ts, std::uint8_t envelope) {
        Digest d{};
        d.fill(envelope);
        return ReceivedMessage{std::move(text), ts, "1-" + std::to_string(envelope), d};
    };
    const std::vector<ReceivedMessage> first{received("a", 10, 1), received("b", 20, 2)};
    EXPECT_EQ(db->record_received("bob", first, 1000).value(), (std::vector<bool>{true, true}));
    // Envelope 2 was already stored by the first call, so only "c" is new. The result lines up
    // with the input by position, giving false then true, and "b" must appear once in the
    // conversation.
    const std::vector<ReceivedMessage> again{received("b", 20, 2), received("c", 30, 3)};
    EXPECT_EQ(db->record_received("bob", again, 2000).value(), (std::vector<bool>{false, true}));
    EXPECT_EQ(db->load("bob").value(), (std::vector<HistoryRow>{{"a", 10, false}, {"b", 20, false}, {"c", 30, false}}));

    // Envelope 1 was recorded at 1000 and envelope 3 at 2000. The all-zero digest was never stored
    // and stands for an unknown envelope.
    const std::vector<Digest> asked{first[0].envelope, again[1].envelope, Digest{}};
    EXPECT_EQ(db->envelopes_recorded(asked).value(), (std::vector<bool>{true, true, false}));
    // The cut-off of 1500 falls between the two calls, so envelope 1 is forgotten and envelope 3
    // remains. What counts is the now_ms of the call, not the messages' own stamps of 10 to 30.
    db->forget_envelopes_before(1500);
    EXPECT_EQ(db->envelopes_recorded(asked).value(), (std::vector<bool>{false, true, false}));
    EXPECT_TRUE(db->check_writable());
}

TEST_F(HistoryDbTest, RecordsAndLoadsInTimeThenInsertionOrder) {
    {
        auto db = test::open_history(path_, key_);
        db->record("bob", true, 2000, "later");
        db->record("bob", false, 1000, "first");
        db->record("bob", true, 1000, "second, same stamp");
        db->record("alice", true, 1500, "not bob's");
        // A stamp before the epoch must sort first, and control bytes in the text must survive
        // unchanged. A hex escape takes in every hex digit after it, so text starting with a to f
        // right after \x02 would need a split literal.
        db->record("bob", false, -5, "\x02media-id\x02image/png");
        EXPECT_TRUE(db->load("nobody").value().empty());
    }
    // A second opening with the same key sees the same rows.
    auto db = test::open_history(path_, key_);
    // Bob's stamps were recorded as 2000, 1000, 1000, -5 and come back as -5, 1000, 1000, 2000.
    // The two equal stamps keep the order of their insertion.
    EXPECT_EQ(db->load("bob").value(), (std::vector<HistoryRow>{
                                           {"\x02media-id\x02image/png", -5, false},
                                           {"first", 1000, false},
                                           {"second, same stamp", 1000, true},
                                           {"later", 2000, true},
                                       }));
    EXPECT_EQ(db->load("alice").value().size(), 1u);
}

TEST_F(HistoryDbTest, FileIsEncryptedAndAnotherKeyStopsWithoutTouchingIt) {
    // The temporary database is closed at the end of this statement, which moves the write-ahead
    // log into the main file, so the bytes read next include the row.
    test::open_history(path_, key_)->record("bob", true, 1, "a secret line");
    auto before = read_file(path_);
    ASSERT_TRUE(before);
    ASSERT_GE(before->size(), 16u);
    const std::string head(before->begin(), before->begin() + 16);
    // The explicit length of 16 keeps the closing zero byte, which is part of the header of a
    // plain SQLite file.
    EXPECT_NE(head, std::string("SQLite format 3\0", 16)) << "no plaintext header";

    const Key32 other = random_secret<32>();
    EXPECT_THAT(open_error(path_, other),
                HasSubstr("history database " + path_ + ": wrong key or corrupt file: file is not a database"));
    EXPECT_EQ(read_file(path_).value(), *before) << "a wrong key never re-creates the file";
    EXPECT_EQ(test::open_history(path_, key_)->load("bob").value().size(), 1u);
}

TEST_F(HistoryDbTest, OpeningFailuresNameTheFile) {
    EXPECT_THAT(open_error(dir_ + "/missing-dir/h.db", key_),
                HasSubstr("cannot open the history database " + dir_ + "/missing-dir/h.db: "));
    // Not a database at all.
    ASSERT_TRUE(write_atomic(path_, Bytes(4096, 0x41)));
    // The key is the right one here, yet the message is the same as for a wrong key: from the file
    // alone the two cases cannot be told apart.
    EXPECT_THAT(open_error(path_, key_), HasSubstr("history database " + path_ + ": wrong key or corrupt file"));
}

// Returns the first column of the first row, or "(failed)". The text is copied before the finalize
// because it belongs to the statement. It takes a bare connection so that it can run while the
// caller holds the lock.
std::string pragma_value(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    std::string out = "(failed)";
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    return out;
}

TEST_F(HistoryDbTest, SchemaAndSettings) {
    auto db = test::open_history(path_, key_);
    // Held until the test ends, so everything below must go through held.db(); a method of db that
    // takes the lock would wait forever.
    auto held = db->lock();
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(held.db(),
                                 "SELECT name, sql FROM sqlite_master WHERE name IN "
                                 "('messages', 'idx_msg_contact_ts', 'migrated_contacts') ORDER BY name",
                                 -1, &s, nullptr),
              SQLITE_OK);
    std::vector<std::pair<std::string, std::string>> got;
    while (sqlite3_step(s) == SQLITE_ROW)
        got.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                         reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
    sqlite3_finalize(s);
    // The indexing below relies on three rows in name order: idx_msg_contact_ts, messages,
    // migrated_contacts.
    ASSERT_EQ(got.size(), 3u);
    // SQLite keeps the definition as it was written, so these comparisons cover line breaks and
    // indentation too. Reformatting the schema statement means changing the expected text.
    EXPECT_EQ(got[0].second, "CREATE INDEX idx_msg_contact_ts ON messages(contact, ts_ms, id)");
    EXPECT_EQ(got[1].second,
              "CREATE TABLE messages (\n"
              "             id      INTEGER PRIMARY KEY AUTOINCREMENT,\n"
              "             contact TEXT    NOT NULL,\n"
              "             sent    INTEGER NOT NULL,\n"
              "             ts_ms   INTEGER NOT NULL,\n"
              "             text    TEXT    NOT NULL\n"
              "         )");
    EXPECT_EQ(got[2].second, "CREATE TABLE migrated_contacts(contact TEXT PRIMARY KEY)");
    EXPECT_EQ(pragma_value(held.db(), "PRAGMA journal_mode"), "wal");
    // Settings such as secure_delete and trusted_schema belong to the connection, not the file, so
    // they must be read on the one HistoryDb opened; another connection could show other values.
    EXPECT_EQ(pragma_value(held.db(), "PRAGMA secure_delete"), "1");
    EXPECT_EQ(pragma_value(held.db(), "PRAGMA trusted_schema"), "0");
    EXPECT_EQ(pragma_value(held.db(), "PRAGMA cipher_memory_security"), "1");
}

TEST_F(HistoryDbTest, RowReadersSkipRowsOfOtherTypes) {
    auto db = test::open_history(path_, key_);
    db->record("bob", true, 10, "good one");
    {
        auto held = db->lock();
        // Raw SQL is needed because record takes only proper types. Column affinity does not help
        // these values: the word stays text, the blob stays a blob and 0.5 has no exact integer
        // form, so each of the first three rows has one column of an unexpected type.
        ASSERT_EQ(sqlite3_exec(held.db(),
                               "INSERT INTO messages(contact, sent, ts_ms, text) VALUES "
                               "('bob', 1, 'not a number', 'bad stamp'),"
                               "('bob', 0, 20, x'00ff'),"
                               "('bob', 0.5, 30, 'bad flag'),"
                               "('bob', 7, 40, 'any non-zero flag is sent')",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    // The three mistyped rows vanish without an error, and the flag 7 reads as sent.
    EXPECT_EQ(db->load("bob").value(),
              (std::vector<HistoryRow>{{"good one", 10, true}, {"any non-zero flag is sent", 40, true}}));

    auto held = db->lock();
    sqlite3_stmt* s = nullptr;
    // The column order must be the one next_search_row expects. Only "good one" contains "one", so
    // the second call reaches the end and returns nothing.
    ASSERT_EQ(sqlite3_prepare_v2(held.db(),
                                 "SELECT contact, sent, ts_ms, text FROM messages WHERE text LIKE '%one%' "
                                 "ORDER BY id",
                                 -1, &s, nullptr),
              SQLITE_OK);
    auto first = next_search_row(s);
    EXPECT_EQ(first, (SearchRow{"bob", {"good one", 10, true}}));
    EXPECT_EQ(next_search_row(s), std::nullopt);
    sqlite3_finalize(s);
}

// A legacy message log as older versions wrote it.
Bytes legacy_log(const Key32& key, const std::vector<MessageLogRecord>& records) {
    // Each record is a kind byte, an 8-byte time, a 4-byte length and the text, with no count in
    // front: "hi back" takes 1 + 8 + 4 + 7 = 20 bytes. The records are sealed together as one
    // block.
    ByteWriter w;
    for (const auto& r : records) w.u8(r.kind).u64(r.time).u32(static_cast<std::uint32_t>(r.text.size())).text(r.text);
    return seal_at_rest(key, kMessageLogAtRestLabel, w.view());
}

// Takes the history lock itself, so the caller must not hold it. A failed query gives -1, which
// cannot be mistaken for an empty table.
std::int64_t count_rows(HistoryDb& db, const char* sql) {
    auto held = db.lock();
    sqlite3_stmt* s = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(held.db(), sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
}

TEST_F(HistoryDbTest, LegacyLogsAreImportedOnceAndKeptWhenTheyDoNotOpen) {
    test::use_profile("legacy-import");
    const std::string bob = legacy_history_path("bob x");
    const std::string carol = legacy_history_path("carol");
    // Kind 0 comes back as sent and kind 1 as received. The last record checks that an empty text
    // is still a row and that equal stamps keep the log's order.
    const Bytes bob_log = legacy_log(key_, {{"hi from me", 1000, 0}, {"hi back", 2000, 1}, {"", 2000, 0}});
    // The sealing key is thrown away at once, so key_ can never open this log.
    const Bytes carol_log = legacy_log(random_secret<32>(), {{"sealed elsewhere", 5, 1}});
    ASSERT_TRUE(write_atomic(bob, bob_log));
    ASSERT_TRUE(write_atomic(carol, carol_log));
    const std::vector<std::string> names = {"bob x", "carol", "dave (no file)"};
    {
        auto db = test::open_history(path_, key_);
        db->import_legacy_logs(names, key_);
        EXPECT_EQ(db->load("bob x").value(),
                  (std::vector<HistoryRow>{{"hi from me", 1000, true}, {"hi back", 2000, false}, {"", 2000, true}}));
        EXPECT_FALSE(std::filesystem::exists(bob)) << "deleted once committed";
        EXPECT_EQ(read_file(carol).value(), carol_log) << "a log that does not open stays";
        EXPECT_TRUE(db->load("carol").value().empty());
        // Only "bob x" is listed: carol's log did not open, so it may be tried again, and a name
        // without a file is not marked as imported.
        EXPECT_EQ(count_rows(*db, "SELECT count(*) FROM migrated_contacts"), 1);
    }
    // The same file turning up again for a name already imported is deleted
    // without a second import.
    ASSERT_TRUE(write_atomic(bob, bob_log));
    auto db = test::open_history(path_, key_);
    db->import_legacy_logs(names, key_);
    // Still 3 rows, not 6. The database was reopened in between, so the knowledge of the earlier
    // import comes from the file.
    EXPECT_EQ(db->load("bob x").value().size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(bob));
    EXPECT_TRUE(std::filesystem::exists(carol));
    test::use_default_profile();
}

// Copies a database as a process that was killed leaves it: the main file
// and the write-ahead log the open connection has written.
void copy_as_left_by_a_crash(const std::string& from, const std::string& to) {
    // The shared-memory index is left out, since SQLite rebuilds it from the log. Overwriting lets
    // the same target be restored after a test has damaged it.
    for (const char* suffix : {"", "-wal"})
        std::filesystem::copy_file(from + suffix, to + suffix, std::filesystem::copy_options::overwrite_existing);
}

// Changes a single bit and keeps the file's size. A failed ASSERT in here leaves only this helper,
// not the calling test.
void flip_byte(const std::string& path, std::size_t at) {
    auto bytes = read_file(path).value();
    ASSERT_LT(at, bytes.size());
    bytes[at] ^= 0x40;
    ASSERT_TRUE(write_atomic(path, bytes));
}

TEST_F(HistoryDbTest, ALogLeftByACrashIsReadAndADamagedOneIsLeftAlone) {
    // This connection must stay open for the whole test: closing it would move the rows into the
    // main file and leave no log to copy.
    auto live = test::open_history(path_, key_);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(live->record("bob", i % 2 == 0, i, "message " + std::to_string(i)));
    ASSERT_GT(std::filesystem::file_size(path_ + "-wal"), 4096u) << "the rows are still in the log";

    // An intact log: every row is there, and the opening moves them into
    // the database file.
    const std::string copy = dir_ + "/copy.db";
    copy_as_left_by_a_crash(path_, copy);
    // The copy is opened, read and closed within this statement, so the next line sees the files
    // after the close; the log may then be gone or merely empty.
    EXPECT_EQ(test::open_history(copy, key_)->load("bob").value().size(), 40u);
    EXPECT_FALSE(std::filesystem::exists(copy + "-wal") && std::filesystem::file_size(copy + "-wal") > 0);

    // A log SQLite would drop in part, or whole, is an error and both files
    // stay as they are.
    struct Case {
        const char* what;
        // A write-ahead log has a 32-byte header, then frames with a 24-byte header before each
        // page. Offset 32 + 24 + 100 = 156 is therefore inside the first frame's page, and offset
        // 20 is in the part of the log header that its checksum covers.
        std::function<void(const std::string&)> damage;
        const char* says;
    } cases[] = {
        {"a frame in the middle", [](const std::string& p) { flip_byte(p + "-wal", 32 + 24 + 100); }, "frame 1 of"},
        {"the header", [](const std::string& p) { flip_byte(p + "-wal", 20); }, "header does not match"},
        {"an empty database file", [](const std::string& p) { ASSERT_TRUE(write_atomic(p, {})); }, "is empty but"},
        {"no database file", [](const std::string& p) { std::filesystem::remove(p); }, "is missing but"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts again from an undamaged pair, whatever the case before did to the
        // copy.
        copy_as_left_by_a_crash(path_, copy);
        c.damage(copy);
        // Read after the damage and before the opening, so the comparison shows what the opening
        // itself changed. The main file is absent in the last case, and must not be created
        // either.
        const auto main_before = read_file(copy), wal_before = read_file(copy + "-wal");
        EXPECT_THAT(open_error(copy, key_), HasSubstr(c.says));
        EXPECT_EQ(read_file(copy).has_value(), main_before.has_value());
        if (main_before) {
            EXPECT_EQ(read_file(copy).value(), *main_before);
        }
        EXPECT_EQ(read_file(copy + "-wal").value(), *wal_before);
    }
}

TEST_F(HistoryDbTest, DamagedPagesAreAnErrorNotAnEmptyConversation) {
    {
        auto db = test::open_history(path_, key_);
        // 300 texts of 200 bytes are about 60,000 bytes, enough to spread the conversation over
        // many pages, so one can be damaged while those needed for opening stay whole.
        for (int i = 0; i < 300; ++i) ASSERT_TRUE(db->record("bob", true, i, std::string(200, 'a' + i % 26)));
    }
    ASSERT_GT(std::filesystem::file_size(path_), 5 * 4096u) << "closing copied the log into the file";
    // A page of the conversation's rows (the last ones written).
    flip_byte(path_, std::filesystem::file_size(path_) - 3000);
    // The opening still succeeds because it does not read the damaged page; the error appears only
    // when load reaches it.
    auto db = test::open_history(path_, key_);
    auto loaded = db->load("bob");
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error().message, HasSubstr("the message history with 'bob' cannot be read"));
}

TEST_F(HistoryDbTest, AFailedInsertIsReportedNotDroppedUnseen) {
    auto db = test::open_history(path_, key_);
    {
        auto held = db->lock();
        // A temporary trigger exists only on this connection and is not written to the file.
        // RAISE(ABORT) makes the insert fail with the given text, which must then turn up in the
        // report.
        ASSERT_EQ(sqlite3_exec(held.db(),
                               "CREATE TEMP TRIGGER refuse BEFORE INSERT ON messages "
                               "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    ::testing::internal::CaptureStderr();
    const auto recorded = db->record("bob", true, 1, "lost?");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(recorded);
    // The whole output is compared, so a second line or a report printed twice would fail too.
    EXPECT_EQ(err, "error: could not store a message with 'bob' in the history: disk says no\n");
}

// A message taken back goes by its row alone, even beside a twin; a delete
// that fails is reported and leaves the row.
TEST_F(HistoryDbTest, AMessageIsTakenBackByItsRowAndAFailureIsReported) {
    auto db = test::open_history(path_, key_);
    // Both rows agree in contact, direction, stamp and text, so only the returned id tells them
    // apart.
    const auto kept = db->record("bob", true, 5, "twin");
    const auto taken = db->record("bob", true, 5, "twin");
    ASSERT_TRUE(kept && taken);
    ASSERT_TRUE(db->delete_message(*taken));
    EXPECT_EQ(db->load("bob").value(), (std::vector<HistoryRow>{{"twin", 5, true}}));
    {
        auto held = db->lock();
        ASSERT_EQ(sqlite3_exec(held.db(),
                               "CREATE TEMP TRIGGER keep BEFORE DELETE ON messages "
                               "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    ::testing::internal::CaptureStderr();
    // The trigger fires only for a row that exists, so this failure also shows that the earlier
    // delete removed the other twin and left this one.
    const auto deleted = db->delete_message(*kept);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(deleted);
    EXPECT_EQ(err, "error: could not delete a message from the history: disk says no\n");
    EXPECT_EQ(db->load("bob").value().size(), 1u);
}

TEST_F(HistoryDbTest, TheLogIsCheckpointedEveryFewHundredWrites) {
    auto db = test::open_history(path_, key_);
    const auto main_size = std::filesystem::file_size(path_);
    // 250 inserts must pass the checkpoint interval at least once; raising the interval above that
    // would break this test. The database is still open, so the growth cannot come from closing
    // it.
    for (int i = 0; i < 250; ++i) ASSERT_TRUE(db->record("bob", true, i, std::string(100, 'x')));
    EXPECT_GT(std::filesystem::file_size(path_), main_size) << "the rows reached the database file";
    EXPECT_TRUE(db->checkpoint(false));
    // A checkpoint that is not passive empties the log but leaves the file in place, so its size
    // can be read as 0.
    EXPECT_EQ(std::filesystem::file_size(path_ + "-wal"), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The mask removes the file type bits; what remains must be read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HistoryTime, UtcFormat) {
    // The pairs sit on edges: 999 ms still belongs to second 0, 2000 is a leap year although a
    // century year, and one millisecond past the end of 9999 gives a five-digit year. The stamp -1
    // becomes 2^64 - 1 milliseconds, a date far in the future instead of one before 1970.
    struct Case {
        std::int64_t ts_ms;
        const char* text;
    } cases[] = {
        {0, "1970-01-01 00:00:00 UTC"},
        {999, "1970-01-01 00:00:00 UTC"},
        {86'400'000, "1970-01-02 00:00:00 UTC"},
        {951'782'400'000, "2000-02-29 00:00:00 UTC"},
        {1'700'000'000'123, "2023-11-14 22:13:20 UTC"},
        {253'402'300'799'999, "9999-12-31 23:59:59 UTC"},
        {253'402'300'800'000, "10000-01-01 00:00:00 UTC"},
        {INT64_MAX, "292278994-08-17 07:12:55 UTC"},
        {-1, "584556019-04-03 14:25:51 UTC"},  // taken as unsigned
    };
    for (const auto& c : cases) EXPECT_EQ(format_history_time(c.ts_ms), c.text) << c.ts_ms;
}

}  // namespace
}  // namespace wendlar
