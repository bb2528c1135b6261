// The data directory, the names of a profile's files in it, and whole-file
// atomic replacement.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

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

// Replaces the file at `path` with `bytes` as a whole: a temporary file unique
// to this writer in the same directory, written in full, synced, renamed over
// `path`, and the directory synced. Readers see the old or the new content,
// never a mix, whatever other writers of the same path do. On failure `path`
// is untouched and the temporary file is removed. Profile files are private
// to their owner, so the default mode is 0600.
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
