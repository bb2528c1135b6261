/*
 * Stores conversations in one encrypted SQLite database, reached through a single connection that
 * a mutex guards. Opening goes in a fixed order: the files are checked, the key is set and proved
 * by a read, and only then are settings applied and tables made. Recording and loading reuse kept
 * statements, while rarer operations prepare one for a single use. Received batches and imports of
 * old logs each run in one transaction, so they take effect whole or not at all. Recorded messages
 * are counted, and the count decides when the write-ahead log is copied into the database file.
 */
#include "histdb/history.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "base/files.hpp"
#include "base/sqlite_wal.hpp"
#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/keystore.hpp"

namespace wendlar {

namespace {

// Read-write, create, URI file names, no mutex of SQLite's own: the history
// lock serialises every use of the connection.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// Pins the sum of the flags: 0x2 + 0x4 + 0x40 + 0x8000.
static_assert(kOpenFlags == 0x8046);
// How long a statement waits for a lock that another connection holds before it fails as busy.
constexpr int kBusyTimeoutMs = 5000;
// Inserts between two checkpoints of the write-ahead log.
constexpr unsigned kCheckpointEveryWrites = 200;

// If one of these cannot be applied, the open fails. The purge relies on secure_delete: deleted
// text is overwritten rather than left in free pages.
constexpr const char* kHardeningPragmas[] = {
    "PRAGMA cipher_memory_security = ON;",
    "PRAGMA secure_delete = ON;",
    "PRAGMA trusted_schema = OFF;",
};

// AUTOINCREMENT keeps the id of a deleted message from being given out again, so an id held by a
// caller cannot come to mean another message. The index serves lookups by contact and stamp range,
// with the id to order equal stamps.
constexpr const char* kSchemaSql =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "             id      INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "             contact TEXT    NOT NULL,\n"
    "             sent    INTEGER NOT NULL,\n"
    "             ts_ms   INTEGER NOT NULL,\n"
    "             text    TEXT    NOT NULL\n"
    "         );\n"
    "         CREATE INDEX IF NOT EXISTS idx_msg_contact_ts ON messages(contact, ts_ms, id);";
// A row here says that the contact's old log has been taken over; it is written in the same
// transaction as the messages.
constexpr const char* kMigratedSql = "CREATE TABLE IF NOT EXISTS migrated_contacts(contact TEXT PRIMARY KEY);";
// The envelopes whose messages were stored, by their digest, so that one
// seen again (the relay had not yet burnt it, or a sender deposited it
// twice) is stored once; kept for as long as an envelope stays on a relay.
constexpr const char* kReceivedSql =
    "CREATE TABLE IF NOT EXISTS received_envelopes(digest BLOB PRIMARY KEY, contact TEXT NOT NULL, message_id TEXT "
    "NOT NULL, at_ms INTEGER NOT NULL) WITHOUT ROWID;";

// Closes the handle on each early return of try_open. Setting `db` to null hands the handle on.
struct CloseOnFailure {
    sqlite3* db;
    ~CloseOnFailure() {
        if (db != nullptr) sqlite3_close_v2(db);
    }
};

// Runs one or more statements; the error text on failure.
std::optional<std::string> exec(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return std::nullopt;
    // The text is copied before the buffer is freed; sqlite3_free accepts the null of a call that
    // set no message.
    std::string text = msg != nullptr ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return text;
}

// SQLITE_STATIC means that SQLite keeps the pointer and makes no copy, so `text` must stay alive
// until the statement has been stepped and its binding dropped.
int bind_text(sqlite3_stmt* s, int i, std::string_view text) {
    return sqlite3_bind_text64(s, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// Takes text only, without SQLite's conversions: NULL, a number or a blob reads as absent. The
// length is asked for after the text, so it belongs to the UTF-8 form and counts embedded zero
// bytes.
std::optional<std::string> column_text(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    if (p == nullptr) return std::nullopt;
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

// A column declared INTEGER can still hold other types. Those read as absent here, where SQLite
// alone would convert them, often to 0.
std::optional<std::int64_t> column_int(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(s, i);
}

// Resets a kept statement and drops its bindings when the use is over.
struct ResetOnExit {
    // A statement left unreset keeps its read open, which would hold back checkpoints, and its
    // bindings would go on pointing at the memory of a caller that has returned.
    sqlite3_stmt* s;
    ~ResetOnExit() {
        if (s != nullptr) {
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        }
    }
};

}  // namespace

void HistoryDb::StmtDeleter::operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }

namespace {

// The database file, its log and its shared-memory index are the owner's only.
void make_private(const std::string& path) {
    // Failures are ignored, because the log and the index need not exist.
    for (const char* suffix : {"", "-wal", "-shm"}) (void)::chmod((path + suffix).c_str(), 0600);
}

}  // namespace

// A missing or empty log passes, whatever state the database is in. Where the log has content, it
// is refused beside a missing or empty database, when it cannot be read and when it is damaged.
// The check changes neither file.
Result<void> check_history_files(const std::string& path) {
    const std::string wal = path + "-wal";
    struct stat ws {};
    if (::stat(wal.c_str(), &ws) != 0 || ws.st_size == 0) return {};
    struct stat ms {};
    const bool missing = ::stat(path.c_str(), &ms) != 0;
    // `missing` is tested first, because the size is filled in only when stat succeeded.
    if (missing || ms.st_size == 0)
        return fail(
            fmt::format("the history database {} is {} but its write-ahead log {} holds {} bytes of it; both "
                        "were left as they are",
                        path, missing ? "missing" : "empty", wal, static_cast<long long>(ws.st_size)));
    auto bytes = read_file(wal);
    if (!bytes)
        return fail(bytes.error().wrap(
            fmt::format("the write-ahead log {} of the history database cannot be read; it was left as it is", wal)));
    if (auto damage = sqlite_wal_damage(*bytes))
        return fail(
            fmt::format("the write-ahead log {} of the history database is damaged ({}); it and the "
                        "database were left as they are",
                        wal, *damage));
    return {};
}

namespace {

// `error`, once it is on standard error.
Error reported(Error error) {
    // Earlier normal output goes out first, so that the two streams keep their order on a shared
    // terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "error: %s\n", error.chain().c_str());
    std::fflush(stderr);
    return error;
}

// A statement prepared for one use and finalised when it goes.
class OneShot {
public:
    // A failed prepare leaves the object empty, which callers test before use; the reason is then
    // still to be had from the connection.
    OneShot(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(s_);
            s_ = nullptr;
        }
    }
    ~OneShot() { sqlite3_finalize(s_); }
    // A copy would finalise the same statement twice.
    OneShot(const OneShot&) = delete;
    OneShot& operator=(const OneShot&) = delete;
    sqlite3_stmt* get() const noexcept { return s_; }
    explicit operator bool() const noexcept { return s_ != nullptr; }

private:
    sqlite3_stmt* s_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<HistoryDb>> HistoryDb::try_open(const std::string& path, const Key32& key) {
    // SQLite would delete or write over a log it cannot use.
    if (auto checked = check_history_files(path); !checked) return fail("history db: " + checked.error().chain());
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, nullptr);
    // SQLite can hand out a handle even when opening failed, and that one has to be closed as
    // well.
    CloseOnFailure guard{raw};
    if (rc != SQLITE_OK)
        return fail(fmt::format("cannot open the history database {}: {}", path,
                                raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);

    // Holds the 32-byte key as 64 hex digits; the x'...' form makes SQLCipher take them as the key
    // itself and not as a passphrase. The wiper refers to the string, not to a copy, so it wipes
    // on each way out of the function, the failed ones included.
    std::string key_sql;
    struct WipeOnExit {
        std::string& s;
        ~WipeOnExit() { wipe(s); }
    } wipe_key_sql{key_sql};
    {
        std::string hex = to_hex(key.view());
        key_sql = "PRAGMA key = \"x'" + hex + "'\";";
        wipe(hex);
    }
    if (auto e = exec(raw, key_sql.c_str()))
        return fail(fmt::format("history database {}: cannot set its key: {}", path, *e));

    // The first read of the file proves the key. After a wrong key every
    // later statement on this handle fails with a misleading error, so the
    // first failure is the one reported and the handle is closed.
    {
        sqlite3_stmt* probe = nullptr;
        int prc = sqlite3_prepare_v2(raw, "SELECT count(*) FROM sqlite_master", -1, &probe, nullptr);
        if (prc == SQLITE_OK) prc = sqlite3_step(probe);
        // Copied before the finalise, which could replace the connection's error text.
        std::string err = sqlite3_errmsg(raw);
        sqlite3_finalize(probe);
        if (prc != SQLITE_ROW)
            return fail(fmt::format("history database {}: wrong key or corrupt file: {}", path, err));
    }

    for (const char* pragma : kHardeningPragmas) {
        if (auto e = exec(raw, pragma))
            return fail(fmt::format("history database {}: could not apply {} ({})", path, pragma, *e));
    }
    (void)exec(raw, "PRAGMA journal_mode = WAL;");  // best effort
    // Runs on each open and does nothing where the table and index exist. Nothing works without
    // this table, so its failure ends the open, unlike that of the two below.
    if (auto e = exec(raw, kSchemaSql))
        return fail(fmt::format("history database {}: its tables cannot be made: {}", path, *e));
    (void)exec(raw, kMigratedSql);  // a failure shows in the import's queries
    (void)exec(raw, kReceivedSql);  // a failure shows when a received message is stored
    // Comes after the first statements that write, since the log and the index do not exist before
    // them.
    make_private(path);

    // From here the HistoryDb owns the handle; an armed guard would close it a second time.
    guard.db = nullptr;
    std::unique_ptr<HistoryDb> db(new HistoryDb(raw));
    // What a process that ended without a checkpoint left in the log moves
    // into the database file.
    (void)db->checkpoint(false);
    return db;
}

// A good answer holds for this moment only, as another process may take the write lock right after
// the rollback.
Result<void> HistoryDb::check_writable() {
    auto held = lock();
    // Takes the write lock (waiting as long as any statement would) and
    // gives it back at once.
    if (auto e = exec(db_, "BEGIN IMMEDIATE")) return fail(fmt::format("it cannot be written now ({})", *e));
    (void)exec(db_, "ROLLBACK");
    return {};
}

// Gives one flag per envelope, in the order asked. One failing lookup fails the whole answer, so a
// caller does not get a shorter list.
Result<std::vector<bool>> HistoryDb::envelopes_recorded(std::span<const Digest> envelopes) {
    std::vector<bool> out;
    auto held = lock();
    OneShot q(db_, "SELECT count(*) FROM received_envelopes WHERE digest = ?1");
    if (!q) return fail(fmt::format("could not look up received messages: {}", sqlite3_errmsg(db_)));
    for (const Digest& d : envelopes) {
        sqlite3_stmt* s = q.get();
        if (sqlite3_bind_blob(s, 1, d.data(), static_cast<int>(d.size()), SQLITE_STATIC) != SQLITE_OK ||
            sqlite3_step(s) != SQLITE_ROW)
            return fail(fmt::format("could not look up received messages: {}", sqlite3_errmsg(db_)));
        out.push_back(sqlite3_column_int64(s, 0) > 0);
        // A statement that has returned a row must be reset before it can be bound again.
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
    return out;
}

// Returns one flag per message, in order: true where it was stored, false where its envelope was
// known. A repeat within the batch is found too, since the first mark is already in the
// transaction: envelopes A, B, A give true, true, false.
Result<std::vector<bool>> HistoryDb::record_received(std::string_view contact,
                                                     std::span<const ReceivedMessage> messages, std::int64_t now_ms) {
    std::vector<bool> stored;
    auto held = lock();
    // The message is built before the rollback, which would replace the error text it quotes.
    // Autocommit is off only inside a transaction, so nothing is rolled back when the begin failed
    // or SQLite has already undone the work itself.
    const auto failed = [&](std::string_view what) {
        std::string text = fmt::format("could not store the messages received from '{}' in the history ({}: {})",
                                       contact, what, sqlite3_errmsg(db_));
        if (sqlite3_get_autocommit(db_) == 0) (void)exec(db_, "ROLLBACK");
        return fail(std::move(text));
    };
    // Takes the write lock up front, so a wait for another process falls here and not in the
    // middle of the batch.
    if (exec(db_, "BEGIN IMMEDIATE")) return failed("begin");
    {
        // The surrounding block finalises both statements before COMMIT runs.
        OneShot mark(db_,
                     "INSERT OR IGNORE INTO received_envelopes(digest, contact, message_id, at_ms) VALUES (?1, ?2, ?3, "
                     "?4)");
        OneShot insert(db_, std::string(kInsertMessageSql).c_str());
        if (!mark || !insert) return failed("prepare");
        for (const ReceivedMessage& m : messages) {
            sqlite3_stmt* s = mark.get();
            if (sqlite3_bind_blob(s, 1, m.envelope.data(), static_cast<int>(m.envelope.size()), SQLITE_STATIC) !=
                    SQLITE_OK ||
                bind_text(s, 2, contact) != SQLITE_OK || bind_text(s, 3, m.id) != SQLITE_OK ||
                sqlite3_bind_int64(s, 4, now_ms) != SQLITE_OK || sqlite3_step(s) != SQLITE_DONE)
                return failed("record");
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
            // An envelope recorded before carried a message already stored.
            const bool fresh = sqlite3_changes(db_) == 1;
            stored.push_back(fresh);
            if (!fresh) continue;
            s = insert.get();
            if (bind_text(s, 1, contact) != SQLITE_OK || sqlite3_bind_int64(s, 2, 0) != SQLITE_OK ||
                sqlite3_bind_int64(s, 3, m.ts_ms) != SQLITE_OK || bind_text(s, 4, m.text) != SQLITE_OK ||
                sqlite3_step(s) != SQLITE_DONE)
                return failed("insert");
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        }
    }
    if (exec(db_, "COMMIT")) return failed("commit");
    // Repeats are counted too, which at most brings the next checkpoint forward. This comes after
    // COMMIT, because a checkpoint cannot run inside the transaction.
    writes_since_checkpoint_ += static_cast<unsigned>(messages.size());
    if (writes_since_checkpoint_ >= kCheckpointEveryWrites) (void)checkpoint_locked(true);
    return stored;
}

// Goes by the time the envelope was stored here, not by the message's own stamp. After that the
// digest is unknown again, and the same envelope would be stored as new. A failure only leaves old
// digests in place for longer.
void HistoryDb::forget_envelopes_before(std::int64_t before_ms) {
    auto held = lock();
    OneShot del(db_, "DELETE FROM received_envelopes WHERE at_ms < ?1");
    if (del && sqlite3_bind_int64(del.get(), 1, before_ms) == SQLITE_OK) (void)sqlite3_step(del.get());
}

bool HistoryDb::checkpoint(bool passive) {
    // Methods that hold the lock call checkpoint_locked instead, as the mutex cannot be taken
    // twice by one thread.
    auto held = lock();
    return checkpoint_locked(passive);
}

bool HistoryDb::checkpoint_locked(bool passive) {
    // Never wait for another process here: what it holds is copied by the
    // next checkpoint.
    sqlite3_busy_timeout(db_, 0);
    int log = 0, copied = 0;
    // Starts as busy so that a passive call goes straight to the second attempt. Otherwise that
    // attempt is the fallback: where the log cannot be emptied, as much as possible is still
    // copied.
    int rc = SQLITE_BUSY;
    if (!passive) rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &copied);
    if (rc != SQLITE_OK) rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // Reset even if not everything was copied, so that a blocked checkpoint is not tried again at
    // each following write.
    writes_since_checkpoint_ = 0;
    // True only when the whole log reached the database file. With 120 frames in the log and 80
    // copied, because a reader still needs the older state, it is false.
    return rc == SQLITE_OK && log == copied;
}

void HistoryDb::checkpoint_if_idle() {
    // Gives up at once when another thread is using the history, so the caller does not wait for
    // it.
    std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
    if (held.owns_lock()) (void)checkpoint_locked(false);
}

HistoryDb::~HistoryDb() {
    // The kept statements go before the connection they belong to. Left to the members' own
    // destructors, they would still be open at the close.
    insert_.reset();
    select_.reset();
    sqlite3_close_v2(db_);
}

HistoryLock HistoryDb::lock() { return HistoryLock(std::unique_lock<std::mutex>(mutex_), db_); }

// Compiles the statement on first use and keeps it in `slot`. After a failure the slot stays
// empty, so the next call tries again. Call it with the lock held, and reset the statement after
// use.
sqlite3_stmt* HistoryDb::cached(Stmt& slot, std::string_view sql) {
    if (!slot) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
            SQLITE_OK) {
            sqlite3_finalize(s);
            return nullptr;
        }
        slot.reset(s);
    }
    return slot.get();
}

Result<std::int64_t> HistoryDb::record(std::string_view contact, bool sent, std::int64_t ts_ms, std::string_view text) {
    auto held = lock();
    Result<void> out;
    sqlite3_stmt* s = cached(insert_, kInsertMessageSql);
    if (s == nullptr) {
        out = fail(sqlite3_errmsg(db_));
    } else {
        // Lives in this inner block, so the error text is taken before the reset, and the
        // statement is ready again before a checkpoint may run.
        ResetOnExit reset{s};
        if (bind_text(s, 1, contact) != SQLITE_OK || sqlite3_bind_int64(s, 2, sent ? 1 : 0) != SQLITE_OK ||
            sqlite3_bind_int64(s, 3, ts_ms) != SQLITE_OK || bind_text(s, 4, text) != SQLITE_OK ||
            sqlite3_step(s) != SQLITE_DONE)
            out = fail(sqlite3_errmsg(db_));
    }
    // The failure is printed and also returned, so it is seen even where a caller drops the
    // result.
    if (!out)
        return fail(
            reported(out.error().wrap(fmt::format("could not store a message with '{}' in the history", contact))));
    // The value belongs to the connection; with the lock still held, no other thread's insert can
    // have replaced it.
    const std::int64_t id = sqlite3_last_insert_rowid(db_);
    if (++writes_since_checkpoint_ >= kCheckpointEveryWrites) (void)checkpoint_locked(true);
    return id;
}

// An id that matches no row counts as success, since the statement completes without deleting
// anything.
Result<void> HistoryDb::delete_message(std::int64_t id) {
    auto held = lock();
    OneShot del(db_, "DELETE FROM messages WHERE id = ?1");
    if (del && sqlite3_bind_int64(del.get(), 1, id) == SQLITE_OK && sqlite3_step(del.get()) == SQLITE_DONE) return {};
    return fail(reported(Error(sqlite3_errmsg(db_)).wrap("could not delete a message from the history")));
}

Result<std::vector<HistoryRow>> HistoryDb::load(std::string_view contact) {
    std::vector<HistoryRow> rows;
    auto held = lock();
    const auto failed = [&] {
        return fail(fmt::format("the message history with '{}' cannot be read ({}); it was left as it is", contact,
                                sqlite3_errmsg(db_)));
    };
    sqlite3_stmt* s = cached(select_, kSelectConversationSql);
    if (s == nullptr) return failed();
    ResetOnExit reset{s};
    if (bind_text(s, 1, contact) != SQLITE_OK) return failed();
    int rc = SQLITE_DONE;
    while (auto row = next_history_row(s, &rc)) rows.push_back(std::move(*row));
    // The reader returns nothing both at the end and on an error, and only `rc` tells which. A
    // conversation read in part is not passed off as the whole.
    if (rc != SQLITE_DONE) return failed();
    return rows;
}

namespace {

// A failed query also answers no. The import then goes ahead, and if the table is missing its own
// mark fails, which rolls the import back and leaves the old log in place.
bool already_imported(sqlite3* db, const std::string& contact) {
    OneShot q(db, "SELECT count(*) FROM migrated_contacts WHERE contact = ?1");
    if (!q || bind_text(q.get(), 1, contact) != SQLITE_OK || sqlite3_step(q.get()) != SQLITE_ROW) return false;
    return sqlite3_column_int64(q.get(), 0) > 0;
}

}  // namespace

// Selects the texts and then deletes by the same condition, under one lock. A stamp equal to
// `before_ms` stays, and without a value the whole conversation goes. The texts are handed back
// even when the delete fails, so `outcome` must be looked at separately.
HistoryDb::Deletion HistoryDb::delete_messages(std::string_view contact, std::optional<std::int64_t> before_ms) {
    const char* select_sql = before_ms ? "SELECT text FROM messages WHERE contact = ?1 AND ts_ms < ?2"
                                       : "SELECT text FROM messages WHERE contact = ?1";
    const char* delete_sql = before_ms ? "DELETE FROM messages WHERE contact = ?1 AND ts_ms < ?2"
                                       : "DELETE FROM messages WHERE contact = ?1";
    // The second parameter exists only in the statements with a time limit; binding it in the
    // others would fail.
    auto bind = [&](sqlite3_stmt* s) {
        return bind_text(s, 1, contact) == SQLITE_OK &&
               (!before_ms || sqlite3_bind_int64(s, 2, *before_ms) == SQLITE_OK);
    };
    Deletion out;
    auto held = lock();
    {
        OneShot select(db_, select_sql);
        if (!select || !bind(select.get())) {
            // Returns before anything is deleted: with the rows gone and their texts unread, no
            // one could tell which media files they named.
            out.outcome = fail(fmt::format("could not select the messages: {}", sqlite3_errmsg(db_)));
            return out;
        }
        // Rows whose text does not read as text are passed over; a failing
        // step ends the list.
        while (sqlite3_step(select.get()) == SQLITE_ROW)
            if (auto text = column_text(select.get(), 0)) out.texts.push_back(std::move(*text));
    }
    OneShot del(db_, delete_sql);
    if (!del || !bind(del.get()) || sqlite3_step(del.get()) != SQLITE_DONE)
        out.outcome = fail(fmt::format("could not delete the messages: {}", sqlite3_errmsg(db_)));
    return out;
}

void HistoryDb::import_legacy_logs(std::span<const std::string> contacts, const Key32& key) {
    // One contact's failure does not stop the others. Its old log stays and can be imported by a
    // later call.
    for (const auto& contact : contacts) (void)import_one(contact, key);
}

// Answers true once the contact's messages are in the database and its old log is no longer
// needed. No file, an unreadable one and a failed transaction all give false.
bool HistoryDb::import_one(const std::string& contact, const Key32& key) {
    auto held = lock();
    const std::string path = legacy_history_path(contact);
    // A mark beside a remaining file can come from a process that ended between COMMIT and the
    // unlink. Importing again would store each message twice, so only the file is removed.
    if (already_imported(db_, contact)) {
        (void)::unlink(path.c_str());
        return true;
    }
    auto file = read_file(path);
    if (!file) return false;
    auto records = open_message_log(key, *file);
    if (!records) return false;
    // Wipes the opened texts on each way out. It is declared after the records and so runs while
    // they still exist.
    struct WipeTexts {
        std::vector<MessageLogRecord>& r;
        ~WipeTexts() {
            for (auto& m : r) wipe(m.text);
        }
    } wipe_texts{*records};

    if (exec(db_, "BEGIN DEFERRED")) return false;
    bool ok = true;
    {
        OneShot insert(db_, std::string(kInsertMessageSql).c_str());
        ok = static_cast<bool>(insert);
        // A log without records skips this loop and is still marked as imported.
        for (const auto& m : *records) {
            if (!ok) break;
            sqlite3_stmt* s = insert.get();
            // Kind 0 was written by this user, kind 1 received.
            ok = bind_text(s, 1, contact) == SQLITE_OK && sqlite3_bind_int64(s, 2, m.kind == 0 ? 1 : 0) == SQLITE_OK &&
                 sqlite3_bind_int64(s, 3, static_cast<std::int64_t>(m.time)) == SQLITE_OK &&
                 bind_text(s, 4, m.text) == SQLITE_OK && sqlite3_step(s) == SQLITE_DONE;
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        }
    }
    {
        // The mark is part of the same transaction, so there is no state with messages but no
        // mark, or the reverse. It is tried even after a failed insert, but then rolled back with
        // the rest.
        OneShot mark(db_, "INSERT OR IGNORE INTO migrated_contacts(contact) VALUES (?1)");
        const bool marked = mark && bind_text(mark.get(), 1, contact) == SQLITE_OK &&
                            sqlite3_step(mark.get()) == SQLITE_DONE;
        ok = ok && marked;
    }
    // Until this commit the old log is the only copy of the messages, so it is unlinked only
    // afterwards.
    if (ok && !exec(db_, "COMMIT")) {
        (void)::unlink(path.c_str());
        return true;
    }
    // Some errors make SQLite end the transaction by itself, and then there is nothing left to
    // roll back.
    if (sqlite3_get_autocommit(db_) == 0) (void)exec(db_, "ROLLBACK");
    return false;
}

// Expects the columns sent, ts_ms, text. A row with an unexpected type in one of them is passed
// over, so one bad row does not hide the rest. `step_rc` may be null and is written only when no
// row is returned: SQLITE_DONE at the end, otherwise the error.
std::optional<HistoryRow> next_history_row(sqlite3_stmt* stmt, int* step_rc) {
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        auto sent = column_int(stmt, 0);
        auto ts = column_int(stmt, 1);
        auto text = column_text(stmt, 2);
        if (sent && ts && text) return HistoryRow{std::move(*text), *ts, *sent != 0};
    }
    if (step_rc != nullptr) *step_rc = rc;
    return std::nullopt;
}

// Works as next_history_row does, with the contact as an additional first column.
std::optional<SearchRow> next_search_row(sqlite3_stmt* stmt, int* step_rc) {
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        auto contact = column_text(stmt, 0);
        auto sent = column_int(stmt, 1);
        auto ts = column_int(stmt, 2);
        auto text = column_text(stmt, 3);
        if (contact && sent && ts && text)
            return SearchRow{std::move(*contact), HistoryRow{std::move(*text), *ts, *sent != 0}};
    }
    if (step_rc != nullptr) *step_rc = rc;
    return std::nullopt;
}

std::string format_history_time(std::int64_t ts_ms) {
    // The unsigned cast keeps the day count from going below zero, which the divisions below rely
    // on; a negative stamp comes out as a date in the far future.
    const std::uint64_t secs = static_cast<std::uint64_t>(ts_ms) / 1000;
    // Days since 1970-01-01 to a proleptic Gregorian date, in 64-bit
    // arithmetic throughout: the largest stamp is some 2.1e11 days.
    const std::int64_t z = static_cast<std::int64_t>(secs / 86400) + 719468;
    const std::int64_t era = z / 146097;  // z >= 0
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365: 8658 less 5 is 8653, which gives year 23 of
    // the era, and day 258 of that year on the next line.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Five months counted from March have 153 days. Day 258 gives mp = 8, and the next line gives
    // day 14.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    // Counted from March, 0 to 9 are March to December, and 10 and 11 are January and February.
    // Those two belong to the next calendar year, hence the 1 added below. The example ends as
    // 2023-11-14.
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // Seconds into the day: 80000 in the example, printed as 22:13:20.
    const std::uint64_t tod = secs % 86400;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", year, month, day, tod / 3600, tod / 60 % 60,
                       tod % 60);
}

}  // namespace wendlar
