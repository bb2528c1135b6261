/*
 * Checks which argument lists count as forced and the exact shape of the usage text. Neither test
 * runs a command.
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>

namespace wendlar {
namespace {

TEST(Cli, ForceFlagIsAnyExactElement) {
    using V = std::vector<std::string>;
    // The near misses matter as much as the hits: a trailing space or capitals must not count, and
    // an empty list is valid input.
    struct Case {
        V args;
        bool force;
    } cases[] = {
        {{}, false},
        {{"wendlar-client", "offline-send", "r", "c", "hi"}, false},
        {{"wendlar-client", "offline-send", "--force-no-pcs", "r", "c", "hi"}, true},
        {{"wendlar-client", "offline-send", "r", "c", "--force-no-pcs"}, true},
        {{"--force-no-pcs"}, true},
        {{"wendlar-client", "offline-send", "r", "c", "--force-no-pcs "}, false},
        {{"wendlar-client", "offline-send", "r", "c", "--FORCE-NO-PCS"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_force_no_pcs_flag(c.args), c.force);
}

TEST(Cli, UsageTextHas24LinesAnd1957Bytes) {
    EXPECT_EQ(kUsageText.size(), 1957u);
    // 23 line feeds make 24 lines, because the last line ends without one.
    EXPECT_EQ(std::count(kUsageText.begin(), kUsageText.end(), '\n'), 23);
    EXPECT_NE(kUsageText.back(), '\n');
}

}  // namespace
}  // namespace wendlar
