// Bootstrap failures that need no network: the tor child is started (or not)
// and refused, stopped by the deadline, or never reached.
#include "tor/client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "testsupport/loopback.hpp"
#include "testsupport/scopes.hpp"

namespace wendlar {
namespace {

// Runs the whole bootstrap to its end, so the tests can stay plain functions. Capturing by
// reference is fine because the coroutine has finished before the arguments go out of scope.
Result<TorClient> bootstrap(const char* role, std::optional<std::string> bridge, std::chrono::milliseconds timeout) {
    return run_to_completion<TorClient>([&]() -> Task<Result<TorClient>> {
        co_return co_await bootstrapped_client(role, bridge, BootstrapOptions{timeout});
    });
}

// Points the variable at the new file and leaves it set, so the test that calls this has to unset
// it. The temporary stream closes at the end of its statement, so the text is on disk before tor's
// options are put together.
std::string write_extra_config(const std::string& name, const std::string& text) {
    const std::string path = data_file_path(name);
    std::ofstream(path) << text;
    ::setenv("WENDLAR_TOR_EXTRA_CONFIG", path.c_str(), 1);
    return path;
}

TEST(TorBootstrap, ErrorTexts) {
    // The size counts bytes, not characters: the dash in the text takes three in UTF-8.
    EXPECT_EQ(bootstrap_timeout_error().message.size(), 220u);
    EXPECT_EQ(bridge_line_error(Error("why")).message, "invalid Tor bridge line (why)");
    EXPECT_EQ(pt_protocol_error("x-y", Error("why")).message, "bad PT protocol name 'x-y' (why)");

    // Held outside the block so that the result can be checked after the environment is restored.
    std::optional<Result<TorClient>> tried;
    std::string out;
    {
        // No helper anywhere it is looked for (none beside the test either).
        test::EnvScope nowhere({{"WENDLAR_PT_PATH", std::nullopt}, {"PATH", "/nonexistent"}});
        testing::internal::CaptureStdout();
        tried.emplace(bootstrap("connect", "obfs4 127.0.0.1:1 cert=x iat-mode=0", std::chrono::seconds(5)));
        out = testing::internal::GetCapturedStdout();
    }
    auto& missing = *tried;
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(),
              "this bridge needs the 'obfs4' helper (lyrebird), which wasn't found next to the app — reinstall the "
              "full download");
    // The routing line is printed after the helper is found, so it must be absent here.
    EXPECT_EQ(out.find("routing through"), std::string::npos);

    // The blanks around the line and the word "Bridge" are accepted; the host name is what fails.
    // Parsing comes before the helper search, so this case needs no helper.
    auto bad_line = bootstrap("connect", "  Bridge obfs4 example.com:443  ", std::chrono::seconds(5));
    ASSERT_FALSE(bad_line);
    EXPECT_TRUE(bad_line.error().message.starts_with("invalid Tor bridge line ('example.com:443' is not"))
        << bad_line.error().message;

    ::setenv("WENDLAR_PT_PATH", "/bin/sh", 1);
    // /bin/sh merely stands in as a path that exists, which gets the search past the
    // missing-helper error. It is not started, because the name check fails first.
    auto bad_name = bootstrap("connect", "snow-flake 127.0.0.1:1", std::chrono::seconds(5));
    ASSERT_FALSE(bad_name);
    EXPECT_TRUE(bad_name.error().message.starts_with("bad PT protocol name 'snow-flake' ("))
        << bad_name.error().message;
    ::unsetenv("WENDLAR_PT_PATH");
}

// The option is unknown to tor, so the failure comes from the configure stage: tor's own reason
// follows "building Tor config".
TEST(TorBootstrap, RefusedConfigurationNamesTorsReason) {
    write_extra_config("extra.torrc", "NoSuchOption 1\n");
    auto r = bootstrap("connect", std::nullopt, std::chrono::seconds(20));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "building Tor config: Unknown option 'NoSuchOption'.");
    ::unsetenv("WENDLAR_TOR_EXTRA_CONFIG");
}

TEST(TorBootstrap, RefusalWhileStartingGivesTorsReason) {
    // A port that is taken: tor accepts the configuration, then fails to
    // open the listener when its network comes on.
    const test::LoopbackListener taken(0, 1);
    // The listener picked a free port and holds it until the test ends, so tor's attempt to bind
    // the same port has to fail.
    write_extra_config("taken.torrc", "SocksPort 127.0.0.1:" + std::to_string(taken.port()) + "\n");
    auto r = bootstrap("relay", std::nullopt, std::chrono::seconds(20));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "bootstrapping Tor (network reachable?)");
    // Wrapping puts the general text in message and moves tor's reason into causes, so the two are
    // checked apart.
    ASSERT_EQ(r.error().causes.size(), 1u);
    EXPECT_EQ(r.error().causes[0], "Unable to set option: Failed to bind one of the listener ports.");
    ::unsetenv("WENDLAR_TOR_EXTRA_CONFIG");
}

TEST(TorBootstrap, DeadlineGivesTheTimeoutTextAndLeavesNoTor) {
    // Authorities that do not exist: tor starts but never bootstraps.
    write_extra_config("nowhere.torrc",
                       "TestingTorNetwork 1\n"
                       "DirAuthority a orport=1 v3ident=0000000000000000000000000000000000000000 127.0.0.1:1 "
                       "0000 0000 0000 0000 0000 0000 0000 0000 0000 0000\n");
    // Timed with the monotonic clock, so a change of the system time cannot upset the limit below.
    const auto start = std::chrono::steady_clock::now();
    auto r = bootstrap("listen", std::nullopt, std::chrono::milliseconds(1500));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, bootstrap_timeout_error().message);
    // The timeout text replaces the instance's error instead of wrapping it, so no cause is left.
    EXPECT_TRUE(r.error().causes.empty());
    // The deadline is 1.5 seconds; the rest of the 6 leaves room for starting and stopping the
    // child on a slow machine.
    EXPECT_LT(took, std::chrono::seconds(6));

    // The role's directories are the owner's alone.
    const std::string role_dir = data_file_path("wendlar-tor-listen");
    for (const std::string& dir : {role_dir, role_dir + "/state", role_dir + "/cache"}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        // The mask drops the file type bits, so that the permission bits alone are compared with
        // 0700.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    // The same role can start again at once: nothing of the first try holds it.
    auto again = bootstrap("listen", std::nullopt, std::chrono::milliseconds(300));
    ASSERT_FALSE(again);
    // Getting the timeout text again shows that the second start was not turned away as busy or
    // refused at configuration.
    EXPECT_EQ(again.error().message, bootstrap_timeout_error().message);
    ::unsetenv("WENDLAR_TOR_EXTRA_CONFIG");
}

}  // namespace
}  // namespace wendlar
