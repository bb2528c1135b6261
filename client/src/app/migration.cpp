/*
 * Moves a profile's data files from the working directory and the executable's folder into the
 * data directory at start-up. migrate_data_files takes a lock and walks the sources in order;
 * files go through migrate_file, directories through migrate_dir, which calls itself for nested
 * ones. A source file is deleted only after its copy has succeeded, and a destination with content
 * is never replaced, so a run that stopped halfway can be repeated. The first error ends the walk,
 * and run_migration then ends the process with status 2.
 */
#include "app/migration.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "app/commands.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/posix_file.hpp"
#include "base/print.hpp"
#include "base/text.hpp"
#include "tor/dirs.hpp"
#include "wendlar/core/bytes.hpp"

namespace wendlar {

namespace {

// The -wal and -shm files are SQLite's companions of a .db file and have to travel with it: recent
// commits may still be in the -wal file alone.
constexpr std::string_view kCarriedSuffixes[] = {".bin", ".db", ".db-wal", ".db-shm", ".LOCKED-README.txt"};

// An empty directory gives the bare name, and a slash already there is not doubled: "a/" and "b"
// give "a/b".
std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string_view base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// With a null buffer realpath allocates its result, hence the free. A path that does not exist
// gives none, and callers then skip their comparison.
std::optional<std::string> canonical_path(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// "wendlar-a.db" is carried and "wendlar-a.txt" is not. The .conf file is matched by its whole
// name, as its ending is not among the suffixes.
bool is_carried_file(std::string_view name) {
    if (name == "wendlar-user.conf") return true;
    if (!name.starts_with("wendlar-")) return false;
    for (auto suffix : kCarriedSuffixes)
        if (name.ends_with(suffix)) return true;
    return false;
}

// A directory listing that closes itself; entries come with their type read
// without following links.
class DirListing {
public:
    static Result<DirListing> open(const std::string& path, bool follow_link) {
        // A top-level source may be reached through a link. A directory found inside one is opened
        // with O_NOFOLLOW, so a link put in its place makes the open fail.
        int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
        int fd = retry_eintr([&] { return ::open(path.c_str(), flags); });
        if (fd < 0) return fail(Error::last_os());
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            // Read before the close below, which could overwrite errno.
            Error e = Error::last_os();
            ::close(fd);
            return fail(std::move(e));
        }
        return DirListing(dir);
    }
    DirListing(DirListing&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
    DirListing& operator=(DirListing&&) = delete;
    // closedir also closes the descriptor that fdopendir took over. A listing that was moved from
    // holds null and closes nothing.
    ~DirListing() {
        if (dir_ != nullptr) ::closedir(dir_);
    }

    struct Entry {
        std::string name;
        mode_t type;  // S_IFMT bits
    };

    // The status of the directory listed.
    Result<struct stat> status() const {
        struct stat st {};
        // Asks the open descriptor, so the answer is for the directory being listed even if its
        // path has since been replaced.
        if (::fstat(::dirfd(dir_), &st) != 0) return fail(Error::last_os());
        return st;
    }

    // The next entry, none at the end, or the error of reading one.
    Result<std::optional<Entry>> next() {
        for (;;) {
            // readdir returns null both at the end and on an error; only errno tells them apart,
            // so it is cleared before each call.
            errno = 0;
            const dirent* d = ::readdir(dir_);
            if (d == nullptr) {
                if (errno != 0) return fail(Error::last_os());
                return std::optional<Entry>();
            }
            std::string name(d->d_name);
            // Without this migrate_dir would descend into the directory itself and its parent.
            if (name == "." || name == "..") continue;
            struct stat st {};
            if (::fstatat(::dirfd(dir_), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::last_os());
            return std::optional<Entry>(Entry{std::move(name), st.st_mode & S_IFMT});
        }
    }

private:
    explicit DirListing(DIR* dir) : dir_(dir) {}
    DIR* dir_;
};

Result<void> copy_content(int from, int to) {
    // Data files can hold key material in the clear: the buffer is wiped.
    std::array<std::uint8_t, 1 << 16> buf;
    Result<void> result;
    for (;;) {
        const ssize_t got = retry_eintr([&] { return ::read(from, buf.data(), buf.size()); });
        if (got < 0) {
            // Errors leave the loop by break and not by return, so that the wipe after it is
            // reached.
            result = fail(Error::last_os());
            break;
        }
        if (got == 0) break;
        result = write_all(to, ByteView(buf.data(), static_cast<std::size_t>(got)));
        if (!result) break;
    }
    wipe(buf);
    return result;
}

// Moves the carried entries of one source; the number of files moved.
Result<std::uint64_t> migrate_source(const std::string& source, const std::string& data_dir,
                                     const MigrationNotice& notice) {
    auto listing = DirListing::open(source, true);
    if (!listing) return fail(std::move(listing.error()));
    const auto data_canonical = canonical_path(data_dir);
    std::uint64_t moved = 0;
    for (;;) {
        auto entry = listing->next();
        if (!entry) return fail(std::move(entry.error()));
        if (!*entry) break;
        const auto& [name, type] = **entry;
        // Only top-level names are filtered like this; migrate_dir carries whatever names it
        // finds.
        if (!is_valid_utf8(name)) continue;
        // Stays 0 for an entry that neither branch takes.
        Result<std::uint64_t> n = 0;
        if (type == S_IFREG && is_carried_file(name)) {
            n = migrate_file(join(source, name), join(data_dir, name), notice);
        } else if (type == S_IFDIR && name.starts_with(TOR_DIR_PREFIX)) {
            // Never carry the data directory, or a directory holding it, into itself.
            const auto here = canonical_path(join(source, name));
            // With the data directory at "/p/t/data", the entry "/p/t" is skipped. The added slash
            // keeps "/p/t" from being taken for a parent of "/p/t2".
            if (here && data_canonical && (*data_canonical == *here || data_canonical->starts_with(*here + "/")))
                continue;
            n = migrate_dir(join(source, name), join(data_dir, name), notice);
        }
        // Links, other names and special files (pipes, sockets, devices) stay unopened.
        if (!n) return fail(std::move(n.error()));
        moved += *n;
    }
    return moved;
}

// Whether an entry with this status may be carried: this user's own, and
// written by no one else. Another account could have planted it in a shared
// directory (a key file would become the profile's key); it stays, and the
// user hears of it.
bool own_entry(const std::string& path, const struct stat& st, const MigrationNotice& notice) {
    // A refusal is no error: the callers count 0 moved files and the migration goes on.
    const auto others = others_could_write(st, false);
    if (!others) return true;
    notice(fmt::format("warning: {} {}; it is not moved into the data directory\n", lossy_utf8(path), *others));
    return false;
}

// The age of the file at `path`, when it can be told.
std::optional<std::chrono::nanoseconds> file_age(const std::string& path, std::chrono::system_clock::time_point now) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    using namespace std::chrono;
    // Seconds beyond the clock's range would overflow in the conversion below. The one second
    // taken off leaves room for the nanoseconds added to them.
    constexpr auto kMaxSecs = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
    if (st.st_mtim.tv_sec > kMaxSecs || st.st_mtim.tv_sec < -kMaxSecs) return std::nullopt;
    const system_clock::time_point mtime{
        duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec))};
    // A time in the future gives no age, so such a lock is never judged stale and only the waiting
    // limit ends it.
    if (mtime > now) return std::nullopt;
    return duration_cast<nanoseconds>(now - mtime);
}

}  // namespace

