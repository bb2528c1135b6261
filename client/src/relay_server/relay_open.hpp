// The relay's start on its files: the data path checked (a private regular
// file of this user, no link), held against a second relay, imported from
// the earlier formats when it holds one, checked for damage, and read into
// the store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/posix_file.hpp"
#include "relay_server/relay_db.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/relay.hpp"

namespace wendlar {

struct RelayOpenOptions {
    // Start on a damaged store with what could be read of it.
    bool accept_damage = false;
    // The SQLite VFS (empty: the default).
    std::string vfs{};
};

struct OpenedRelayStore {
    FileLock lock;  // "<data>.lock", held while the relay runs
    std::unique_ptr<RelayDb> db;
};

// Fills `store` (empty) from the database at `path`, making the database
// when there is none, and importing the files of the earlier format when
// they are there. A damaged store ends the start with an error giving its
// counts, its files left as they are, unless `accept_damage`: then the
// damaged files are kept aside (reported on standard error) and the store
// goes on with what could be read.
Result<OpenedRelayStore> open_relay_store(const std::string& path, RelayStore& store,
                                          const RelayOpenOptions& options = {});

}  // namespace wendlar
