// The environment the tests give the program: nothing of the person running
// them, one profile inside the test's directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/process.hpp"

namespace wendlar::test {
namespace {

// A developer's own settings, set in the shell the tests start from, reach
// no program under test; only the profile the test builds does.
TEST(TestEnvironment, NoneOfTheCallersSettingsReachTheProgram) {
    const std::pair<const char*, const char*> callers[] = {
        {"WENDLAR_RELAY", "203.0.113.9:4000"},
        {"WENDLAR_PROFILE", "mine"},
        {"WENDLAR_TOR_BRIDGE", "obfs4 192.0.2.1:443 cert=x iat-mode=0"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/dbus/system_bus_socket"},
        {"XDG_DATA_HOME", "/home/someone/.local/share"},
    };
    for (const auto& [name, value] : callers) ::setenv(name, value, 1);
    TempDir dir;
    RunOptions o;
    o.env = isolated_env(dir);
    o.env["WENDLAR_RELAY_POW"] = "0";
    const RunResult r = run_process("/usr/bin/env", o);
    for (const auto& [name, value] : callers) ::unsetenv(name);

    ASSERT_EQ(r.status, 0) << r.err;
    std::string seen;
    for (std::size_t at = 0; at < r.out.size();) {
        const std::size_t end = r.out.find('\n', at);
        const std::string line = r.out.substr(at, end - at);
        if (line.starts_with("WENDLAR_") || line.starts_with("DBUS_") || line.starts_with("HOME=") ||
            line.starts_with("XDG_DATA_HOME="))
            seen += line + "\n";
        at = end == std::string::npos ? r.out.size() : end + 1;
    }
    // The profile's own variables and the one the test added: nothing else
    // of either family, and no XDG_DATA_HOME.
    const std::string want[] = {
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent\n",
        "HOME=" + dir.path() + "\n",
        "WENDLAR_DATA_DIR=" + dir / "data" + "\n",
        "WENDLAR_RELAY_POW=0\n",
    };
    for (const auto& line : want) EXPECT_NE(seen.find(line), std::string::npos) << line << "in:\n" << seen;
    std::size_t lines = 0;
    for (char c : seen) lines += c == '\n';
    EXPECT_EQ(lines, std::size(want)) << seen;
}

}  // namespace
}  // namespace wendlar::test
