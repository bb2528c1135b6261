/*
 * Exercises timer files, cutoff arithmetic, purging and the removal of contacts on real files and
 * databases. The fixture gives each test a new profile, which keeps its timer files, contact book
 * and media apart from those of other tests, and then returns to the default one. Expiry is
 * checked to the millisecond with a fixed clock, and once against the wall clock with a second of
 * margin on either side. Failures are provoked from outside, by a directory in a file's place, a
 * trigger that aborts deletes and a limit on file size, and each of these is undone before the
 * test goes on to the next subject.
 */
#include "histdb/disappear.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "app/commands.hpp"
#include "base/files.hpp"
#include "base/print.hpp"
#include "histdb/history.hpp"
#include "histdb/media_files.hpp"
#include "oskeystore/storage_key.hpp"
#include "store/contact_store.hpp"
#include "testsupport/history_db.hpp"
#include "testsupport/profile_env.hpp"
#include "testsupport/scopes.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Each test works in a profile of its own inside the test data directory.
class DisappearTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)storage_key();  // the process's key, from the default profile
        // Counts on through the process, giving "disappear0", "disappear1" and so on, so no two
        // tests of one run share a profile.
        static std::atomic<int> n{0};
        profile_ = "disappear" + std::to_string(n++);
        test::use_profile(profile_);
    }
    void TearDown() override { test::use_default_profile(); }

    // A failed ASSERT leaves only this helper; the calling test is marked as failed but carries
    // on.
    static void write_text(const std::string& path, std::string_view text) {
        ASSERT_TRUE(write_atomic(path, as_bytes(text)));
    }
    // Absent when the file cannot be read, so comparing the result with a text also fails for a
    // missing file.
    static std::optional<std::string> text_of(const std::string& path) {
        auto r = read_file(path);
        if (!r) return std::nullopt;
        return std::string(as_text(*r));
    }
    static void pin(const std::string& name) {
        // emplace returns false for a name already in the book and leaves that entry as it was.
        ASSERT_TRUE(update_contacts([&](ContactBook& b) { return b.emplace(name, Contact{}).second; }));
    }

    std::string profile_;
    test::ScratchDir scratch_;
};

TEST_F(DisappearTest, TimerFileTextsAndWrites) {
    // The space, the slash and the two-byte "ö" each become one underscore: replacement goes by
    // character, not by byte.
    EXPECT_EQ(fs::path(disappear_file_path("x y/ö")).filename(), "wendlar-" + profile_ + "-disappear-x_y__.bin");
    EXPECT_EQ(read_disappear_secs("t"), 0u) << "no file, no timer";

    // White space around the number and one plus sign are accepted; a unit, a minus sign or a
    // space between digits is not. 18446744073709551615 is the largest value that fits 64 bits,
    // and the next one up no longer counts as a timer.
    struct Case {
        std::string text;
        std::uint64_t secs;
    } cases[] = {
        {" 3600\n", 3600},
        {"+60", 60},
        {"\xc2\xa0"
         "42\xe2\x80\x83",
         42},  // Unicode white space is trimmed
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 0},
        {"-5", 0},
        {"1h", 0},
        {"+", 0},
        {"-", 0},
        {"", 0},
        {"6 0", 0},
        {"60\xff", 0},  // not UTF-8
    };
    for (const auto& c : cases) {
        write_text(disappear_file_path("t"), c.text);
        EXPECT_EQ(read_disappear_secs("t"), c.secs) << '"' << c.text << '"';
    }

    // A timer that is there but unusable counts as off, and says so.
    for (const bool as_directory : {false, true}) {
        // These names are new because the warning comes once per file and process, and the file of
        // "t" used its own up in the cases above. A directory in the file's place exists but
        // cannot be read as a file, so the error is not the silent "no such file".
        const std::string name = as_directory ? "unreadable" : "unparsable";
        if (as_directory)
            fs::create_directory(disappear_file_path(name));
        else
            write_text(disappear_file_path(name), "1h");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(read_disappear_secs(name), 0u);
        const std::string err = ::testing::internal::GetCapturedStderr();
        // rfind with position 0 tests for a prefix: the warning must be the first thing printed.
        EXPECT_EQ(err.rfind("warning: the disappearing-message timer file " + disappear_file_path(name), 0), 0u) << err;
        EXPECT_NE(err.find(as_directory ? "cannot be read" : "does not hold a number of seconds"), std::string::npos)
            << err;
        fs::remove_all(disappear_file_path(name));
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read_disappear_secs("never-set"), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no timer is no warning";

    ASSERT_TRUE(write_disappear_secs("t", 604800));
    // The file holds the digits alone, without a line end.
    EXPECT_EQ(text_of(disappear_file_path("t")), "604800");
    ASSERT_TRUE(write_disappear_secs("t", 0));
    EXPECT_FALSE(fs::exists(disappear_file_path("t")));
    EXPECT_TRUE(write_disappear_secs("t", 0)) << "no file to remove is no error";
}

