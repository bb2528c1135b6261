// The process-wide history database of the current profile.
#include <fmt/format.h>

#include <cstdio>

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
        return opened.release();  // never closed
    }();
    return *db;
}

void record_message(std::string_view contact, bool sent, std::int64_t ts_ms, std::string_view text) {
    open_history_db().record(contact, sent, ts_ms, text);
}

std::vector<HistoryRow> load_history(std::string_view contact) { return open_history_db().load(contact); }

}  // namespace wendlar
