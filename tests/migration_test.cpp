// The one-time move of old data files, seen from outside: what the user is
// told, and the start refused when a move fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/process.hpp"

namespace wendlar::test {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// test starts the program that reads it.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// fails when the file is missing.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Any command word will do: the migration runs before the dispatch.
RunOptions start_in(const TempDir& dir) {
    RunOptions o;
    o.args = {"no-such-command"};
    o.env = isolated_env(dir);
    o.cwd = dir.path();
    return o;
}

TEST(StartMigration, MovesOldFilesOnceFromTheWorkingAndTheExecutableDirectories) {
    TempDir dir;
    fs::create_directory(dir / "bin");
    const std::string exe = dir / "bin/wendlar-client";
    // Running a copy makes the executable's directory, `bin`, differ from the working directory,
    // which gives the migration two sources with one file each.
    fs::copy_file(client_binary(), exe);
    write_text(dir / "wendlar-default-identity.bin", "identity");
    write_text(dir / "bin/wendlar-default-contacts.bin", "contacts");
    // The expected message holds the resolved working directory, so a temporary directory reached
    // through a symlink still matches; the data directory is compared as it was passed.
    const std::string cwd = fs::canonical(dir.path()).string();
    const std::string data = dir / "data";

    auto r = run_process(exe, start_in(dir));
    EXPECT_EQ(r.status, 2);
    // The order matters: working directory first, then the executable's, then the usage text for
    // the unknown command, whose remainder is left open.
    EXPECT_TRUE(r.err.starts_with("wendlar: moved 1 data file(s) from " + cwd + " to " + data +
                                  " (one-time migration)\n"
                                  "wendlar: moved 1 data file(s) from " +
                                  cwd + "/bin to " + data +
                                  " (one-time migration)\n"
                                  "usage"))
        << r.err;
    EXPECT_EQ(read_text(data + "/wendlar-default-identity.bin"), "identity");
    EXPECT_EQ(read_text(data + "/wendlar-default-contacts.bin"), "contacts");
    EXPECT_FALSE(fs::exists(dir / "wendlar-default-identity.bin"));
    EXPECT_FALSE(fs::exists(data + "/.migration.lock"));

    r = run_process(exe, start_in(dir));
    EXPECT_TRUE(r.err.starts_with("usage")) << "the second start is silent: " << r.err;
}

TEST(StartMigration, FailedMoveRefusesToStartWithStatus2) {
    TempDir dir;
    write_text(dir / "wendlar-default-identity.bin", "identity");
    // A directory occupies the name the move writes to, so opening it as a file fails with EISDIR
    // (21 on Linux), even for root, whom permission bits would not stop.
    fs::create_directories(dir / "data/wendlar-default-identity.bin.wendlar-mig-tmp");
    const std::string cwd = fs::canonical(dir.path()).string();
    const std::string data = dir / "data";

    auto r = run_client(start_in(dir));
    EXPECT_EQ(r.status, 2);
    // An unknown command also exits with 2, so the exact text, with no usage after it, is what
    // proves the refusal.
    EXPECT_EQ(r.err, "wendlar: FAILED to migrate data files from " + cwd + " to " + data +
                         ": Is a directory (os error 21)\n"
                         "Refusing to start with a half-moved profile (a fresh identity would silently \n"
                         "replace the old one). Fix the permissions/disk issue and relaunch, or set \n"
                         "WENDLAR_DATA_DIR=" +
                         cwd + " to keep using the old location.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_text(dir / "wendlar-default-identity.bin"), "identity");
    EXPECT_TRUE(fs::exists(data + "/.migration.lock")) << "left for the next start to clear";
}

}  // namespace
}  // namespace wendlar::test
