/*
 * Exercises the path rules, the text helpers, whole-file writes and the lock file against the real
 * file system. The path tests change environment variables through EnvScope and compare exact
 * strings. The write tests share a fixture that gives each of them a fresh directory, and several
 * count its entries to show that no temporary file stayed behind. Two tests add concurrency:
 * threads that overwrite one file, and forked processes with threads that increment one counter.
 */
#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/env.hpp"
#include "testsupport/scopes.hpp"

namespace wendlar {
namespace {

using test::EnvScope;

// Each row gives the three variables and the path they must lead to. Blank or invalid text falls
// through to the next variable, and a value that is used keeps its spaces.
TEST(DataDir, ResolutionOrder) {
    using O = std::optional<std::string>;
    struct Case {
        // An absent value stands for an unset variable, which is a different input from the empty
        // string.
        O data, xdg, home;
        std::string expected;
    } cases[] = {
        {"/d", "/x", "/h", "/d"},
        {"   ", "/x", "/h", "/x/wendlar"},
        {" /d", "/x", "/h", " /d"},
        {std::nullopt, "/x", "/h", "/x/wendlar"},
        {"", "\t", "/h", "/h/.local/share/wendlar"},
        {"\xe3\x80\x80", std::nullopt, "/h", "/h/.local/share/wendlar"},  // U+3000 is blank
        {std::nullopt, std::nullopt, std::nullopt, "."},
        {"\xff", std::nullopt, "/h", "/h/.local/share/wendlar"},  // not text: unset
    };
    for (const auto& c : cases) {
        EnvScope env{{"WENDLAR_DATA_DIR", c.data}, {"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}};
        // Asks choose_data_dir because resolve_data_dir caches its first answer and could not
        // follow the changing rows.
        EXPECT_EQ(choose_data_dir(), c.expected);
    }
}

TEST(DataDir, FileNames) {
    // The space, the slash and the two-byte character give one "_" each, so seven bytes become
    // six.
    EXPECT_EQ(file_name_form("x y/\xc3\xb6"), "x_y__");
    // The "_" of the input is not a kept character; it is replaced by itself.
    EXPECT_EQ(file_name_form("Ab9-_."), "Ab9___");
    EXPECT_EQ(file_name_form("Ab9-_.\xc3\xb6", "-."), "Ab9-_._");
    // Four bytes of one character give a single "_".
    EXPECT_EQ(file_name_form("\xf0\x9f\x98\x80z"), "_z");
    // The directory stays the same for the rest of the process, so the scopes below change only
    // the profile part of the names.
    const std::string dir = resolve_data_dir();
    {
        EnvScope env{{"WENDLAR_PROFILE", std::nullopt}};
        EXPECT_EQ(profile_file_path("identity"), dir + "/wendlar-default-identity.bin");
        // The ".bin" is added whatever the name ends in.
        EXPECT_EQ(profile_file_path("KEYRING-LOCKED-README.txt"),
                  dir + "/wendlar-default-KEYRING-LOCKED-README.txt.bin");
        EXPECT_EQ(legacy_history_path("x y/\xc3\xb6"), dir + "/wendlar-default-history-x_y__.bin");
    }
    {
        // An empty profile is set, so "default" does not apply and two dashes meet in the name.
        EnvScope env{{"WENDLAR_PROFILE", ""}};
        EXPECT_EQ(profile_file_path("identity"), dir + "/wendlar--identity.bin");
    }
}

TEST(TextHelpers, Utf8AndTrim) {
    EXPECT_TRUE(is_valid_utf8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
    // In order: an overlong "/", the surrogate U+D800, U+110000 just past the last code point, a
    // sequence cut short, and a continuation byte on its own.
    for (std::string bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    // With true both ends are trimmed, here of U+00A0 and U+2003 as well as ASCII space; with
    // false the start is kept and only the end is trimmed.
    EXPECT_EQ(trim("\xc2\xa0 a b\xe2\x80\x83\n", true), "a b");
    EXPECT_EQ(trim("\xc2\xa0 a ", false), "\xc2\xa0 a");
}

// The process id in the name keeps test processes that run at the same time apart. Tests of one
// process reuse the name, which works because TearDown removes the directory after each.
class AtomicWrite : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("wendlar-aw-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(AtomicWrite, ReplacesWholeAndLeavesNoTemporaryFiles) {
    const std::string path = (dir_ / "f.bin").string();
    ASSERT_TRUE(write_atomic(path, to_bytes("old")));
    ASSERT_TRUE(write_atomic(path, to_bytes("new content")));
    EXPECT_EQ(read_file(path).value(), to_bytes("new content"));
    // One entry means both writes left only the file itself.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);

    const std::string secret = (dir_ / "k.bin").string();
    ASSERT_TRUE(write_atomic(secret, to_bytes("k"), 0600));
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A failing write leaves the old file as it was.
    auto r = write_atomic((dir_ / "missing-dir" / "f").string(), to_bytes("x"));
    ASSERT_FALSE(r);
    // Error 2 is ENOENT: the temporary file belongs in the missing directory, so the write already
    // fails at its creation.
    EXPECT_NE(r.error().message.find("(os error 2)"), std::string::npos) << r.error().message;
    EXPECT_EQ(read_file(path).value(), to_bytes("new content"));
    EXPECT_FALSE(read_file((dir_ / "nothing").string()));
}

// Each writer fills the file with its own letter, so a mix of two writers, or a partly written
// file, shows up as a wrong size or a second byte value.
TEST_F(AtomicWrite, ConcurrentWritersNeverMix) {
    const std::string path = (dir_ / "shared.bin").string();
    constexpr int kWriters = 8;
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            auto got = read_file(path);
            // Until the first writer is done there is no file, so a failed read is not counted as
            // bad.
            if (!got || got->empty()) continue;
            // Every complete content is 64 KiB of one byte value.
            if (got->size() != 65536 || std::count(got->begin(), got->end(), (*got)[0]) != 65536) ++bad;
        }
    });
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            Bytes content(65536, static_cast<std::uint8_t>('a' + w));
            for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(write_atomic(path, content));
        });
    }
    for (auto& t : threads) t.join();
    // Set only after the writers are joined, so the reader can watch through all their rounds.
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

// Each way of putting a file in place: what ends at the path, the step a
// failure names, and that no temporary file stays behind either way.
TEST_F(AtomicWrite, EveryPlacementLeavesTheFileWholeOrUntouched) {
    const std::string path = (dir_ / "f.bin").string();
    const std::string fixed_temp = (dir_ / "f.bin.part").string();
    const auto bytes_of = [](std::string_view text) {
        // The lambda holds a view, not a copy, so the text must outlive it; the string literals in
        // the table do.
        return [text](int fd) { return write_all(fd, as_bytes(text)); };
    };
    enum class Temp { Random, Fixed, FixedLeftOver, FixedTakenByDir };
    struct Case {
        const char* name;
        const char* before;  // at `path`, when not null
        Temp temp;
        bool keep_existing;
        std::function<Result<void>(int)> write;
        // Absent where the write must succeed; `error` is then not looked at.
        std::optional<FileStep> failed_at;
        std::string error;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"replaces", "old", Temp::Random, false, bytes_of("new"), std::nullopt, "", "new"},
        {"a failing write", "old", Temp::Random, false, [](int) -> Result<void> { return fail("no more bytes"); },
         FileStep::Write, "no more bytes", "old"},
        {"keeps what is there", "old", Temp::Random, true, bytes_of("new"), FileStep::PutInPlace,
         "File exists (os error 17)", "old"},
        {"links a new one", nullptr, Temp::Random, true, bytes_of("new"), std::nullopt, "", "new"},
        {"a named temporary file", "old", Temp::Fixed, false, bytes_of("new"), std::nullopt, "", "new"},
        {"reuses a leftover temporary file", "old", Temp::FixedLeftOver, false, bytes_of("new"), std::nullopt, "",
         "new"},
        {"a directory at the temporary name", "old", Temp::FixedTakenByDir, false, bytes_of("new"), FileStep::Create,
         "Is a directory (os error 21)", "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from an empty directory keeps one case's files out of the next one's entry
        // count.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        if (c.before != nullptr) {
            ASSERT_TRUE(write_atomic(path, as_bytes(std::string_view(c.before))));
        }
        if (c.temp == Temp::FixedLeftOver) {
            // Longer than "new" on purpose: without truncation the result would be "newonger
            // leftover".
            ASSERT_TRUE(write_atomic(fixed_temp, as_bytes(std::string_view("a longer leftover"))));
        }
        // Opening a directory for writing fails with EISDIR. It is not removed afterwards, which
        // is why this case ends with two entries.
        if (c.temp == Temp::FixedTakenByDir) std::filesystem::create_directory(fixed_temp);
        FilePlacement placement;
        if (c.temp != Temp::Random) placement.temp_path = fixed_temp;
        placement.keep_existing = c.keep_existing;

        auto written = write_file_whole(path, c.write, placement);
        if (c.failed_at) {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().step, *c.failed_at);
            EXPECT_EQ(written.error().error.message, c.error);
        } else {
            EXPECT_TRUE(written) << written.error().error.message;
        }
        EXPECT_EQ(std::string(as_text(read_file(path).value())), c.after);
        // Only the file itself, and a directory that was in the way.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}),
                  c.temp == Temp::FixedTakenByDir ? 2 : 1);
    }
}

