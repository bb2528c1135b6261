// The process-wide history database of the current profile.
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/files.hpp"
#include "histdb/history.hpp"
#include "oskeystore/storage_key.hpp"
#include "store/contact_store.hpp"

namespace wendlar {

namespace {

std::mutex g_open_mutex;
std::atomic<HistoryDb*> g_db{nullptr};

}  // namespace

std::string history_db_path() { return data_file_path("wendlar-" + profile_name() + "-history.db"); }

Result<std::reference_wrapper<HistoryDb>> history_db() {
    if (HistoryDb* db = g_db.load(std::memory_order_acquire)) return std::ref(*db);
    std::lock_guard held(g_open_mutex);
    if (HistoryDb* db = g_db.load(std::memory_order_acquire)) return std::ref(*db);
    // An opening that fails leaves nothing behind, so a later first use
    // tries again; the file is never replaced.
    const std::string path = history_db_path();
    auto opened = HistoryDb::try_open(path, storage_key());
    if (!opened) return fail(std::move(opened.error()));  // its text names the file
    std::vector<std::string> names;
    for (const auto& [name, contact] : load_contacts()) names.push_back(name);
    (*opened)->import_legacy_logs(names, storage_key());
    // Never closed: at the end of the process the log goes into the
    // database file, so that the file holds every message on its own.
    std::atexit([] { open_history_db().checkpoint_if_idle(); });
    HistoryDb* db = opened->release();
    g_db.store(db, std::memory_order_release);
    return std::ref(*db);
}

HistoryDb& open_history_db() {
    auto db = history_db();
    if (!db) throw FileFailure(db.error().chain());
    return *db;
}

void record_message(std::string_view contact, bool sent, std::int64_t ts_ms, std::string_view text) {
    (void)open_history_db().record(contact, sent, ts_ms, text);  // a failure is reported on standard error
}

std::optional<std::int64_t> record_own_message(std::string_view contact, std::int64_t ts_ms, std::string_view text) {
    auto id = open_history_db().record(contact, true, ts_ms, text);
    if (!id) return std::nullopt;
    return *id;
}

Result<void> take_back_message(std::int64_t id) { return open_history_db().delete_message(id); }

Result<std::vector<HistoryRow>> load_history(std::string_view contact) { return open_history_db().load(contact); }

}  // namespace wendlar
