// The relay's store on disk: one SQLite database with one table of blobs
// (id, token, deposit time, blob and a checksum of the three) and an index
// on (token, id). One connection writes it, in the writer's thread
// (relay_writer.hpp); it is read whole only at start. The connection holds
// the file in SQLite's exclusive locking mode, in WAL mode with
// synchronous=FULL, without automatic checkpoints.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/relay.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace wendlar {

// The checksum a row carries: CRC-32 of the token, the time (u64
// big-endian) and the blob.
std::uint32_t relay_row_sum(const RelayToken& token, std::uint64_t time, ByteView blob);

// What reading the whole database at start found.
struct RelayDbScan {
    std::uint64_t rows = 0;             // read and whole, handed to the visitor
    std::uint64_t bad_rows = 0;         // read, but failing their checksum (or of the wrong form)
    std::uint64_t unreadable = 0;       // stretches of the table SQLite could not read
    std::vector<std::string> problems;  // what quick_check reported, when not "ok"
    std::string first_error;            // the first read failure, for the report
    bool damaged() const noexcept { return bad_rows != 0 || unreadable != 0 || !problems.empty(); }
};

class RelayDb {
public:
    // Opens the database at `path` (the caller makes the file, with its
    // mode), making its schema when `create`; closing it then leaves the
    // whole database in its file and no log. Without `create`, a database
    // that lacks its table is an error, and closing leaves the log as it is.
    // `vfs` names the SQLite VFS to use; empty: the default.
    static Result<std::unique_ptr<RelayDb>> open(const std::string& path, const std::string& vfs = {},
                                                 bool create = false);
    ~RelayDb();
    RelayDb(const RelayDb&) = delete;
    RelayDb& operator=(const RelayDb&) = delete;

    const std::string& path() const noexcept { return path_; }

    // One transaction: begin(), then put() and remove() in order, then
    // commit(). Each returns SQLite's result code; after a failure the
    // connection is closed (which rolls back what it has not committed).
    int begin();
    int put(std::uint64_t id, const RelayToken& token, std::uint64_t time, ByteView blob);
    int remove(std::uint64_t id);
    int commit();
    // Whether a row with this id is there.
    Result<bool> holds(std::uint64_t id);

    // Frames in the write-ahead log after the last commit.
    std::uint64_t wal_frames() const noexcept { return wal_frames_; }
    // A passive checkpoint: the log copied into the database file, synced.
    int checkpoint();
    // One small write of its own (the header's user version), synced: the
    // store can be written again.
    int probe();
    // Gives up to `pages` free pages back to the file system (at the next
    // checkpoint); SQLite's result code.
    int give_back(std::uint64_t pages);

    // The whole table in id order: quick_check first, then each row checked
    // against its checksum; whole rows go to `visit`. Reading goes on past
    // what cannot be read.
    RelayDbScan scan(
        const std::function<void(std::uint64_t id, const RelayToken&, std::uint64_t time, ByteView)>& visit);

    // The text of the last failure ("disk I/O error", ...).
    std::string error_text(int rc) const;

private:
    RelayDb(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
    int exec(const char* sql);
    int step_reset(sqlite3_stmt* stmt);

    sqlite3* db_;
    std::string path_;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* delete_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
    std::uint64_t wal_frames_ = 0;
    std::uint32_t probes_ = 0;
};

}  // namespace wendlar
