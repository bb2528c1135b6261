// The reader of the files that earlier versions of the relay kept its store
// in, for the one import into a database at start. All integers big-endian.
//
// The snapshot, at the data path:
//   count u32, then count records: token (32) | deposit time u64 | length u32 | blob
// optionally followed by a mark: "WLRYSNP1" | journal id (16) | offset u64,
// which says that the changes made since are the records of that journal
// from that offset on.
//
// The journal, "<data>.journal":
//   header:  "WLRYJNL1" | id (16) | base id (16) | base offset u64
//   records: body length u32 | CRC-32 of the body u32 | body
//   bodies:  1 | token (32) | deposit time u64 | blob     (deposit)
//            2 | token (32) | count u64                  (pull: blobs off the queue's front)
//            3 | time u64                                (sweep of expired blobs)
// It continues the snapshot when its id is the mark's (read from the mark's
// offset), or when its base is the mark (read whole). Any other journal with
// a sound header was already part of the snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wendlar/core/error.hpp"
#include "wendlar/core/relay.hpp"

namespace wendlar {

// "<data>.journal".
std::string relay_journal_path(const std::string& data_path);

struct OldRelayStore {
    std::uint64_t snapshot_blobs = 0;     // read from the snapshot
    std::uint64_t journal_records = 0;    // applied from the journal
    std::uint64_t pulls_not_applied = 0;  // see below
    // What was found damaged, one phrase each; empty when the files read
    // whole.
    std::vector<std::string> damage;
    bool damaged() const noexcept { return !damage.empty(); }
};

// Reads the snapshot at `path` (missing or empty: none) and the journal
// beside it into `store` (empty), past any damage: a damaged snapshot
// record is skipped where the records after it still lead to its end, a
// journal record that fails its check is skipped up to the next one that
// passes. A pull recorded after any damage is not applied (the blobs it
// took may have been among those lost, and taking others in their place
// would lose them): what it handed out may be served again. A file that
// exists but cannot be read is an error.
Result<OldRelayStore> read_old_relay_store(const std::string& path, RelayStore& store);

}  // namespace wendlar
