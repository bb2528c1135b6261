// A SQLite VFS for the tests, over the default one ("unix"): it counts the
// writes and syncs of every file, fails the Nth write or sync, and keeps
// what each file received since its last sync, so that a power loss can be
// simulated: the machine stops at the Nth write or sync, and when the power
// comes back each file holds what it held at its last sync (or, scrambled,
// garbage where it was written since).
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace wendlar::test {

class FaultyVfs {
public:
    static constexpr const char* kName = "wendlar-test-faulty";

    struct Plan {
        // The Nth write (xWrite) or sync (xSync) fails, counted from 1 (0:
        // none); `count` of them in a row, with `code`.
        std::uint64_t fail_write = 0;
        std::uint64_t fail_sync = 0;
        std::uint64_t count = 1;
        int code = SQLITE_IOERR;
        // From the Nth write or sync (counted together) on, nothing is
        // written, truncated, deleted or synced any more: each fails.
        std::uint64_t power_off_at = 0;
    };

    // The one instance, registered (not as the default) on first use.
    static FaultyVfs& get() {
        static FaultyVfs vfs;
        return vfs;
    }

    // A new plan; the counters start again.
    void set(Plan plan) {
        std::lock_guard g(m_);
        plan_ = plan;
        writes_ = syncs_ = operations_ = 0;
        powered_off_ = false;
    }
    std::uint64_t operations() {
        std::lock_guard g(m_);
        return operations_;
    }
    bool powered_off() {
        std::lock_guard g(m_);
        return powered_off_;
    }

    // The power comes back: what every file received since its last sync is
    // dropped (or, with `scramble`, overwritten with garbage); the plan is
    // cleared.
    void restore_power(bool scramble) {
        std::lock_guard g(m_);
        std::mt19937 noise(0x5eed);
        for (auto& [path, changes] : unsynced_) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) continue;  // deleted since
            if (scramble) {
                off_t size = ::lseek(fd, 0, SEEK_END);
                for (const Change& c : changes) {
                    if (!c.is_write || c.offset >= static_cast<std::uint64_t>(size)) continue;
                    std::vector<std::uint8_t> junk(std::min<std::uint64_t>(c.length, size - c.offset));
                    for (auto& b : junk) b = static_cast<std::uint8_t>(noise());
                    put(fd, junk.data(), junk.size(), c.offset);
                }
            } else {
                for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
                    put(fd, it->old.data(), it->old.size(), it->offset);
                    if (::ftruncate(fd, static_cast<off_t>(it->old_size)) != 0) throw std::runtime_error("ftruncate");
                }
            }
            ::close(fd);
        }
        unsynced_.clear();
        plan_ = Plan{};
        powered_off_ = false;
    }

    // Forgets what files received (their tests are over).
    void forget() {
        std::lock_guard g(m_);
        unsynced_.clear();
    }

