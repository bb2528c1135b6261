// The message history: one encrypted SQL database per profile
// ("wendlar-{profile}-history.db"), opened once per process on first use and
// shared by every part of the program. Every statement on it runs while the
// history lock is held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wendlar/core/crypto.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/secret.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace wendlar {

struct HistoryRow {
    std::string text;
    std::int64_t ts_ms = 0;  // milliseconds since the Unix epoch
    bool sent = false;       // written by this user
    friend bool operator==(const HistoryRow&, const HistoryRow&) = default;
};

// One row of the search statement: contact, sent, ts_ms, text.
struct SearchRow {
    std::string contact;
    HistoryRow row;
    friend bool operator==(const SearchRow&, const SearchRow&) = default;
};

// Statements of the system on the database, for the callers that run their
// own (the purge, contact removal, the browser's search).
inline constexpr std::string_view kInsertMessageSql =
    "INSERT INTO messages(contact, sent, ts_ms, text) VALUES (?1, ?2, ?3, ?4)";
inline constexpr std::string_view kSelectConversationSql =
    "SELECT sent, ts_ms, text FROM messages WHERE contact = ?1 ORDER BY ts_ms ASC, id ASC";

class HistoryDb;

// One message received through a relay, to be stored: its text, its time
// (milliseconds since the Unix epoch), the message id it carried (may be
// empty) and the digest of the envelope that brought it.
struct ReceivedMessage {
    std::string text;
    std::int64_t ts_ms = 0;
    std::string id;
    Digest envelope{};
};

// How long the digests of received envelopes are kept: longer than any
// envelope waits on a relay (its time-to-live, 14 days by default).
inline constexpr std::int64_t kReceivedEnvelopeMemoryMs = std::int64_t{15} * 24 * 3600 * 1000;

// The history lock held, with the connection it guards. Statements on the
// connection are run only while one of these is alive.
class HistoryLock {
public:
    sqlite3* db() const noexcept { return db_; }

private:
    friend class HistoryDb;
    HistoryLock(std::unique_lock<std::mutex> guard, sqlite3* db) : guard_(std::move(guard)), db_(db) {}
    std::unique_lock<std::mutex> guard_;
    sqlite3* db_;
};

// An open history database. The file is never re-created or replaced after
// a failure to open it.
class HistoryDb {
public:
    // Opens or creates the database at `path` under `key`: key, proof read,
    // pragmas, schema. The legacy import is a separate step. An error's text
    // names the file.
    static Result<std::unique_ptr<HistoryDb>> try_open(const std::string& path, const Key32& key);
    ~HistoryDb();
    HistoryDb(const HistoryDb&) = delete;
    HistoryDb& operator=(const HistoryDb&) = delete;

    // Imports the per-contact message logs of older versions, once each:
    // for every name, the file at legacy_history_path(name) opened under
    // `key`. A file is deleted only once its rows are committed (or when the
    // name is already listed as imported); otherwise it stays for the next
    // process to try again.
    void import_legacy_logs(std::span<const std::string> contacts, const Key32& key);

    HistoryLock lock();

    // One insert; the new row's id. A failure is reported on standard error
    // (the message is not stored) and returned. Every few hundred inserts
    // the write-ahead log is checkpointed into the database file.
    Result<std::int64_t> record(std::string_view contact, bool sent, std::int64_t ts_ms, std::string_view text);
    // Deletes the message of row `id` (none there is no error). A failure
    // is reported on standard error and returned.
    Result<void> delete_message(std::int64_t id);
    // Whether this process can write the database now: its write lock is
    // taken (waiting as any statement does) and given back at once.
    Result<void> check_writable();

    // Stores messages received from `contact` in one transaction, each
    // unless its envelope was recorded before; for each, whether it was
    // stored now. All or nothing: after an error none of them is stored.
    // `now_ms` dates the record of the envelopes.
    Result<std::vector<bool>> record_received(std::string_view contact, std::span<const ReceivedMessage> messages,
                                              std::int64_t now_ms);
    // For each digest, whether an envelope of it was recorded.
    Result<std::vector<bool>> envelopes_recorded(std::span<const Digest> envelopes);
    // Forgets the envelopes recorded before `before_ms`.
    void forget_envelopes_before(std::int64_t before_ms);

