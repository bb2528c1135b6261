// The process-wide history database of the current profile.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/files.hpp"
#include "histdb/history.hpp"
#include "oskeystore/storage_key.hpp"
#include "store/contact_store.hpp"

namespace wendlar {

HistoryDb& open_history_db() {
    // An opening that fails throws out of the initialisation, so a later
    // first use tries again; the file is never replaced.
    static HistoryDb* const db = [] {
        auto opened = HistoryDb::open(data_file_path("wendlar-" + profile_name() + "-history.db"), storage_key());
        std::vector<std::string> names;
        for (const auto& [name, contact] : load_contacts()) names.push_back(name);
        opened->import_legacy_logs(names, storage_key());
        // Never closed: at the end of the process the log goes into the
        // database file, so that the file holds every message on its own.
        std::atexit([] { open_history_db().checkpoint_if_idle(); });
        return opened.release();
    }();
    return *db;
}

void record_message(std::string_view contact, bool sent, std::int64_t ts_ms, std::string_view text) {
    (void)open_history_db().record(contact, sent, ts_ms, text);  // a failure is reported on standard error
}

Result<std::vector<HistoryRow>> load_history(std::string_view contact) { return open_history_db().load(contact); }

}  // namespace wendlar
