// What the local commands print from the history.
#include <gtest/gtest.h>

#include <chrono>

#include "app/commands.hpp"
#include "histdb/disappear.hpp"
#include "histdb/history.hpp"
#include "oskeystore/storage_key.hpp"

namespace wendlar {
namespace {

// One message is stamped 3000 ms after the epoch, the other with the present time. A timer of 3600
// seconds puts the cut-off an hour ago, so only the second is listed and the header counts 1.
TEST(LocalCommands, HistoryLeavesOutWhatItsTimerExpired) {
    (void)storage_key();
    // Milliseconds, the unit in which cmd_history compares a row's time with the cut-off.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    record_message("history timer", false, 3000, "long gone");
    record_message("history timer", true, now, "still here");
    ASSERT_TRUE(write_disappear_secs("history timer", 3600));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(cmd_history("history timer"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("conversation with 'history timer' (1 message(s)):\n"), std::string::npos) << out;
    EXPECT_NE(out.find("you> still here"), std::string::npos) << out;
    EXPECT_EQ(out.find("long gone"), std::string::npos) << out;
}

}  // namespace
}  // namespace wendlar
