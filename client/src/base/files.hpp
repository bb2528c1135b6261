// The data directory, the names of a profile's files in it, and writing a
// file whole or not at all.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/posix_file.hpp"
#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

// Resolved and created (mode 0700) on the first call; the same path after.
// Never fails: later file operations in it fail on their own.
const std::string& resolve_data_dir();

// The rule behind resolve_data_dir, without caching or creating anything.
std::string choose_data_dir();

// WENDLAR_PROFILE as set (untrimmed), else "default". Read at every call.
std::string profile_name();

// Why the current profile name cannot name files ("/" would reach outside
// the data directory's own names, NUL cuts a path short); absent when it
// can. The start refuses such a name before it touches any file.
std::optional<std::string> profile_name_problem();

// Every ASCII letter and digit kept, and every character of `also_kept`
// (ASCII); every other character one "_".
std::string file_name_form(std::string_view name, std::string_view also_kept = {});

std::string data_file_path(std::string_view name);
// "wendlar-{profile}-{name}.bin" in the data directory.
std::string profile_file_path(std::string_view name);
// "wendlar-{profile}-history-{file-name form of contact}.bin".
std::string legacy_history_path(std::string_view contact);

// How write_file_whole puts a file at its path.
struct FilePlacement {
    // The file's mode, set exactly (the umask does not narrow it). Profile
    // files are private to their owner.
    mode_t mode = 0600;
    // The temporary file's path; absent: `path`, ".tmp." and 16 random hex
    // digits, a name no other writer picks. A named one left over from an
    // earlier attempt is truncated and used.
    std::optional<std::string> temp_path{};
    // Keeps a file that is at `path`: the temporary file is linked to `path`
    // instead of renamed over it, and a taken path fails with EEXIST.
    bool keep_existing = false;
};

// The step at which write_file_whole failed, for callers that say it in
// their own texts.
enum class FileStep : std::uint8_t { Create, SetMode, Write, Sync, Close, PutInPlace };
struct FileWriteFailure {
    FileStep step;
    std::string temp_path;
    Error error;
};

// Writes the file at `path` whole or not at all: what `write` puts into the
// descriptor goes to a temporary file in the same directory, which is synced,
// closed and renamed over `path` (or linked to it), and the directory is
// synced (one that cannot be synced leaves the file in place). Readers see
// the old file or the new one, never a part of either, whatever other
// writers of the same path do. On failure `path` is untouched and the
// temporary file is gone.
std::expected<void, FileWriteFailure> write_file_whole(const std::string& path,
                                                       const std::function<Result<void>(int fd)>& write,
                                                       const FilePlacement& placement = {});

// write_file_whole of `bytes` with the default temporary name, replacing
// what is at `path`; the error of the step that failed.
Result<void> write_atomic(const std::string& path, ByteView bytes, mode_t mode = 0600);

// The directory that holds the running executable; absent when the
// executable's path cannot be read.
std::optional<std::string> executable_dir();

// The whole file, or the OS error (ENOENT for a missing file). `status`,
// when given, gets the status of the file that was read.
Result<Bytes> read_file(const std::string& path, struct stat* status = nullptr);

// Why a file or directory with this status may hold what another account
// wrote: it belongs to someone other than this user (or root, where
// `root_too`), or its group or others may write to it. Absent when only
// its owner can have written it. The text reads after the path it names:
// "belongs to another account (uid 1001)", "can be written by other
// accounts (mode 0666)".
std::optional<std::string> others_could_write(const struct stat& status, bool root_too);

// The lock file that guards `path` across load, change and save:
// `path` + ".lock".
std::string lock_path_for(const std::string& path);
// FileLock::acquire(lock_path_for(path)), its error naming the lock file.
Result<FileLock> lock_file_for(const std::string& path);

}  // namespace wendlar
