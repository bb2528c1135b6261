#include "relay_server/relay_open.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/files.hpp"
#include "base/print.hpp"
#include "base/sqlite_wal.hpp"
#include "net/relay_wire.hpp"
#include "relay_server/relay_import.hpp"
#include "relay_server/relay_writer.hpp"

namespace wendlar {

namespace {

constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};
// Rows written to a new database per transaction, with a checkpoint after
// each, so that its log stays small.
constexpr std::uint64_t kRowsPerRebuildCommit = 5'000;

std::string wal_path(const std::string& path) { return path + "-wal"; }
// The database an import writes; it replaces the data file once whole.
std::string import_path(const std::string& path) { return path + ".import"; }
// A new database made from what could be read of a damaged one; while it
// has this name it is whole and synced, and replaces the data file at the
// next start should this one stop first.
std::string rebuilt_path(const std::string& path) { return path + ".rebuilt"; }

// The file at `path` when it is there: a regular file of this user, made
// private if it was not. Links are not followed.
Result<std::optional<struct stat>> own_file(const std::string& path, std::string_view what) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<struct stat>{};
        return fail(Error::last_os().wrap(fmt::format("checking the relay {} {}", what, path)));
    }
    if (S_ISLNK(st.st_mode))
        return fail(fmt::format("the relay {} {} is a symbolic link; the relay does not follow it", what, path));
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("the relay {} {} is not a regular file", what, path));
    if (st.st_uid != ::geteuid())
        return fail(
            fmt::format("the relay {} {} belongs to another user (uid {}); the relay keeps only files of its own", what,
                        path, st.st_uid));
    if ((st.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0600) != 0)
        return fail(Error::last_os().wrap(fmt::format("making the relay {} {} private", what, path)));
    return std::optional<struct stat>(st);
}

// Makes the empty data file (mode 0600) unless it is there.
Result<void> make_data_file(const std::string& path) {
    const int fd = retry_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); });
    if (fd < 0) return fail(Error::last_os().wrap(fmt::format("making the relay data file {}", path)));
    Fd owned(fd);
    if (::fsync(fd) != 0) return fail(Error::last_os().wrap(fmt::format("syncing the relay data file {}", path)));
    return sync_dir(parent_dir(path));
}

Result<std::string> first_bytes(const std::string& path, std::size_t n) {
    const int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) return fail(Error::last_os().wrap(fmt::format("reading the relay data file {}", path)));
    Fd owned(fd);
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = retry_eintr([&] { return ::read(fd, out.data() + got, n - got); });
        if (r < 0) return fail(Error::last_os().wrap(fmt::format("reading the relay data file {}", path)));
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

