// A history database opened for a test that needs one.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "histdb/history.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar::test {

// The database at `path`, opened (or created) under `key`; a failure throws
// with its reason, which fails the test.
inline std::unique_ptr<HistoryDb> open_history(const std::string& path, const Key32& key) {
    auto db = HistoryDb::try_open(path, key);
    if (!db) throw std::runtime_error(db.error().chain());
    return std::move(*db);
}

}  // namespace wendlar::test
