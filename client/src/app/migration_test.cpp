/*
 * Runs the migration on real files in a scratch directory, with a source and a data directory side
 * by side, while clock, pauses and notices come from a fake. Each test lays out files, calls the
 * code with hooks bound to the fake, then compares both directories and the collected notices. The
 * fake clock moves only when the code under test pauses, so waits of up to a minute cost no real
 * time and the number of pauses can be predicted exactly.
 */
#include "app/migration.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "testsupport/scopes.hpp"
#include "wendlar/core/bytes.hpp"

namespace wendlar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScratchDir;

// The temporary stream closes at the end of its statement, so chmod acts on a finished file.
// Setting the mode takes the umask out of play: a file that others may write to would not be
// moved.
void write_text(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

std::string read_text(const std::string& path) {
    auto bytes = read_file(path);
    return bytes ? std::string(as_text(*bytes)) : "<missing>";
}

// A clock that only the pauses move, and the notices kept.
struct FakeWorld {
    // A whole second, so that file times of any precision match it exactly.
    std::chrono::system_clock::time_point now = std::chrono::floor<std::chrono::seconds>(
        std::chrono::system_clock::now());
    int pauses = 0;
    std::string notices;
    std::function<void(int)> on_pause;  // called with the number of pauses so far

    // The callbacks hold this object's address, so it must outlive the hooks. Assigning a new
    // FakeWorld to the same variable keeps the address and resets the state between cases.
    MigrationHooks hooks() {
        return {
            [this] { return now; },
            [this](std::chrono::nanoseconds d) {
                now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
                ++pauses;
                if (on_pause) on_pause(pauses);
            },
            [this](const std::string& text) { notices += text; },
        };
    }
};

class Migration : public ::testing::Test {
protected:
    Migration() {
        fs::create_directory(src());
        fs::create_directory(data());
    }
    std::string src() const { return root_ / "src"; }
    std::string data() const { return root_ / "data"; }
    std::string src(const std::string& name) const { return src() + "/" + name; }
    std::string data(const std::string& name) const { return data() + "/" + name; }

    ScratchDir root_;
    FakeWorld world_;
};

// Ten files are expected to move: seven from the top level and three from inside two Tor
// directories. The notice is compared as a whole, so entries left behind must not add a message.
TEST_F(Migration, CarriesDataFilesAndTorDirectoriesOnce) {
    // Carried.
    write_text(src("wendlar-default-identity.bin"), "identity", 0600);
    write_text(src("wendlar-user.conf"), "relay=x\n");
    write_text(src("wendlar-work-history.db"), "db");
    write_text(src("wendlar-work-history.db-wal"), "wal");
    write_text(src("wendlar-work-history.db-shm"), "shm");
    write_text(src("wendlar-old.LOCKED-README.txt"), "readme");
    write_text(src("wendlar-default-invites.bin"), "new invites");
    write_text(data("wendlar-default-invites.bin"), "");  // empty: replaced
    fs::create_directories(src("wendlar-tor-listen/keys"));
    write_text(src("wendlar-tor-listen/state"), "s");
    write_text(src("wendlar-tor-listen/keys/k"), "k");
    fs::create_directories(src("wendlar-tor-relay"));
    write_text(src("wendlar-tor-relay/cache"), "c");
    ::mkfifo(src("wendlar-tor-relay/pipe").c_str(), 0600);  // stays, and keeps its directory
    // Not carried.
    write_text(src("wendlar-default-contacts.bin"), "old contacts");
    write_text(data("wendlar-default-contacts.bin"), "current contacts");  // holds data: kept
    write_text(src("wendlar.conf"), "shared");
    write_text(src("wendlar-tor.log"), "log");
    write_text(src("notes.bin"), "x");
    write_text(src("wendlar-\xff.bin"), "not text");
    write_text(src("target"), "t");
    // The link has a name that would be carried and points to a regular file, so only a check that
    // does not follow links can tell it from a data file.
    fs::create_symlink("target", src("wendlar-link.bin"));
    fs::create_directory_symlink("wendlar-tor-listen", src("wendlar-tor-linked"));
    fs::create_directory(src("wendlar-dir.bin"));
    ::mkfifo(src("wendlar-pipe.bin").c_str(), 0600);  // must not block the start

    auto done = migrate_data_files(data(), {src()}, world_.hooks());
    ASSERT_TRUE(done) << done.error().error.message;
    EXPECT_EQ(world_.notices,
              "wendlar: moved 10 data file(s) from " + src() + " to " + data() + " (one-time migration)\n");

    for (const char* name :
         {"wendlar-default-identity.bin", "wendlar-user.conf", "wendlar-work-history.db", "wendlar-work-history.db-wal",
          "wendlar-work-history.db-shm", "wendlar-old.LOCKED-README.txt", "wendlar-default-invites.bin",
          "wendlar-tor-listen/state", "wendlar-tor-listen/keys/k", "wendlar-tor-relay/cache"}) {
        EXPECT_FALSE(fs::exists(src(name))) << name;
        EXPECT_TRUE(fs::is_regular_file(data(name))) << name;
    }
    EXPECT_EQ(read_text(data("wendlar-default-identity.bin")), "identity");
    EXPECT_EQ(fs::status(data("wendlar-default-identity.bin")).permissions(), fs::perms(0600));
    EXPECT_EQ(read_text(data("wendlar-default-invites.bin")), "new invites");
    EXPECT_FALSE(fs::exists(src("wendlar-tor-listen"))) << "emptied directories go";
    EXPECT_TRUE(fs::is_fifo(src("wendlar-tor-relay/pipe")));
    EXPECT_FALSE(fs::exists(data("wendlar-tor-relay/pipe")));

    EXPECT_EQ(read_text(src("wendlar-default-contacts.bin")), "old contacts");
    EXPECT_EQ(read_text(data("wendlar-default-contacts.bin")), "current contacts");
    for (const char* name : {"wendlar.conf", "wendlar-tor.log", "notes.bin", "wendlar-\xff.bin", "wendlar-link.bin",
                             "wendlar-tor-linked", "wendlar-dir.bin", "wendlar-pipe.bin"}) {
        // symlink_status looks at the link itself. Following it would mislead twice:
        // wendlar-tor-linked in src dangles now that its target has moved and would seem gone,
        // while a wendlar-link.bin moved by mistake would find no target in data and would seem
        // absent.
        EXPECT_TRUE(fs::exists(fs::symlink_status(src(name)))) << name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(data(name)))) << name;
    }
    EXPECT_FALSE(fs::exists(data(std::string(kMigrationLockName)))) << "the lock goes when done";
    for (const auto& e : fs::recursive_directory_iterator(data()))
        EXPECT_FALSE(e.path().string().ends_with(kMigrationTempSuffix)) << e.path();

    // The second start finds nothing to carry and says nothing.
    world_.notices.clear();
    ASSERT_TRUE(migrate_data_files(data(), {src()}, world_.hooks()));
    EXPECT_EQ(world_.notices, "");
    EXPECT_EQ(read_text(src("wendlar-default-contacts.bin")), "old contacts");
}