// A copy of `from` at `to` (made anew, 0600), synced.
Result<void> copy_synced(const std::string& from, const std::string& to) {
    const int in = retry_eintr([&] { return ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
    if (in < 0) return fail(Error::last_os().wrap(fmt::format("reading {}", from)));
    Fd src(in);
    const int out = retry_eintr(
        [&] { return ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
    if (out < 0) return fail(Error::last_os().wrap(fmt::format("making {}", to)));
    Fd dst(out);
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        const ssize_t r = retry_eintr([&] { return ::read(in, buffer.data(), buffer.size()); });
        if (r < 0) return fail(Error::last_os().wrap(fmt::format("reading {}", from)));
        if (r == 0) break;
        if (auto w = write_all(out, ByteView(buffer.data(), static_cast<std::size_t>(r))); !w)
            return fail(std::move(w.error()).wrap(fmt::format("writing {}", to)));
    }
    if (::fsync(out) != 0) return fail(Error::last_os().wrap(fmt::format("syncing {}", to)));
    return {};
}

// Copies of the files of a damaged store (those that are there, each at
// the name made of a free base "<data>.damaged-<unix seconds>", or with
// "-2", "-3"... after it, and the file's suffix); returns the base.
Result<std::string> keep_damaged_copy(const std::string& path,
                                      const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string base = path + ".damaged-" + std::to_string(relay_unix_now());
    for (int n = 1; n <= 100; ++n) {
        const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
        if (std::any_of(files.begin(), files.end(),
                        [&](const auto& f) { return ::access((aside + f.second).c_str(), F_OK) == 0; }))
            continue;
        for (const auto& [from, suffix] : files) {
            if (::access(from.c_str(), F_OK) != 0) continue;
            if (auto copied = copy_synced(from, aside + suffix); !copied) return fail(std::move(copied.error()));
        }
        if (auto synced = sync_dir(parent_dir(path)); !synced) return fail(std::move(synced.error()));
        return aside;
    }
    return fail(fmt::format("no free name to keep a copy of {} under", path));
}

// A database at `to` holding every blob of `store` under its id: whole and
// synced once this returns.
Result<void> write_store_db(const std::string& to, const RelayStore& store, const std::string& vfs) {
    ::unlink(to.c_str());
    ::unlink(wal_path(to).c_str());
    if (auto made = make_data_file(to); !made) return made;
    auto db = RelayDb::open(to, vfs, true);
    if (!db) return fail(std::move(db.error()));
    int rc = (*db)->begin();
    std::uint64_t in_batch = 0;
    store.for_each_stored([&](std::uint64_t id, const RelayToken& token, std::uint64_t time, ByteView blob) {
        if (rc != 0) return;
        rc = (*db)->put(id, token, time, blob);
        if (rc == 0 && ++in_batch == kRowsPerRebuildCommit) {
            in_batch = 0;
            rc = (*db)->commit();
            if (rc == 0) rc = (*db)->checkpoint();
            if (rc == 0) rc = (*db)->begin();
        }
    });
    if (rc == 0) rc = (*db)->commit();
    if (rc == 0) rc = (*db)->checkpoint();
    if (rc != 0) return fail(fmt::format("writing {}: {}", to, (*db)->error_text(rc)));
    // Closing leaves the whole database in its file, synced, and no log.
    db->reset();
    return sync_dir(parent_dir(to));
}

// Renames a journal of the earlier format left beside the data file to
// "<aside>.journal".
Result<void> move_journal_aside(const std::string& path, const std::string& aside) {
    const std::string journal = relay_journal_path(path);
    if (::rename(journal.c_str(), (aside + ".journal").c_str()) != 0) {
        if (errno == ENOENT) return {};
        return fail(Error::last_os().wrap(fmt::format("keeping {} as {}.journal", journal, aside)));
    }
    return sync_dir(parent_dir(path));
}

// Puts a rebuilt database in place of the data file; its log (kept aside
// already) goes.
Result<void> install_rebuilt(const std::string& path) {
    if (::unlink(wal_path(path).c_str()) != 0 && errno != ENOENT)
        return fail(Error::last_os().wrap(fmt::format("removing {}", wal_path(path))));
    if (::rename(rebuilt_path(path).c_str(), path.c_str()) != 0)
        return fail(Error::last_os().wrap(fmt::format("putting {} in place of {}", rebuilt_path(path), path)));
    return sync_dir(parent_dir(path));
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
}

std::string damage_counts(const RelayDbScan& scan, const std::optional<std::string>& wal_damage,
                          const std::optional<std::string>& open_failure) {
    std::vector<std::string> parts;
    if (open_failure) parts.push_back(*open_failure);
    if (wal_damage) parts.push_back("its write-ahead log is damaged (" + *wal_damage + ")");
    if (!scan.problems.empty())
        parts.push_back(fmt::format("the database check found {} problem(s), the first: {}", scan.problems.size(),
                                    scan.problems.front()));
    if (scan.bad_rows != 0) parts.push_back(fmt::format("{} blob(s) fail their checksum", scan.bad_rows));
    if (scan.unreadable != 0)
        parts.push_back(
            fmt::format("{} stretch(es) of the table cannot be read ({})", scan.unreadable, scan.first_error));
    parts.push_back(fmt::format("{} blob(s) read whole", scan.rows));
    return joined(parts);
}

std::string old_store_counts(const OldRelayStore& old, const RelayStore& store) {
    std::vector<std::string> parts = old.damage;
    if (old.pulls_not_applied != 0)
        parts.push_back(
            fmt::format("{} pull(s) recorded after the damage not applied (what they took may be "
                        "served again)",
                        old.pulls_not_applied));
    parts.push_back(fmt::format("{} blob(s) read from the snapshot, {} change(s) from the journal, {} blob(s) in all",
                                old.snapshot_blobs, old.journal_records, store.total_blobs()));
    return joined(parts);
}

// "<data>.imported-<unix seconds>" (or with "-2", "-3"... after it), free
// for the snapshot and, with ".journal" after it, the journal.
std::string imported_name(const std::string& path) {
    const std::string base = path + ".imported-" + std::to_string(relay_unix_now());
    for (int n = 1;; ++n) {
        const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
        if (::access(name.c_str(), F_OK) != 0 && ::access((name + ".journal").c_str(), F_OK) != 0) return name;
    }
}

// The store in the files of the earlier format: read into `store`, written
// to a new database under a name of its own, synced and renamed into place;
// the snapshot keeps a second name first, and the journal is renamed aside
// last (a journal beside a database is always such a leftover). A stop
// before the rename leaves the old files as they were: the next start
// imports them again.
Result<void> import_old_store(const std::string& path, RelayStore& store, const RelayOpenOptions& options,
                              const std::optional<struct stat>& data) {
    auto old = read_old_relay_store(path, store);
    if (!old) return fail(std::move(old.error()).wrap(fmt::format("importing the relay store {}", path)));
    const std::string counts = old_store_counts(*old, store);
    if (old->damaged() && !options.accept_damage)
        return fail(
            fmt::format("the relay store {} (of an earlier format, with {}) is damaged: {}. Its files are "
                        "left as they are. To start with what could be read, the files then kept aside, "
                        "set WENDLAR_RELAY_ACCEPT_DAMAGE=1",
                        path, relay_journal_path(path), counts));
    if (auto written = write_store_db(import_path(path), store, options.vfs); !written)
        return fail(std::move(written.error()).wrap(fmt::format("importing the relay store {}", path)));
    const std::string aside = imported_name(path);
    if (data && ::link(path.c_str(), aside.c_str()) != 0)
        return fail(Error::last_os().wrap(fmt::format("keeping {} as {}", path, aside)));
    if (::rename(import_path(path).c_str(), path.c_str()) != 0)
        return fail(Error::last_os().wrap(fmt::format("putting {} in place of {}", import_path(path), path)));
    if (auto synced = sync_dir(parent_dir(path)); !synced) return synced;
    if (auto moved = move_journal_aside(path, aside); !moved) return moved;
    if (old->damaged())
        print_err(
            fmt::format("[relay] WARNING: the relay store {} (of an earlier format) is damaged: {}; its files "
                        "are kept as {} and {}.journal\n",
                        path, counts, aside, aside));
    else
        print_err(
            fmt::format("[relay] the relay store {} of an earlier format is imported ({} blob(s)); its files "
                        "are kept as {} and {}.journal\n",
                        path, store.total_blobs(), aside, aside));
    return {};
}

}  // namespace

Result<OpenedRelayStore> open_relay_store(const std::string& path, RelayStore& store, const RelayOpenOptions& options) {
    for (const auto& [file, what] : {std::pair<std::string, std::string_view>{path, "data file"},
                                     {wal_path(path), "write-ahead log"},
                                     {lock_path_for(path), "lock file"},
                                     {relay_reserve_path(path), "reserve file"},
                                     {rebuilt_path(path), "rebuilt store"},
                                     {import_path(path), "imported store"},
                                     {relay_journal_path(path), "journal"}})
        if (auto checked = own_file(file, what); !checked) return fail(std::move(checked.error()));

    OpenedRelayStore out;
    // One relay per data file, held until the process ends.
    auto held = FileLock::try_acquire(lock_path_for(path));
    if (!held) return fail(Error(fmt::format("locking the relay data file {}: {}", path, held.error().chain())));
    if (!*held)
        return fail(Error(fmt::format("the relay data file {} is in use by another relay (its lock {} is held)", path,
                                      lock_path_for(path))));
    out.lock = std::move(**held);

    // A rebuild that a stop cut short is finished; an import is begun again.
    if (::access(rebuilt_path(path).c_str(), F_OK) == 0)
        if (auto installed = install_rebuilt(path); !installed) return fail(std::move(installed.error()));
    ::unlink(import_path(path).c_str());
    ::unlink(wal_path(import_path(path)).c_str());

    auto data = own_file(path, "data file");
    if (!data) return fail(std::move(data.error()));
    auto wal = own_file(wal_path(path), "write-ahead log");
    if (!wal) return fail(std::move(wal.error()));
    const std::uint64_t wal_size = *wal ? static_cast<std::uint64_t>((*wal)->st_size) : 0;
    const bool has_journal = ::access(relay_journal_path(path).c_str(), F_OK) == 0;
    bool is_db = false;
    if (*data && (*data)->st_size != 0) {
        auto head = first_bytes(path, kSqliteMagic.size());
        if (!head) return fail(std::move(head.error()));
        is_db = *head == kSqliteMagic;
    }

    // The earlier format: a snapshot (or a journal without one), and no log
    // of a database.
    if (!is_db && wal_size == 0 && ((*data && (*data)->st_size != 0) || has_journal)) {
        if (auto imported = import_old_store(path, store, options, *data); !imported)
            return fail(std::move(imported.error()));
        auto opened = RelayDb::open(path, options.vfs);
        if (!opened) return fail(std::move(opened.error()));
        out.db = std::move(*opened);
        return out;
    }
    if (is_db && has_journal)
        if (auto moved = move_journal_aside(path, imported_name(path)); !moved) return fail(std::move(moved.error()));

    std::optional<std::string> wal_damage, open_failure;
    RelayDbScan scan;
    std::unique_ptr<RelayDb> db;
    if (!*data || (*data)->st_size == 0) {
        // A missing or empty data file starts an empty store, unless a log
        // of it is there: then its data is lost.
        if (wal_size != 0)
            open_failure = fmt::format("the data file is {} but its write-ahead log {} holds {} byte(s)",
                                       *data ? "empty" : "missing", wal_path(path), wal_size);
    } else {
        if (wal_size != 0) {
            auto log = read_file(wal_path(path));
            if (!log) return fail(std::move(log.error()).wrap(fmt::format("reading {}", wal_path(path))));
            wal_damage = sqlite_wal_damage(*log);
        }
        auto opened = RelayDb::open(path, options.vfs);
        if (!opened) {
            open_failure = opened.error().chain();
        } else {
            db = std::move(*opened);
            scan = db->scan([&](std::uint64_t id, const RelayToken& token, std::uint64_t time, ByteView blob) {
                restore_blob(store, id, token, time, blob);
            });
        }
    }

    if (!open_failure && !wal_damage && !scan.damaged()) {
        if (!db) {
            if (auto made = make_data_file(path); !made) return fail(std::move(made.error()));
            auto opened = RelayDb::open(path, options.vfs, true);
            if (!opened) return fail(std::move(opened.error()));
            db = std::move(*opened);
        }
        out.db = std::move(db);
        return out;
    }

    // Damaged. Closing writes nothing to the files (no checkpoint).
    db.reset();
    const std::string counts = damage_counts(scan, wal_damage, open_failure);
    if (!options.accept_damage)
        return fail(
            fmt::format("the relay store {} is damaged: {}. Its files are left as they are. To start with the "
                        "{} blob(s) read whole, the damaged files then kept aside, set "
                        "WENDLAR_RELAY_ACCEPT_DAMAGE=1",
                        path, counts, store.total_blobs()));
    auto aside = keep_damaged_copy(path, {{path, ""}, {wal_path(path), "-wal"}});
    if (!aside)
        return fail(Error(fmt::format("the relay store {} is damaged ({}) and cannot be kept aside: {}", path, counts,
                                      aside.error().chain())));
    print_err(fmt::format("[relay] WARNING: the relay store {} is damaged: {}; a copy is kept as {}\n", path, counts,
                          *aside));
    // What could be read goes into a new database in place of the damaged one.
    if (auto written = write_store_db(rebuilt_path(path), store, options.vfs); !written)
        return fail(std::move(written.error()).wrap(fmt::format("rebuilding the relay store {}", path)));
    if (auto installed = install_rebuilt(path); !installed) return fail(std::move(installed.error()));
    auto opened = RelayDb::open(path, options.vfs);
    if (!opened) return fail(std::move(opened.error()));
    out.db = std::move(*opened);
    return out;
}

}  // namespace wendlar