TEST(PurgeCutoff, SaturatesInsteadOfWrapping) {
    constexpr std::uint64_t now = 1'700'000'000;
    // A timer equal to the clock gives 0 through the same branch as a longer one. In the row with
    // UINT64_MAX as the clock, the clock saturates first and the one second comes off after that,
    // hence UINT64_MAX - 1000.
    struct Case {
        std::uint64_t now_secs, timer_secs, cutoff_ms;
    } cases[] = {
        {now, 3600, now * 1000 - 3'600'000},
        {now, now, 0},
        {now, now + 1, 0},
        // Longer than the age of the epoch: nothing expires. Multiplied
        // without saturation these would wrap to a cutoff close to now.
        {now, UINT64_MAX, 0},
        {now, 18'446'744'073'709'552, 0},  // x 1000 wraps to 384 ms
        {UINT64_MAX, 1, UINT64_MAX - 1000},
        {0, 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(purge_cutoff_ms(c.now_secs, c.timer_secs), c.cutoff_ms) << c.now_secs << " - " << c.timer_secs;
}

// Ids are taken from message texts, so dots and slashes must not reach the path: "../x y" becomes
// "___x_y" and stays in the data directory. An empty id still gives a file name.
TEST(MediaFiles, PathKeepsLettersDigitsAndDashes) {
    test::EnvScope profile({{"WENDLAR_PROFILE", "p"}});
    struct Case {
        const char* id;
        const char* file;
    } cases[] = {
        {"1718000000-7", "wendlar-p-media-1718000000-7.bin"},
        {"../x y", "wendlar-p-media-___x_y.bin"},
        {"ö/é", "wendlar-p-media-___.bin"},
        {"", "wendlar-p-media-.bin"},
    };
    for (const auto& c : cases) {
        const fs::path p = media_path(c.id);
        EXPECT_EQ(p.filename(), c.file) << c.id;
        EXPECT_EQ(p.parent_path(), fs::path(resolve_data_dir())) << c.id;
    }
}

TEST_F(DisappearTest, PurgeDeletesExpiredRowsAndTheMediaTheyName) {
    // A database of its own under a random key, used through the overload that takes the clock as
    // an argument; this makes the edge exact.
    auto db = test::open_history(scratch_ / "h.db", random_secret<32>());
    constexpr std::uint64_t now = 1'700'000'000;
    // 1'699'996'400'000. The comparison is strict, so a row stamped one millisecond earlier goes
    // and a row stamped exactly here stays.
    constexpr std::int64_t cutoff = static_cast<std::int64_t>(now) * 1000 - 3'600'000;
    struct Row {
        std::int64_t ts;
        std::string text;
        bool stays;
    } rows[] = {
        {cutoff - 1000, "\x02old-1\x02image/png", false},
        {cutoff - 1, "just expired", false},
        {cutoff - 5, "\x02no-second-mark", false},
        {cutoff,
         "\x02"
         "edge-2\x02image/png",
         true},
        {cutoff + 1000, "young", true},
    };
    for (const char* id : {"old-1", "edge-2", "no-second-mark"}) write_text(media_path(id), "sealed");
    for (const auto& r : rows) db->record("eve", false, r.ts, r.text);
    // Stamped 0, so a cutoff of even 1 would delete it. It shows that purging "eve" leaves other
    // conversations alone, and further down that an overlong timer gives a cutoff of 0.
    db->record("frank", true, 0,
               "\x02"
               "frank-1\x02image/png");  // another conversation
    write_text(media_path("frank-1"), "sealed");

    // The purge without a timer comes first, while all rows are there to be lost.
    purge_expired_messages(*db, "eve", now);
    EXPECT_EQ(db->load("eve").value().size(), std::size(rows)) << "no timer, nothing touched";

    ASSERT_TRUE(write_disappear_secs("eve", 3600));
    purge_expired_messages(*db, "eve", now);
    std::vector<HistoryRow> expected;
    // The rows that stay stand in the table in rising stamp order, and are expected back in that
    // order.
    for (const auto& r : rows)
        if (r.stays) expected.push_back({r.text, r.ts, false});
    EXPECT_EQ(db->load("eve").value(), expected);
    EXPECT_FALSE(fs::exists(media_path("old-1")));
    EXPECT_TRUE(fs::exists(media_path("edge-2")));
    EXPECT_TRUE(fs::exists(media_path("no-second-mark"))) << "a text without a second mark names no file";

    // Timers that reach back past the epoch expire nothing.
    for (std::uint64_t secs : {UINT64_MAX, std::uint64_t{18'446'744'073'709'552}}) {
        ASSERT_TRUE(write_disappear_secs("frank", secs));
        purge_expired_messages(*db, "frank", now);
        EXPECT_EQ(db->load("frank").value().size(), 1u) << secs;
        EXPECT_TRUE(fs::exists(media_path("frank-1"))) << secs;
    }
}

TEST_F(DisappearTest, PurgeOnTheWallClock) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The purge rounds the clock down to whole seconds, so its cutoff can lie up to 999 ms before
    // now_ms - 3'600'000; a row 1000 ms older than that is expired in any case. The second row has
    // a second in hand for the time the test itself takes.
    record_message("wall-clock", true, now_ms - 3'601'000, "expired");
    record_message("wall-clock", true, now_ms - 3'599'000, "kept");
    ASSERT_TRUE(write_disappear_secs("wall-clock", 3600));
    purge_expired_messages("wall-clock");
    EXPECT_EQ(load_history("wall-clock").value(), (std::vector<HistoryRow>{{"kept", now_ms - 3'599'000, true}}));
}

TEST_F(DisappearTest, NoTimerForANameThatSharesAnotherContactsTimerFile) {
    pin("a b");
    // "a_b" is not in the book; that "a b" has the same file-name form is enough for a refusal.
    auto refused = write_disappear_secs("a_b", 60);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message, HasSubstr("cannot set a disappearing-message timer for 'a_b'"));
    EXPECT_THAT(refused.error().message, HasSubstr("'a b'"));
    EXPECT_FALSE(fs::exists(disappear_file_path("a b")));

    ASSERT_TRUE(write_disappear_secs("a b", 60)) << "a contact's own timer file";
    pin("a_b");
    // With both names in the book each blocks the other. The 0 matters as much as the 120, as it
    // would remove the file they share.
    for (std::uint64_t secs : {std::uint64_t{120}, std::uint64_t{0}}) {
        EXPECT_FALSE(write_disappear_secs("a b", secs)) << secs;
        EXPECT_FALSE(write_disappear_secs("a_b", secs)) << secs;
    }
    EXPECT_EQ(text_of(disappear_file_path("a b")), "60") << "left as it was";
    EXPECT_TRUE(write_disappear_secs("a-c", 60)) << "another form";
}

struct Captured {
    std::string out, err;
};

// Runs `f` with both output streams captured. The error of a failed result is printed before the
// captures end, so that it lands in `err` with whatever `f` wrote itself.
template <class F>
Captured capture(F&& f) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // An error comes out as the dispatcher prints it.
    if (auto r = f(); !r) print_err("error: " + r.error().message + "\n");
    Captured c;
    c.out = ::testing::internal::GetCapturedStdout();
    c.err = ::testing::internal::GetCapturedStderr();
    return c;
}

TEST_F(DisappearTest, RemoveReportsFailuresAndKeepsTheContactForAnotherTry) {
    pin("rm-gina");
    record_message("rm-gina", false, 1, "\x02gina-1\x02image/png");
    record_message("rm-gina", true, 2, "hello");
    write_text(media_path("gina-1"), "sealed");

    // The history cannot be deleted: reported, and the contact stays.
    {
        // The braces release the history lock before cmd_remove takes it; held on, it would block
        // this same thread. The trigger is temporary and belongs to this connection, so it works
        // because the command uses the same open database.
        auto held = open_history_db().lock();
        ASSERT_EQ(sqlite3_exec(held.db(),
                               "CREATE TEMP TRIGGER hold_gina BEFORE DELETE ON messages "
                               "WHEN old.contact = 'rm-gina' BEGIN SELECT RAISE(ABORT, 'held'); END",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    auto held_rows = capture([] { return cmd_remove("rm-gina"); });
    EXPECT_EQ(held_rows.out, "");
    EXPECT_THAT(held_rows.err, HasSubstr("error: could not delete the message history of 'rm-gina'"));
    EXPECT_THAT(held_rows.err, HasSubstr("held"));
    EXPECT_EQ(load_history("rm-gina").value().size(), 2u);
    EXPECT_TRUE(load_contacts().contains("rm-gina"));
    {
        auto held = open_history_db().lock();
        ASSERT_EQ(sqlite3_exec(held.db(), "DROP TRIGGER temp.hold_gina", nullptr, nullptr, nullptr), SQLITE_OK);
    }

    // The same call succeeds once the trigger is gone, so the failed attempt left nothing behind
    // that blocks another.
    auto removed = capture([] { return cmd_remove("rm-gina"); });
    EXPECT_EQ(removed.out, "removed contact 'rm-gina' and its message history.\n");
    EXPECT_EQ(removed.err, "");
    EXPECT_TRUE(load_history("rm-gina").value().empty());
    EXPECT_FALSE(fs::exists(media_path("gina-1")));
    EXPECT_FALSE(load_contacts().contains("rm-gina"));

    // The book cannot be saved: files are limited to fewer bytes than a
    // sealed book has (the contact has no rows, so the database writes
    // nothing). Reported, never followed by the success line.
    pin("rm-hal");
    pin("rm-ivy");  // what stays of the book is too large for the limit
    const Bytes book_before = read_file(profile_file_path("contacts")).value();
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it leaves
    // the write to fail with an error that the command can report.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
    // again.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit covers the whole process, and the captured output goes to files too, so the error
    // text may be cut at 64 bytes. The 38 bytes looked for below fit within that.
    auto unsaved = capture([] { return cmd_remove("rm-hal"); });
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(unsaved.out, "");
    EXPECT_THAT(unsaved.err, HasSubstr("error: could not save the contact book"));
    EXPECT_EQ(read_file(profile_file_path("contacts")).value(), book_before);
    EXPECT_TRUE(load_contacts().contains("rm-hal"));
}

// Two records of one key are one person: a photo that both chats show stays
// until the last of them goes.
TEST_F(DisappearTest, RemovingOneOfTwoRecordsOfAKeyKeepsTheMediaTheOtherShows) {
    const std::string real = "rm-jo-" + profile_, twin = "rm-jo-twin-" + profile_;
    ASSERT_TRUE(update_contacts([&](ContactBook& b) {
        Contact c;
        c.key.fill(0x4a);
        b[real] = c;
        b[twin] = c;
        b["rm-other-" + profile_] = Contact{};  // another key: its media are not protected
        return true;
    }));
    const std::string shared = "jo-shared-" + profile_, own = "jo-own-" + profile_;
    record_message(real, false, 1, "\x02" + shared + "\x02image/png");
    record_message(twin, false, 1, "\x02" + shared + "\x02image/png");
    record_message(twin, false, 2, "\x02" + own + "\x02image/png");
    // Names `own` too, from a contact with another key. That the file goes with `twin` all the
    // same shows that only a record of the same key protects it.
    record_message("rm-other-" + profile_, false, 1, "\x02" + own + "\x02image/png");
    write_text(media_path(shared), "sealed");
    write_text(media_path(own), "sealed");

    EXPECT_EQ(capture([&] { return cmd_remove(twin); }).out,
              "removed contact '" + twin + "' and its message history.\n");
    EXPECT_TRUE(fs::exists(media_path(shared)));
    EXPECT_FALSE(fs::exists(media_path(own)));
    EXPECT_EQ(load_history(real).value().size(), 1u);

    (void)capture([&] { return cmd_remove(real); });
    // With the last record of the key gone, no one is left for whom the shared photo must stay.
    EXPECT_FALSE(fs::exists(media_path(shared)));
}

}  // namespace
}  // namespace wendlar