TEST_F(Migration, SkipsTheDataDirectoryAndWhatHoldsIt) {
    write_text(data("wendlar-default-identity.bin"), "id");
    // The data directory under another spelling is not a source.
    ASSERT_TRUE(migrate_data_files(data(), {data() + "/.", root_ / "src/../data"}, world_.hooks()));
    EXPECT_EQ(world_.notices, "");
    EXPECT_EQ(read_text(data("wendlar-default-identity.bin")), "id");

    // A data directory inside a Tor directory of the source is not moved into itself.
    const std::string nested = src("wendlar-tor-x/data");
    // With src as the source, wendlar-tor-x would be carried to a wendlar-tor-x inside the nested
    // data directory, that is, into its own subtree. The walk has to leave the entry alone, with
    // the identity file still at its path.
    fs::create_directories(nested);
    write_text(nested + "/wendlar-default-identity.bin", "nested");
    ASSERT_TRUE(migrate_data_files(nested, {src()}, world_.hooks()));
    EXPECT_EQ(world_.notices, "");
    EXPECT_EQ(read_text(nested + "/wendlar-default-identity.bin"), "nested");
}

// Each row gives a lock file's age and the 50 ms pauses expected before the lock is taken. At 10 s
// old, 400 pauses bring the age to exactly 30 s, which still counts as fresh, and pause 401 makes
// it 30.05 s and stale. A lock dated 100 s ahead is still 40 s ahead after a minute, so the limit
// of 60 s / 50 ms = 1200 pauses ends the wait instead.
TEST_F(Migration, LockWaitsForAFreshLockAndClearsAStaleOne) {
    const std::string lock = data(std::string(kMigrationLockName));
    struct Case {
        const char* what;
        std::optional<std::chrono::seconds> age;  // none: no lock file; negative: in the future
        int holder_leaves_after;                  // pauses; 0: the holder never removes it
        int expected_pauses;
    } cases[] = {
        {"no lock", std::nullopt, 0, 0},          {"31 s old", 31s, 0, 0},
        {"exactly 30 s old", 30s, 0, 1},          {"10 s old, holder gone", 10s, 0, 401},  // until older than 30 s
        {"10 s old, holder finishes", 10s, 5, 5}, {"from the future", -100s, 0, 1200},  // only the 60 s of pauses count
    };
    for (const auto& c : cases) {
        world_ = FakeWorld{};
        fs::remove(lock);
        if (c.age) {
            write_text(lock, "12345");
            // Subtracting a negative age puts the file time in the future: -100 s gives now plus
            // 100 s.
            const auto mtime = std::chrono::system_clock::to_time_t(world_.now) - c.age->count();
            const timespec times[2] = {{mtime, 0}, {mtime, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
        }
        if (c.holder_leaves_after > 0)
            world_.on_pause = [&](int n) {
                if (n == c.holder_leaves_after) fs::remove(lock);
            };
        auto taken = MigrationLock::take(data(), world_.hooks());
        EXPECT_TRUE(taken.held()) << c.what;
        EXPECT_EQ(world_.pauses, c.expected_pauses) << c.what;
        EXPECT_EQ(read_text(lock), std::to_string(::getpid())) << c.what;
        taken.release();
        EXPECT_FALSE(fs::exists(lock)) << c.what;
    }

    // A stale lock that cannot be removed (here a directory in its place)
    // is given up on instead of being met again for ever.
    world_ = FakeWorld{};
    // The inner directory makes the obstacle non-empty, so removing it as a file or as an empty
    // directory fails. It has to exist before the time is set, because adding an entry would renew
    // the modification time.
    fs::create_directories(lock + "/inside");
    const auto old = std::chrono::system_clock::to_time_t(world_.now) - 31;
    const timespec times[2] = {{old, 0}, {old, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
    auto taken = MigrationLock::take(data(), world_.hooks());
    EXPECT_FALSE(taken.held());
    EXPECT_EQ(world_.pauses, 0);
    taken.release();
    EXPECT_TRUE(fs::is_directory(lock + "/inside")) << "nothing it did not create is removed";
}

TEST_F(Migration, FailureStopsTheWalkAndKeepsTheLock) {
    write_text(src("wendlar-a.bin"), "a");
    // The temporary file's place is taken by a directory, so the copy fails.
    fs::create_directory(data("wendlar-a.bin.wendlar-mig-tmp"));
    const std::string missing = root_ / "gone";
    auto done = migrate_data_files(data(), {src(), missing}, world_.hooks());
    ASSERT_FALSE(done);
    // The missing directory comes second and would fail as well, so seeing src named here shows
    // that the walk stopped at the first error.
    EXPECT_EQ(done.error().source, src());
    EXPECT_EQ(done.error().error.message, "Is a directory (os error 21)");
    EXPECT_EQ(read_text(src("wendlar-a.bin")), "a") << "the source stays";
    EXPECT_TRUE(fs::exists(data(std::string(kMigrationLockName))));

    fs::remove(data("wendlar-a.bin.wendlar-mig-tmp"));
    // The failed run left its lock, still fresh by the fake clock; the next run would first pause
    // for it.
    fs::remove(data(std::string(kMigrationLockName)));
    done = migrate_data_files(data(), {src(), missing}, world_.hooks());
    ASSERT_FALSE(done) << "a source that cannot be listed";
    EXPECT_EQ(done.error().source, missing);
    EXPECT_EQ(done.error().error.message, "No such file or directory (os error 2)");
    // Both runs add to the same text, so a single line also shows that the failed first run
    // reported no move.
    EXPECT_EQ(world_.notices,
              "wendlar: moved 1 data file(s) from " + src() + " to " + data() + " (one-time migration)\n")
        << "what moved before the failure stays moved";

    // The byte 0xff is not valid UTF-8 and comes out as the replacement character, bytes ef bf bd,
    // in both places that name the source.
    EXPECT_EQ(migration_failure_text("/old\xff", "/new", Error("Permission denied (os error 13)")),
              "wendlar: FAILED to migrate data files from /old\xef\xbf\xbd to /new: Permission denied (os error 13)\n"
              "Refusing to start with a half-moved profile (a fresh identity would silently \n"
              "replace the old one). Fix the permissions/disk issue and relaunch, or set \n"
              "WENDLAR_DATA_DIR=/old\xef\xbf\xbd to keep using the old location.\n");
}

}  // namespace
}  // namespace wendlar