// The mode asked for is the file's mode, whatever the umask.
TEST_F(AtomicWrite, TheModeIsSetExactly) {
    const std::string path = (dir_ / "k.bin").string();
    // This mask would cut 0600 down to 0400, so the check below passes only if the mode is set
    // again after the open. The mask belongs to the whole process and is put back before the first
    // assertion can return.
    const mode_t old_mask = ::umask(0377);
    auto written = write_atomic(path, as_bytes("k"), 0600);
    ::umask(old_mask);
    ASSERT_TRUE(written);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Read, increment, write back under the lock: with the lock no increment of
// another process or thread is lost.
TEST_F(AtomicWrite, FileLockKeepsEveryLoadChangeSaveWhole) {
    const std::string path = (dir_ / "counter.bin").string();
    ASSERT_TRUE(write_atomic(path, Bytes{'0'}));
    auto bump = [&] {
        // Held until the return, so it covers the read and the write. The lock has a file of its
        // own because each write puts a new file at `path`, and a lock on the old one would guard
        // nothing for later openers.
        auto lock = lock_file_for(path);
        if (!lock) return false;
        auto got = read_file(path);
        if (!got) return false;
        const int n = std::stoi(std::string(got->begin(), got->end()));
        // Gives others a chance to run between read and write, where an increment would be lost
        // without the lock.
        std::this_thread::yield();
        const std::string next = std::to_string(n + 1);
        return write_atomic(path, Bytes(next.begin(), next.end())).has_value();
    };
    constexpr int kChildren = 4, kThreads = 2, kRounds = 25;
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        // The children are forked before this test starts its threads, since fork copies only the
        // calling thread.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            // bump() stands first so that it runs in every round, even after a failure. The child
            // then leaves through _exit and does not return into the test runner.
            for (int i = 0; i < kRounds; ++i) ok = bump() && ok;
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i)
                if (!bump()) ++failures;
        });
    for (auto& t : threads) t.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(failures.load(), 0);
    auto got = read_file(path);
    ASSERT_TRUE(got);
    // (4 + 2) * 25 = 150 increments from a start of 0; a smaller number means a lost update.
    EXPECT_EQ(std::string(got->begin(), got->end()), std::to_string((kChildren + kThreads) * kRounds));

    // try_acquire sees a held lock and takes a free one.
    auto held = lock_file_for(path);
    ASSERT_TRUE(held);
    auto busy = FileLock::try_acquire(lock_path_for(path));
    // A lock held elsewhere is no error: the result succeeds and the optional inside it is empty.
    ASSERT_TRUE(busy);
    EXPECT_FALSE(busy->has_value());
    // Assigning an empty lock releases the held one, so the next attempt gets it.
    held = FileLock();
    auto free_now = FileLock::try_acquire(lock_path_for(path));
    ASSERT_TRUE(free_now && free_now->has_value());
}

}  // namespace
}  // namespace wendlar
