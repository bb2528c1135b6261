// The `relay` command reads its settings without preparing a profile; the
// configuration file beside the executable comes first.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/process.hpp"

namespace wendlar::test {
namespace {

namespace fs = std::filesystem;

const std::string kHexKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kKeyWarning = "relay key must be 64 hex chars (32 bytes); ignoring.\n";

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A relay that cannot start: an address that does not parse.
RunOptions relay_in(const TempDir& dir) {
    RunOptions o;
    o.args = {"relay", "not-an-address"};
    o.env = isolated_env(dir);
    o.env["WENDLAR_RELAY_DATA"] = dir / "relay-store.bin";
    o.env["WENDLAR_RELAY_KEY"] = std::nullopt;
    o.env["WENDLAR_RELAY_POW"] = std::nullopt;
    o.cwd = dir.path();
    return o;
}

TEST(RelayCommand, PreparesNoProfileAndReadsTheFilesOnlyWhenItMust) {
    TempDir dir;
    auto o = relay_in(dir);
    o.env["WENDLAR_RELAY_KEY"] = kHexKey;
    o.env["WENDLAR_RELAY_POW"] = "8";
    auto r = run_client(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_FALSE(fs::exists(dir / "data")) << "both settings came from the environment";

    // Left to the files, the lookups resolve the data directory; still no
    // migration lock, keyring marker or device key appears in it.
    write_text(dir / "wendlar.conf", "key=abc\n");
    r = run_client(relay_in(dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(kKeyWarning + "error: ")) << r.err;
    ASSERT_TRUE(fs::is_directory(dir / "data"));
    EXPECT_TRUE(fs::is_empty(dir / "data"));
}

TEST(RelayCommand, FileBesideTheExecutableWinsOverTheWorkingDirectory) {
    TempDir dir;
    fs::create_directory(dir / "bin");
    const std::string exe = dir / "bin/wendlar-client";
    fs::copy_file(client_binary(), exe);
    write_text(dir / "wendlar.conf", "key=" + kHexKey + "\n");

    write_text(dir / "bin/wendlar.conf", "# beside the program\nkey=short\n");
    auto r = run_process(exe, relay_in(dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(kKeyWarning)) << r.err;

    write_text(dir / "bin/wendlar.conf", "relay=x.onion\n");
    r = run_process(exe, relay_in(dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: ")) << "the working directory's key is used: " << r.err;
}

}  // namespace
}  // namespace wendlar::test
