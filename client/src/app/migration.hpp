// The one-time move of data files that older versions kept in the working
// directory or beside the executable into the data directory, under a lock
// file so that two starting processes do not move the same files.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "wendlar/core/error.hpp"

namespace wendlar {

inline constexpr std::string_view kMigrationLockName = ".migration.lock";
inline constexpr std::string_view kMigrationTempSuffix = ".wendlar-mig-tmp";
// A lock file older than this is left over from a process that is gone.
inline constexpr std::chrono::seconds kMigrationLockStaleAge{30};
// Waiting for the lock pauses this long at a time, at most kMigrationMaxWait
// in total (the pauses are counted, not the time spent between them).
inline constexpr std::chrono::milliseconds kMigrationLockPause{50};
inline constexpr std::chrono::seconds kMigrationMaxWait{60};

// What the migration takes from the world; tests replace the clock, the
// pause and the notices.
struct MigrationHooks {
    std::function<std::chrono::system_clock::time_point()> now;  // wall clock
    std::function<void(std::chrono::nanoseconds)> pause;         // on the monotonic clock
    std::function<void(const std::string&)> notice;              // one message for the user

    // The system clock, real pauses, standard error.
    static MigrationHooks system();
};

// The lock file ".migration.lock" in the data directory, holding the
// decimal process id of its creator.
class MigrationLock {
public:
    // Waits for the lock as long as another process holds a fresh one. Any
    // error other than an existing file gives up the lock, not the start.
    static MigrationLock take(const std::string& data_dir, const MigrationHooks& hooks);

    bool held() const { return held_; }
    // Removes the lock file if this process created it.
    void release();

private:
    MigrationLock(std::string path, bool held) : path_(std::move(path)), held_(held) {}
    std::string path_;
    bool held_;
};

// A source directory and the error that stopped the walk in it.
struct MigrationFailure {
    std::string source;
    Error error;
};

// The working directory, then the directory of the executable; a source
// whose path cannot be found is left out.
std::vector<std::string> migration_sources();

// Moves the carried entries of each source into `data_dir` under the lock
// and tells the user, per source, how many files moved. On failure the walk
// stops at once and the lock file stays for the next start to clear.
std::expected<void, MigrationFailure> migrate_data_files(const std::string& data_dir,
                                                         const std::vector<std::string>& sources,
                                                         const MigrationHooks& hooks);

// Tells the user of a file left where it is, in one line.
using MigrationNotice = std::function<void(const std::string&)>;

// Moves one file unless the destination already holds data: copy into a
// temporary file beside the destination (mode 0600), sync, rename, delete
// the source. A file that is not this user's own, or that others may write
// to, stays where it is, with a notice. Returns the number of files moved
// (0 or 1).
Result<std::uint64_t> migrate_file(const std::string& source, const std::string& destination,
                                   const MigrationNotice& notice);

// Merges a directory tree into `destination` (mode 0700) file by file
// (links and special files stay), removing the source directories that end
// up empty. A directory that is not this user's own, or that others may
// write to, stays whole, with a notice. Returns the number of files moved.
Result<std::uint64_t> migrate_dir(const std::string& source, const std::string& destination,
                                  const MigrationNotice& notice);

// The message that ends a start whose migration failed.
std::string migration_failure_text(const std::string& source, const std::string& data_dir, const Error& error);

}  // namespace wendlar