private:
    struct Change {
        std::uint64_t offset = 0;
        std::vector<std::uint8_t> old;  // what [offset, offset + old.size()) held
        std::uint64_t old_size = 0;
        std::uint64_t length = 0;  // written
        bool is_write = false;
    };
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
        std::string* path;  // null: a file without a name
    };

    FaultyVfs() {
        real_ = sqlite3_vfs_find(nullptr);
        if (real_ == nullptr) throw std::runtime_error("no default VFS");
        vfs_ = *real_;
        vfs_.zName = kName;
        vfs_.pAppData = this;
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.xOpen = &x_open;
        vfs_.xDelete = &x_delete;
        vfs_.pNext = nullptr;
        methods_.iVersion = 3;
        methods_.xClose = &x_close;
        methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
            return real(f)->pMethods->xRead(real(f), b, n, o);
        };
        methods_.xWrite = &x_write;
        methods_.xTruncate = &x_truncate;
        methods_.xSync = &x_sync;
        methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) { return real(f)->pMethods->xFileSize(real(f), s); };
        methods_.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
        methods_.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
        methods_.xCheckReservedLock = [](sqlite3_file* f, int* r) {
            return real(f)->pMethods->xCheckReservedLock(real(f), r);
        };
        methods_.xFileControl = [](sqlite3_file* f, int op, void* a) {
            return real(f)->pMethods->xFileControl(real(f), op, a);
        };
        methods_.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
        methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
            return real(f)->pMethods->xDeviceCharacteristics(real(f));
        };
        methods_.xShmMap = [](sqlite3_file* f, int r, int s, int e, void volatile** p) {
            return real(f)->pMethods->xShmMap(real(f), r, s, e, p);
        };
        methods_.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
            return real(f)->pMethods->xShmLock(real(f), o, n, fl);
        };
        methods_.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
        methods_.xShmUnmap = [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); };
        methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
            return real(f)->pMethods->xFetch(real(f), o, n, p);
        };
        methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
            return real(f)->pMethods->xUnfetch(real(f), o, p);
        };
        if (sqlite3_vfs_register(&vfs_, 0) != SQLITE_OK) throw std::runtime_error("cannot register the VFS");
    }

    static FaultyVfs& of(sqlite3_vfs* v) { return *static_cast<FaultyVfs*>(v->pAppData); }
    static File& file(sqlite3_file* f) { return *reinterpret_cast<File*>(f); }
    static sqlite3_file* real(sqlite3_file* f) { return file(f).real; }

    static void put(int fd, const std::uint8_t* bytes, std::size_t n, std::uint64_t at) {
        for (std::size_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(fd, bytes + done, n - done, static_cast<off_t>(at + done));
            if (w <= 0) throw std::runtime_error("pwrite");
            done += static_cast<std::size_t>(w);
        }
    }

    // Counts a write or sync; the failure it is to meet, or SQLITE_OK.
    int count(bool is_sync, int power_off_code) {
        ++operations_;
        const std::uint64_t n = is_sync ? ++syncs_ : ++writes_;
        if (plan_.power_off_at != 0 && operations_ >= plan_.power_off_at) powered_off_ = true;
        if (powered_off_) return power_off_code;
        const std::uint64_t at = is_sync ? plan_.fail_sync : plan_.fail_write;
        if (at != 0 && n >= at && n < at + plan_.count) return plan_.code;
        return SQLITE_OK;
    }

    // Keeps what [offset, offset + length) of `f` holds before a change.
    void keep_old(sqlite3_file* f, std::uint64_t offset, std::uint64_t length, bool is_write) {
        if (file(f).path == nullptr) return;
        Change c;
        c.offset = offset;
        c.length = length;
        c.is_write = is_write;
        sqlite3_int64 size = 0;
        if (real(f)->pMethods->xFileSize(real(f), &size) != SQLITE_OK) size = 0;
        c.old_size = static_cast<std::uint64_t>(size);
        if (offset < c.old_size) {
            c.old.resize(std::min(length, c.old_size - offset));
            // A short read fills with zeros, which is what was there.
            (void)real(f)->pMethods->xRead(real(f), c.old.data(), static_cast<int>(c.old.size()),
                                           static_cast<sqlite3_int64>(offset));
        }
        unsynced_[*file(f).path].push_back(std::move(c));
    }

    static int x_open(sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
        FaultyVfs& self = of(v);
        File& me = file(f);
        me.real = reinterpret_cast<sqlite3_file*>(&me + 1);
        me.path = nullptr;
        me.base.pMethods = nullptr;
        const int rc = self.real_->xOpen(self.real_, name, me.real, flags, out_flags);
        if (rc != SQLITE_OK) return rc;
        if (name != nullptr) me.path = new std::string(name);
        me.base.pMethods = &self.methods_;
        return SQLITE_OK;
    }

    static int x_delete(sqlite3_vfs* v, const char* name, int sync_dir) {
        FaultyVfs& self = of(v);
        {
            std::lock_guard g(self.m_);
            if (self.powered_off_) return SQLITE_IOERR_DELETE;
            self.unsynced_.erase(name);
        }
        return self.real_->xDelete(self.real_, name, sync_dir);
    }

    static int x_close(sqlite3_file* f) {
        File& me = file(f);
        const int rc = me.real->pMethods->xClose(me.real);
        delete me.path;
        me.path = nullptr;
        return rc;
    }

    static int x_write(sqlite3_file* f, const void* bytes, int n, sqlite3_int64 offset) {
        FaultyVfs& self = get();
        std::lock_guard g(self.m_);
        if (const int rc = self.count(false, SQLITE_IOERR_WRITE); rc != SQLITE_OK) return rc;
        self.keep_old(f, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(n), true);
        return real(f)->pMethods->xWrite(real(f), bytes, n, offset);
    }

    static int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
        FaultyVfs& self = get();
        std::lock_guard g(self.m_);
        if (self.powered_off_) return SQLITE_IOERR_TRUNCATE;
        sqlite3_int64 now = 0;
        if (real(f)->pMethods->xFileSize(real(f), &now) == SQLITE_OK && now > size)
            self.keep_old(f, static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(now - size), false);
        return real(f)->pMethods->xTruncate(real(f), size);
    }

    static int x_sync(sqlite3_file* f, int flags) {
        FaultyVfs& self = get();
        std::lock_guard g(self.m_);
        if (const int rc = self.count(true, SQLITE_IOERR_FSYNC); rc != SQLITE_OK) return rc;
        const int rc = real(f)->pMethods->xSync(real(f), flags);
        if (rc == SQLITE_OK && file(f).path != nullptr) self.unsynced_.erase(*file(f).path);
        return rc;
    }

    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    sqlite3_io_methods methods_{};
    std::mutex m_;
    Plan plan_;
    std::uint64_t writes_ = 0, syncs_ = 0, operations_ = 0;
    bool powered_off_ = false;
    std::map<std::string, std::vector<Change>> unsynced_;
};

}  // namespace wendlar::test