MigrationHooks MigrationHooks::system() {
    return {
        [] { return std::chrono::system_clock::now(); },
        [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },  // resumes after a signal
        [](const std::string& text) { print_err(text); },
    };
}

// The existence of the file is the lock: O_EXCL lets one process create it, and the others get
// EEXIST and poll. The result is held only if this call made the file. With an unheld one the
// migration still runs, but release then deletes nothing.
MigrationLock MigrationLock::take(const std::string& data_dir, const MigrationHooks& hooks) {
    const std::string path = join(data_dir, kMigrationLockName);
    std::chrono::nanoseconds waited{0};
    for (;;) {
        const int fd = retry_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
        if (fd >= 0) {
            const std::string pid = std::to_string(::getpid());
            [[maybe_unused]] auto w = ::write(fd, pid.data(), pid.size());  // an error here is ignored
            ::close(fd);
            return MigrationLock(path, true);
        }
        // Any failure but an existing lock, such as a directory that cannot be written, means
        // going on without one.
        if (errno != EEXIST) return MigrationLock(path, false);

        const auto age = file_age(path, hooks.now());
        // Either condition is enough to remove the lock: its age, or the time this process has
        // waited. The second also covers a lock whose age cannot be told.
        if ((age && *age > kMigrationLockStaleAge) || waited >= kMigrationMaxWait) {
            // A lock that cannot be removed would be met again at once, for
            // ever: go on without one, as when it cannot be created.
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) return MigrationLock(path, false);
            // After a removal another process may create the file first; its new lock then gets
            // the full waiting time again.
            waited = std::chrono::nanoseconds{0};
            continue;
        }
        hooks.pause(kMigrationLockPause);
        // Adds up the pauses asked for, not the time that really passed.
        waited += kMigrationLockPause;
    }
}

// Clearing held_ makes a second call harmless: it cannot delete a lock that another process has
// created since.
void MigrationLock::release() {
    if (!held_) return;
    ::unlink(path_.c_str());
    held_ = false;
}

// The order decides between files of the same name: the working directory's copy is moved first,
// and the one beside the executable then meets a destination with content and stays. A place that
// cannot be determined is left out.
std::vector<std::string> migration_sources() {
    std::vector<std::string> sources;
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) sources.push_back(cwd.string());
    if (auto exe = executable_dir()) sources.push_back(*exe);
    return sources;
}

