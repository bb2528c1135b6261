#include "relay_server/relay_db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

namespace wendlar {

namespace {

// Read-write (the caller makes the file), no mutex of SQLite's own: one
// thread at a time uses the connection; a link at the path is refused.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;

// The write-ahead log is cut back to this when a checkpoint lets it start
// over (the writer checkpoints it long before it grows this large).
constexpr std::int64_t kJournalSizeLimit = 8 * 1024 * 1024;

// What quick_check may report at most.
constexpr int kProblemsReported = 20;

// In this order: the locking mode before the first read (so that the log
// is kept in this process's memory, without a shared-memory file), the
// vacuum mode before the first table is made. The vacuum mode is set only
// on a new database: setting it writes the header, and opening an existing
// one writes nothing.
constexpr const char* kPragmas[] = {
    "PRAGMA locking_mode = EXCLUSIVE;",   // one owner
    "PRAGMA auto_vacuum = INCREMENTAL;",  // pages freed by pulls can go back to the file system
    "PRAGMA journal_mode = WAL;",
    "PRAGMA synchronous = FULL;",    // every commit synced
    "PRAGMA secure_delete = FAST;",  // a burned blob's bytes are cleared where its page is written anyway
    "PRAGMA trusted_schema = OFF;",
};

constexpr const char* kSchemaSql =
    "CREATE TABLE IF NOT EXISTS blobs (\n"
    "    id    INTEGER PRIMARY KEY,\n"
    "    token BLOB    NOT NULL,\n"
    "    time  INTEGER NOT NULL,\n"
    "    blob  BLOB    NOT NULL,\n"
    "    sum   INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS blobs_by_token ON blobs(token, id);";

constexpr const char* kSchemaCheckSql = "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'blobs'";
constexpr const char* kInsertSql = "INSERT INTO blobs(id, token, time, blob, sum) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kDeleteSql = "DELETE FROM blobs WHERE id = ?1";
constexpr const char* kSelectSql = "SELECT 1 FROM blobs WHERE id = ?1";
constexpr const char* kScanSql = "SELECT id, token, time, blob, sum FROM blobs WHERE id > ?1 ORDER BY id";

// SQLite takes the pointer of an empty blob as NULL; any byte will do.
constexpr std::uint8_t kEmpty = 0;

int primary(int rc) { return rc & 0xff; }

std::uint32_t crc_of(std::uint32_t crc, ByteView bytes) {
    // zlib takes lengths in 32 bits; a blob is far smaller.
    return static_cast<std::uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
}

int on_commit(void* self, sqlite3*, const char*, int frames) {
    *static_cast<std::uint64_t*>(self) = static_cast<std::uint64_t>(frames);
    return SQLITE_OK;
}

}  // namespace

std::uint32_t relay_row_sum(const RelayToken& token, std::uint64_t time, ByteView blob) {
    std::uint8_t be[8];
    store_u64_be(be, time);
    std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0));
    crc = crc_of(crc, token);
    crc = crc_of(crc, ByteView(be, sizeof be));
    return crc_of(crc, blob);
}

Result<std::unique_ptr<RelayDb>> RelayDb::open(const std::string& path, const std::string& vfs, bool create) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, vfs.empty() ? nullptr : vfs.c_str());
    std::unique_ptr<RelayDb> db(raw == nullptr ? nullptr : new RelayDb(raw, path));
    if (rc != SQLITE_OK)
        return fail(fmt::format("opening the relay store {}: {}", path,
                                raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    // An existing database is left as it is when the connection closes (no
    // checkpoint then): a start that refuses a damaged store changes none
    // of its files. A new one is checkpointed whole, and its log goes.
    if (!create) sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    const auto failed = [&](const char* what) {
        return fail(fmt::format("opening the relay store {}: {}: {}", path, what, sqlite3_errmsg(raw)));
    };
    for (const char* pragma : kPragmas)
        if ((create || !std::string_view(pragma).starts_with("PRAGMA auto_vacuum")) && db->exec(pragma) != SQLITE_OK)
            return failed(pragma);
    // The mode is reported back: a file that cannot take a log says so here.
    {
        sqlite3_stmt* mode = nullptr;
        if (sqlite3_prepare_v2(raw, "PRAGMA journal_mode;", -1, &mode, nullptr) != SQLITE_OK)
            return failed("journal mode");
        const bool wal = sqlite3_step(mode) == SQLITE_ROW &&
                         std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0))) == "wal";
        sqlite3_finalize(mode);
        if (!wal) return fail(fmt::format("opening the relay store {}: it cannot be kept in WAL mode", path));
    }
    if (db->exec(fmt::format("PRAGMA journal_size_limit = {};", kJournalSizeLimit).c_str()) != SQLITE_OK)
        return failed("journal size limit");
    sqlite3_wal_autocheckpoint(raw, 0);
    sqlite3_wal_hook(raw, on_commit, &db->wal_frames_);
    if (create) {
        if (db->exec(kSchemaSql) != SQLITE_OK) return failed("schema");
    } else {
        sqlite3_stmt* table = nullptr;
        if (sqlite3_prepare_v2(raw, kSchemaCheckSql, -1, &table, nullptr) != SQLITE_OK) return failed("schema");
        const int found = sqlite3_step(table);
        sqlite3_finalize(table);
        if (found == SQLITE_DONE)
            return fail(fmt::format("opening the relay store {}: it holds no table of blobs", path));
        if (found != SQLITE_ROW) return failed("schema");
    }
    if (sqlite3_prepare_v3(raw, kInsertSql, -1, SQLITE_PREPARE_PERSISTENT, &db->insert_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(raw, kDeleteSql, -1, SQLITE_PREPARE_PERSISTENT, &db->delete_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(raw, kSelectSql, -1, SQLITE_PREPARE_PERSISTENT, &db->select_, nullptr) != SQLITE_OK)
        return failed("statements");
    return db;
}

RelayDb::~RelayDb() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(delete_);
    sqlite3_finalize(select_);
    // Closing lets go of what is not committed (and, for a database made by
    // open(), checkpoints the log).
    sqlite3_close_v2(db_);
}