    // The conversation ordered by time, then by insertion; an error when it
    // cannot be read whole, never an empty or partial list in its place.
    Result<std::vector<HistoryRow>> load(std::string_view contact);

    // Copies the write-ahead log into the database file and, unless
    // `passive`, empties it; without waiting for other connections in either
    // case. Returns whether the whole log was copied.
    bool checkpoint(bool passive);
    // The same at the end of the process, skipped when a thread is still
    // inside a statement.
    void checkpoint_if_idle();

    struct Deletion {
        std::vector<std::string> texts;  // the texts of the rows selected
        Result<void> outcome;            // an error when nothing or not all was deleted
    };
    // Deletes the contact's messages stamped before `before_ms`, or all of
    // them when it is absent. The selection of their texts and the delete run
    // under one hold of the history lock, so nothing is recorded or read in
    // between. When the selection cannot be run nothing is deleted; the
    // texts read are returned even when the delete then fails.
    Deletion delete_messages(std::string_view contact, std::optional<std::int64_t> before_ms);

private:
    struct StmtDeleter {
        void operator()(sqlite3_stmt* s) const noexcept;
    };
    using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

    explicit HistoryDb(sqlite3* db) : db_(db) {}
    // A statement prepared once and kept; null when it cannot be prepared.
    sqlite3_stmt* cached(Stmt& slot, std::string_view sql);
    bool import_one(const std::string& contact, const Key32& key);
    bool checkpoint_locked(bool passive);

    sqlite3* db_;
    std::mutex mutex_;  // the history lock
    Stmt insert_;
    Stmt select_;
    unsigned writes_since_checkpoint_ = 0;
};

// Before a database is opened: a write-ahead log beside a database file that
// is missing or empty (SQLite would delete the log and start afresh), or a
// log that is damaged (SQLite would drop what follows the damage and later
// write over it), is an error naming the files; nothing is changed then.
Result<void> check_history_files(const std::string& path);

// The process-wide database of the current profile under the storage key,
// opened (with the legacy import for the contacts of the contact book) on
// the first call by a thread-safe one-time initialisation; never closed.
// An opening that fails is tried again by the next call; open_history_db
// ends the operation with it (Fatal), history_db returns it, naming the file.
HistoryDb& open_history_db();
Result<std::reference_wrapper<HistoryDb>> history_db();
// The file of that database.
std::string history_db_path();

void record_message(std::string_view contact, bool sent, std::int64_t ts_ms, std::string_view text);
// The same for a message of this user's that is stored before it goes out:
// the row's id, none when it was not stored (reported on standard error).
std::optional<std::int64_t> record_own_message(std::string_view contact, std::int64_t ts_ms, std::string_view text);
// Takes back the row of an own message that did not go out after all.
Result<void> take_back_message(std::int64_t id);
Result<std::vector<HistoryRow>> load_history(std::string_view contact);

// Row readers: step `stmt` until a row whose columns read as the expected
// types, and return it; absent when a step yields no row (the end, or a
// failure, which `step_rc` tells apart: SQLITE_DONE at the end). Rows of
// other column types are skipped.
std::optional<HistoryRow> next_history_row(sqlite3_stmt* stmt, int* step_rc = nullptr);  // sent, ts_ms, text
std::optional<SearchRow> next_search_row(sqlite3_stmt* stmt, int* step_rc = nullptr);    // contact, sent, ts_ms, text

// The stamp's whole seconds (the stamp taken as unsigned) as a UTC date and
// time: "1970-01-01 00:00:00 UTC" for 0; the year has at least four digits.
std::string format_history_time(std::int64_t ts_ms);

}  // namespace wendlar
