/*
 * Exercises the debug log's append function, the filter directives and the parser for tor's own
 * lines. The append test works on a real file in a directory named after the process id, so that
 * test processes running side by side do not share it. The filter and parser tests work on
 * literals and compare the resulting levels, domains and messages.
 */
#include "tor/tor_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace wendlar {
namespace {

TEST(TorLogFile, AppendsOwnLinesOwnerOnly) {
    const auto dir = std::filesystem::temp_directory_path() / ("wendlar-torlog-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "wendlar-tor.log").string();
    // The temporary stream closes at the end of this statement, so the old text is on disk before
    // the mode is widened and the append has something to narrow.
    std::ofstream(path) << "old\n";
    ::chmod(path.c_str(), 0644);
    append_tor_log_line(path, "first");
    append_tor_log_line(path, "two\nlines");
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    EXPECT_EQ(text.str(), "old\n[wendlar] first\n[wendlar] two\nlines\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A directory in the file's place: nothing written, nothing thrown.
    append_tor_log_line(dir.string(), "x");
    std::filesystem::remove_all(dir);
}

TEST(TorLogFilter, DirectivesAndTheirTorOption) {
    // "off_by_one" is no level, so the fallback stays at info; "guard=nonsense" is skipped, which
    // leaves guard at that fallback and drops its debug lines.
    auto f = parse_tor_log_filter("info, circ=debug,REND=trace,bogus=debug,guard=nonsense,off_by_one");
    EXPECT_EQ(f.fallback, TorLogLevel::info);
    EXPECT_TRUE(f.keeps(TorLogLevel::debug, "circ"));
    EXPECT_TRUE(f.keeps(TorLogLevel::debug, "rend"));
    EXPECT_FALSE(f.keeps(TorLogLevel::debug, "guard"));
    EXPECT_FALSE(f.keeps(TorLogLevel::debug, "bogus"));
    EXPECT_TRUE(f.keeps(TorLogLevel::notice, "dir"));
    // Empty text falls back to warn, which ranks above notice; "off" ranks above err, so even
    // errors go.
    EXPECT_FALSE(parse_tor_log_filter("").keeps(TorLogLevel::notice, "general"));
    EXPECT_FALSE(parse_tor_log_filter("off").keeps(TorLogLevel::err, "general"));

    const auto file = tor_log_filter();
    EXPECT_TRUE(file.keeps(TorLogLevel::debug, "rend"));
    EXPECT_TRUE(file.keeps(TorLogLevel::debug, "guard"));
    EXPECT_FALSE(file.keeps(TorLogLevel::debug, "channel"));
    EXPECT_TRUE(file.keeps(TorLogLevel::info, "net"));
    EXPECT_FALSE(file.keeps(TorLogLevel::debug, "net"));
}

TEST(TorLogLine, LevelDomainAndMessage) {
    auto l = parse_tor_log_line("Dec 16 03:02:21.000 [notice] {CONTROL} Bootstrapped 100% (done): Done");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->level, TorLogLevel::notice);
    EXPECT_EQ(l->domain, "control");
    EXPECT_EQ(l->message, "Bootstrapped 100% (done): Done");
    auto early = parse_tor_log_line("Dec 16 03:02:19.014 [warn] Failed to parse/validate config: x");
    ASSERT_TRUE(early);
    EXPECT_EQ(early->domain, "general");
    EXPECT_EQ(early->level, TorLogLevel::warn);
    EXPECT_FALSE(parse_tor_log_line("Configuration was valid"));
}

}  // namespace
}  // namespace wendlar