int RelayDb::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

int RelayDb::step_reset(sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int RelayDb::begin() { return exec("BEGIN"); }

int RelayDb::put(std::uint64_t id, const RelayToken& token, std::uint64_t time, ByteView blob) {
    sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(id));
    sqlite3_bind_blob(insert_, 2, token.data(), static_cast<int>(token.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 3, static_cast<sqlite3_int64>(time));
    sqlite3_bind_blob64(insert_, 4, blob.empty() ? &kEmpty : blob.data(), blob.size(), SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 5, relay_row_sum(token, time, blob));
    return step_reset(insert_);
}

int RelayDb::remove(std::uint64_t id) {
    sqlite3_bind_int64(delete_, 1, static_cast<sqlite3_int64>(id));
    return step_reset(delete_);
}

int RelayDb::commit() { return exec("COMMIT"); }

Result<bool> RelayDb::holds(std::uint64_t id) {
    sqlite3_bind_int64(select_, 1, static_cast<sqlite3_int64>(id));
    const int rc = sqlite3_step(select_);
    sqlite3_reset(select_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(Error(error_text(rc)));
}

int RelayDb::checkpoint() {
    int log = 0, done = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
    if (rc == SQLITE_OK) wal_frames_ = static_cast<std::uint64_t>(std::max(0, log - done));
    return rc;
}

int RelayDb::probe() { return exec(fmt::format("PRAGMA user_version = {};", ++probes_ % 1000).c_str()); }

int RelayDb::give_back(std::uint64_t pages) {
    return exec(fmt::format("PRAGMA incremental_vacuum({});", pages).c_str());
}

std::string RelayDb::error_text(int rc) const {
    if (primary(sqlite3_errcode(db_)) == primary(rc)) return sqlite3_errmsg(db_);
    return sqlite3_errstr(rc);
}

RelayDbScan RelayDb::scan(const std::function<void(std::uint64_t, const RelayToken&, std::uint64_t, ByteView)>& visit) {
    RelayDbScan out;
    const auto note = [&](int rc) {
        if (out.first_error.empty()) out.first_error = error_text(rc);
    };
    {
        sqlite3_stmt* check = nullptr;
        int rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check;", -1, &check, nullptr);
        while (rc == SQLITE_OK && (rc = sqlite3_step(check)) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
            const std::string line = text == nullptr ? "" : text;
            if (line != "ok" && out.problems.size() < kProblemsReported) out.problems.push_back(line);
            rc = SQLITE_OK;
        }
        if (rc != SQLITE_DONE) {
            out.problems.push_back(error_text(rc));
            note(rc);
        }
        sqlite3_finalize(check);
    }

    sqlite3_stmt* rows = nullptr;
    if (const int rc = sqlite3_prepare_v2(db_, kScanSql, -1, &rows, nullptr); rc != SQLITE_OK) {
        ++out.unreadable;
        note(rc);
        return out;
    }
    // Past a stretch that cannot be read, reading goes on further and
    // further on until it reads again.
    std::uint64_t after = 0;
    std::uint64_t skip = 0;
    for (;;) {
        sqlite3_bind_int64(rows, 1,
                           static_cast<sqlite3_int64>(std::min<std::uint64_t>(
                               after, static_cast<std::uint64_t>(std::numeric_limits<sqlite3_int64>::max()))));
        int rc;
        while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
            skip = 0;
            const auto id = static_cast<std::uint64_t>(sqlite3_column_int64(rows, 0));
            after = id;
            const void* token = sqlite3_column_blob(rows, 1);
            const int token_size = sqlite3_column_bytes(rows, 1);
            const sqlite3_int64 time = sqlite3_column_int64(rows, 2);
            const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(rows, 3));
            const int blob_size = sqlite3_column_bytes(rows, 3);
            const sqlite3_int64 sum = sqlite3_column_int64(rows, 4);
            RelayToken t{};
            const bool formed = sqlite3_column_type(rows, 1) == SQLITE_BLOB && token_size == kRelayTokenSize &&
                                sqlite3_column_type(rows, 2) == SQLITE_INTEGER && time >= 0 &&
                                sqlite3_column_type(rows, 4) == SQLITE_INTEGER &&
                                (sqlite3_column_type(rows, 3) == SQLITE_BLOB) && id != 0;
            if (formed) std::copy_n(static_cast<const std::uint8_t*>(token), kRelayTokenSize, t.begin());
            const ByteView b(blob == nullptr ? &kEmpty : blob, static_cast<std::size_t>(blob_size));
            if (!formed || relay_row_sum(t, static_cast<std::uint64_t>(time), b) != static_cast<std::uint64_t>(sum)) {
                ++out.bad_rows;
                continue;
            }
            ++out.rows;
            visit(id, t, static_cast<std::uint64_t>(time), b);
        }
        sqlite3_reset(rows);
        if (rc == SQLITE_DONE) break;
        note(rc);
        if (skip == 0) ++out.unreadable;
        skip = skip == 0 ? 1 : skip * 2;
        if (skip > (std::uint64_t{1} << 62) || after > std::numeric_limits<std::uint64_t>::max() - skip) break;
        after += skip;
    }
    sqlite3_finalize(rows);
    return out;
}

}  // namespace wendlar
