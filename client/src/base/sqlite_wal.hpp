// What SQLite would make of a write-ahead log: whether it would read every
// frame the log holds.
#pragma once

#include <optional>
#include <string>

#include "wendlar/core/bytes.hpp"

namespace wendlar {

// What is wrong with a write-ahead log, or absent when SQLite would read
// every frame it holds. SQLite reads frames up to the first one whose salts
// or checksum do not match and ignores the rest: frames of an earlier
// generation (other salts) after that point are normal, and so is a torn
// last frame, but a frame of this generation after the break is data that
// would be dropped, and a header that does not check leaves every frame
// unread.
std::optional<std::string> sqlite_wal_damage(ByteView wal);

}  // namespace wendlar
