/*
 * Picks the data directory, builds the paths of a profile's files in it, and reads and writes
 * files. The directory is settled once and cached, while the profile name is read again for every
 * path, so a profile path can change during a run but its directory cannot. Writes fill a
 * temporary file first and put it at its path as the last step that can fail; write_atomic is the
 * short form of write_file_whole.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "base/env.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {

namespace {

// An empty `dir` gives `name` alone, and a slash is added only where none ends `dir`: "/x" and
// "/x/" both give "/x/wendlar" for "wendlar".
std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

// Blank counts as unset, so the caller moves on to its next variable. Other values come back
// untrimmed: " /d" keeps its space.
std::string set_and_not_blank(const char* var) {
    auto v = env_text(var);
    if (!v || is_blank(*v)) return {};
    return *v;
}

}  // namespace

std::string choose_data_dir() {
    if (auto v = set_and_not_blank("WENDLAR_DATA_DIR"); !v.empty()) return v;
    if (auto v = set_and_not_blank("XDG_DATA_HOME"); !v.empty()) return join_path(v, "wendlar");
    if (auto v = set_and_not_blank("HOME"); !v.empty()) return join_path(v, ".local/share/wendlar");
    return ".";
}

const std::string& resolve_data_dir() {
    // A function-local static is initialised once, even when threads race to the first call;
    // environment changes after that have no effect on it.
    static const std::string dir = [] {
        std::string d = choose_data_dir();
        std::error_code ec;
        std::filesystem::create_directories(d, ec);  // failures are ignored
        // Runs for a directory that existed before too, so its mode is also set to 0700.
        retry_eintr([&] { return ::chmod(d.c_str(), 0700); });
        return d;
    }();
    return dir;
}

std::string profile_name() { return env_text("WENDLAR_PROFILE").value_or("default"); }

std::optional<std::string> profile_name_problem() {
    const std::string name = profile_name();
    if (name.find('/') != std::string::npos)
        return fmt::format("WENDLAR_PROFILE '{}' cannot name a profile: it must not contain '/'", name);
    if (name.find('\0') != std::string::npos) return "WENDLAR_PROFILE cannot name a profile: it must not contain NUL";
    return std::nullopt;
}

// The mapping loses information: "a b" and "a/b" both become "a_b", so two contacts can share one
// legacy history path.
std::string file_name_form(std::string_view name, std::string_view also_kept) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            const bool kept = std::isalnum(c) != 0 || also_kept.find(static_cast<char>(c)) != std::string_view::npos;
            out += kept ? static_cast<char>(c) : '_';
            ++i;
            continue;
        }
        // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
        out += '_';
        ++i;
        while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xc0) == 0x80) ++i;
    }
    return out;
}

std::string data_file_path(std::string_view name) { return join_path(resolve_data_dir(), name); }

std::string profile_file_path(std::string_view name) {
    return data_file_path("wendlar-" + profile_name() + "-" + std::string(name) + ".bin");
}

std::string legacy_history_path(std::string_view contact) {
    return data_file_path("wendlar-" + profile_name() + "-history-" + file_name_form(contact) + ".bin");
}

std::expected<void, FileWriteFailure> write_file_whole(const std::string& path,
                                                       const std::function<Result<void>(int fd)>& write,
                                                       const FilePlacement& placement) {
    // The default name is beside `path` because rename and link work only within one file system.
    const std::string tmp = placement.temp_path ? *placement.temp_path : path + ".tmp." + to_hex(random_array<8>());
    // A random name must be new, so O_EXCL refuses an existing file; a named one may be a leftover
    // and is emptied instead. O_NOFOLLOW makes the open fail if the name is a symbolic link.
    const int unique = placement.temp_path ? O_TRUNC : O_EXCL;
    Fd fd(retry_eintr([&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | unique | O_NOFOLLOW | O_CLOEXEC, 0600); }));
    // Returns without `abandon`: nothing was created, and whatever occupies the name is left
    // alone.
    if (!fd.valid()) return std::unexpected(FileWriteFailure{FileStep::Create, tmp, Error::last_os()});
    // Callers build the error as an argument, so errno is read before the close and unlink in here
    // can change it.
    auto abandon = [&](FileStep step, Error e) -> std::expected<void, FileWriteFailure> {
        fd.reset();
        ::unlink(tmp.c_str());
        return std::unexpected(FileWriteFailure{step, tmp, std::move(e)});
    };
    // The mode given to open was narrowed by the umask; this sets it in full before any content is
    // written.
    if (retry_eintr([&] { return ::fchmod(fd.get(), placement.mode); }) != 0)
        return abandon(FileStep::SetMode, Error::last_os());
    if (auto w = write(fd.get()); !w) return abandon(FileStep::Write, std::move(w.error()));
    // Synced before the file takes its name; otherwise a crash could leave `path` naming a file
    // whose content had not reached the disk.
    if (retry_eintr([&] { return ::fsync(fd.get()); }) != 0) return abandon(FileStep::Sync, Error::last_os());
    // Some file systems report a failed write only at close, so the result is checked while `path`
    // is still untouched.
    if (fd.close() != 0) return abandon(FileStep::Close, Error::last_os());
    const int placed = placement.keep_existing ? ::link(tmp.c_str(), path.c_str())
                                               : ::rename(tmp.c_str(), path.c_str());
    if (placed != 0) return abandon(FileStep::PutInPlace, Error::last_os());
    // After a link the file has two names, and the temporary one has to go; a rename has already
    // used it up.
    if (placement.keep_existing) ::unlink(tmp.c_str());
    (void)sync_dir(parent_dir(path));
    return {};
}

// Drops the failed step and the temporary path, and passes on only the error.
Result<void> write_atomic(const std::string& path, ByteView bytes, mode_t mode) {
    auto written = write_file_whole(path, [&](int fd) { return write_all(fd, bytes); }, {.mode = mode});
    if (!written) return fail(std::move(written.error().error));
    return {};
}

Result<Bytes> read_file(const std::string& path, struct stat* status) {
    int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return fail(Error::last_os());
    // Read straight into the result so no stray copy of the content is left.
    struct stat st {};
    std::size_t cap = 4096;
    if (::fstat(fd, &st) != 0) {
        Error e = Error::last_os();
        ::close(fd);
        return fail(std::move(e));
    }
    if (status != nullptr) *status = st;
    // The extra byte leaves room for the read that finds the end: 100 bytes give a buffer of 101,
    // one read can fill 100 and the next returns 0 without growing it.
    if (st.st_size > 0) cap = static_cast<std::size_t>(st.st_size) + 1;
    Bytes out(cap);
    std::size_t len = 0;
    for (;;) {
        // A full buffer must grow first: a read into zero bytes returns 0 and would pass for the
        // end of the file.
        if (len == out.size()) out.resize(out.size() * 2);
        ssize_t n = ::read(fd, out.data() + len, out.size() - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            Error e = Error::last_os();
            ::close(fd);
            wipe(out);
            return fail(std::move(e));
        }
        if (n == 0) break;
        len += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(len);
    return out;
}

// The owner is checked first, so a foreign file with mode 0666 is reported for its owner. Write
// permission for the group alone is enough for the second text: 0664 & 0022 is 0020.
std::optional<std::string> others_could_write(const struct stat& status, bool root_too) {
    const uid_t me = ::geteuid();
    if (status.st_uid != me && !(root_too && status.st_uid == 0))
        return fmt::format("belongs to another account (uid {})", status.st_uid);
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fmt::format("can be written by other accounts (mode {:04o})", status.st_mode & 07777);
    return std::nullopt;
}

std::string lock_path_for(const std::string& path) { return path + ".lock"; }

Result<FileLock> lock_file_for(const std::string& path) { return FileLock::acquire(lock_path_for(path)); }

std::optional<std::string> executable_dir() {
    std::error_code ec;
    // Only the parent is used, so the " (deleted)" that Linux appends to the link of a removed
    // executable does not matter.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path().string();
}

}  // namespace wendlar
