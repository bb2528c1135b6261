// The relay's snapshot file: every stored blob, so that a restarted relay
// holds what it held. All integers big-endian:
//
//   count u32, then count records: token (32) | deposit time u64 | length u32 | blob
//
// Readers stop at the first record that does not fit and ignore what follows
// the counted records. This relay writes one mark after them: which journal,
// from which offset, carries the changes made since the snapshot
// (relay_persistence.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/relay.hpp"

namespace wendlar {

inline constexpr std::size_t kSnapshotCountSize = 4;
inline constexpr std::size_t kSnapshotTokenSize = 32;
inline constexpr std::size_t kSnapshotTimeSize = 8;
inline constexpr std::size_t kSnapshotLengthSize = 4;
inline constexpr std::size_t kSnapshotRecordFixedSize = kSnapshotTokenSize + kSnapshotTimeSize + kSnapshotLengthSize;
static_assert(kSnapshotRecordFixedSize == 44);

// The mark after the records: magic (8) | journal id (16) | offset u64.
inline constexpr std::string_view kSnapshotMarkMagic = "WLRYSNP1";
inline constexpr std::size_t kJournalIdSize = 16;
inline constexpr std::size_t kSnapshotMarkSize = 8 + kJournalIdSize + 8;
using JournalId = ByteArray<kJournalIdSize>;

// "The changes after this snapshot are the records of journal `id` from
// `offset` on."
struct JournalMark {
    JournalId id{};
    std::uint64_t offset = 0;
    friend bool operator==(const JournalMark&, const JournalMark&) = default;
};

// The temporary name a snapshot is written under before it replaces the
// file: the extension replaced by "tmp" (relay-store.bin -> relay-store.tmp)
// or ".tmp" appended when the name has none, and ".tmp" appended again when
// that would be the file's own name (state.tmp -> state.tmp.tmp).
std::string snapshot_temp_path(const std::string& path);

struct RestoredSnapshot {
    bool found = false;  // false: there was no file
    std::uint64_t restored = 0;
    std::optional<JournalMark> mark;
    // The file does not hold what it says: a record runs past the end or
    // has a length no blob has, or the count is not reached.
    bool damaged = false;
    std::uint32_t declared = 0;  // the count the file gives
};

// No blob comes in one frame's payload with more than this.
inline constexpr std::uint64_t kMaxSnapshotBlob = 65536;

// Reads the snapshot at `path` into `store` with restore_blob. A missing file
// restores nothing. Past a damaged record, reading goes on at an offset from
// which the records after it lead exactly to the mark at the end (so every
// record that can still be read is restored); a file that exists but cannot
// be read is an error.
Result<RestoredSnapshot> restore_relay_snapshot(const std::string& path, RelayStore& store);

// Writes the snapshot of `store`, followed by `mark` when given, to `fd`.
Result<void> write_relay_snapshot(int fd, const RelayStore& store, const std::optional<JournalMark>& mark);

}  // namespace wendlar