Result<std::uint64_t> migrate_file(const std::string& source, const std::string& destination,
                                   const MigrationNotice& notice) {
    struct stat existing {};
    // An empty destination counts as absent and is replaced; one with content wins, and the source
    // stays where it is.
    if (::stat(destination.c_str(), &existing) == 0 && existing.st_size != 0) return 0;

    std::string name(base_name(destination));
    // Names inside a carried directory may be no valid UTF-8. They share this one temporary name,
    // which works because files are copied one after another.
    if (!is_valid_utf8(name)) name = "wendlar-mig";
    const std::string tmp = join(parent_dir(destination), name + std::string(kMigrationTempSuffix));

    // Non-blocking, so that a pipe put in the file's place is never waited on.
    Fd from(retry_eintr([&] { return ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (from.get() < 0) return fail(Error::last_os());
    struct stat st {};
    // The checks read the open descriptor, so they hold for the very file that is copied, even if
    // the path is replaced meanwhile.
    if (::fstat(from.get(), &st) != 0) return fail(Error::last_os());
    if (!S_ISREG(st.st_mode)) return 0;  // no longer a regular file: left where it is
    if (!own_entry(source, st, notice)) return 0;

    // Private in the data directory, whatever the mode it had.
    auto copied = write_file_whole(destination, [&](int to) { return copy_content(from.get(), to); },
                                   {.mode = 0600, .temp_path = tmp});
    // Returning here leaves the source in place, so a failed copy loses nothing.
    if (!copied) return fail(std::move(copied.error().error));
    ::unlink(source.c_str());  // an error is ignored
    return 1;
}

// Carries the regular files and subdirectories inside without looking at their names; only the top
// directory was chosen by prefix. Each directory and each file passes the ownership check on its
// own, so one may stay behind while its neighbours move.
Result<std::uint64_t> migrate_dir(const std::string& source, const std::string& destination,
                                  const MigrationNotice& notice) {
    std::uint64_t moved = 0;
    {
        auto listing = DirListing::open(source, false);
        if (!listing) return fail(std::move(listing.error()));
        auto status = listing->status();
        if (!status) return fail(std::move(status.error()));
        // Comes before the destination is created, so a refused directory leaves no empty
        // counterpart.
        if (!own_entry(source, *status, notice)) return 0;
        std::error_code ec;
        std::filesystem::create_directories(destination, ec);
        if (ec) return fail(Error::os(ec.value()));
        // Set explicitly because the mode of a new directory depends on the umask, and an existing
        // one would keep the mode it had.
        if (::chmod(destination.c_str(), 0700) != 0) return fail(Error::last_os());
        for (;;) {
            auto entry = listing->next();
            if (!entry) return fail(std::move(entry.error()));
            if (!*entry) break;
            const auto& [name, type] = **entry;
            Result<std::uint64_t> n = 0;
            if (type == S_IFDIR)
                n = migrate_dir(join(source, name), join(destination, name), notice);
            else if (type == S_IFREG)
                n = migrate_file(join(source, name), join(destination, name), notice);
            // Links and special files stay where they are.
            if (!n) return fail(std::move(n.error()));
            moved += *n;
        }
    }
    ::rmdir(source.c_str());  // fails, and is ignored, while anything is left in it
    return moved;
}

std::expected<void, MigrationFailure> migrate_data_files(const std::string& data_dir,
                                                         const std::vector<std::string>& sources,
                                                         const MigrationHooks& hooks) {
    MigrationLock lock = MigrationLock::take(data_dir, hooks);
    const auto data_canonical = canonical_path(data_dir);
    for (const auto& source : sources) {
        const auto source_canonical = canonical_path(source);
        // Skips a source that is the data directory itself, perhaps under another path, as when
        // the program is started from there. If either path cannot be resolved, the source is
        // tried.
        if (source_canonical && data_canonical && *source_canonical == *data_canonical) continue;
        auto moved = migrate_source(source, data_dir, hooks.notice);
        // Later sources are not visited. Files moved so far stay in the data directory, and the
        // next start goes on with the rest.
        if (!moved) return std::unexpected(MigrationFailure{source, std::move(moved.error())});
        // A start that finds nothing to move prints nothing.
        if (*moved > 0) {
            hooks.notice(fmt::format("wendlar: moved {} data file(s) from {} to {} (one-time migration)\n", *moved,
                                     lossy_utf8(source), lossy_utf8(data_dir)));
        }
    }
    lock.release();
    return {};
}

// The source is named again as the value for WENDLAR_DATA_DIR, because it still holds the files
// that were not moved.
std::string migration_failure_text(const std::string& source, const std::string& data_dir, const Error& error) {
    const std::string src = lossy_utf8(source);
    return fmt::format(
        "wendlar: FAILED to migrate data files from {} to {}: {}\n"
        "Refusing to start with a half-moved profile (a fresh identity would silently \n"
        "replace the old one). Fix the permissions/disk issue and relaunch, or set \n"
        "WENDLAR_DATA_DIR={} to keep using the old location.\n",
        src, lossy_utf8(data_dir), error.chain(), src);
}

void run_migration() {
    const std::string& data_dir = resolve_data_dir();
    const auto hooks = MigrationHooks::system();
    auto done = migrate_data_files(data_dir, migration_sources(), hooks);
    if (done) return;
    hooks.notice(migration_failure_text(done.error().source, data_dir, done.error().error));
    std::fflush(stdout);
    std::exit(2);
}

}  // namespace wendlar
