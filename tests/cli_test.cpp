// The program entry seen from outside: usage, statuses, word matching.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.hpp"

namespace wendlar::test {
namespace {

// Compared byte for byte, so spacing counts. Adjacent literals join, so the dir-publish and
// offline-send entries, each split over two source lines here, are still one printed line. The
// newline after the last line is added separately.
std::string expected_usage() {
    // The usage text is the 24 lines the program prints; its size is fixed.
    return std::string(
               "usage (set WENDLAR_PROFILE to pick an identity):\n"
               "  wendlar-client listen  <bind-addr>            (direct TCP, fast)\n"
               "  wendlar-client connect <peer-addr> [message]   (direct TCP, fast)\n"
               "  wendlar-client tor-listen                      (anonymous, via Tor)\n"
               "  wendlar-client tor-connect <xxxx.onion> [message]\n"
               "  wendlar-client whoami                          (show your identity)\n"
               "  wendlar-client contacts                        (list pinned contacts)\n"
               "  wendlar-client history <contact>               (show a stored conversation)\n"
               "  wendlar-client verify  <contact>               (mark a contact verified)\n"
               "  wendlar-client remove  <contact>               (forget a contact + its history)\n"
               "  wendlar-client relay <bind-addr>               (run an oblivious store-and-forward relay)\n"
               "  wendlar-client send <relay> <passphrase> <msg> (deposit a message for an offline peer)\n"
               "  wendlar-client recv <relay> <passphrase>       (pull waiting messages)\n"
               "  wendlar-client dir-publish <relay> <onion> [ip:port]  (publish your address to contacts; the onion "
               "may be \"\")\n"
               "  wendlar-client dir-lookup <relay> <contact>    (resolve a contact's address by identity)\n"
               "  wendlar-client dial <relay> <contact>          (resolve by identity AND connect)\n"
               "  wendlar-client invite-create                   (create a single-use invite to share)\n"
               "  wendlar-client invite-request <relay> <invite> <name>  (use an invite; add the creator)\n"
               "  wendlar-client invite-accept <relay>           (accept pending friend requests)\n"
               "  wendlar-client rotate <relay>                  (rotate your identity; notify contacts)\n"
               "  wendlar-client rotate-check <relay>            (apply contacts' identity rotations)\n"
               "  wendlar-client offline-send [--force-no-pcs] <relay> <contact> <msg>  (store-and-forward to an "
               "offline contact)\n"
               "  wendlar-client offline-poll <relay>            (deliver waiting messages; replenish prekeys)\n"
               "  wendlar-client gui [bind-addr]                  (browser chat UI; default 127.0.0.1:8090)") +
           "\n";
}

// The child works inside dir, so its profile appears under dir / "data". Runs that share a dir
// also share whatever state earlier ones left there.
RunResult run_in(const TempDir& dir, std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = isolated_env(dir);
    o.cwd = dir.path();
    return run_client(o);
}

// An unknown word gives status 2 with the usage on stderr and nothing on stdout, so a script
// reading stdout never takes the usage for a result.
TEST(Cli, UsageTextIsExactAndComesAfterTheDataDirectory) {
    // Guards the expected text itself: 1957 bytes plus the final newline. A slip made while
    // editing it shows up here, before any child is run.
    ASSERT_EQ(expected_usage().size(), 1957u + 1);
    TempDir dir;
    auto r = run_in(dir, {"no-such-command"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, expected_usage());
    EXPECT_EQ(r.out, "");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "data").c_str(), &st), 0) << "the data directory is created before the usage";
    // The mask drops the file type bits from st_mode and leaves the permissions: full access for
    // the owner, none for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Cli, WordsMatchExactlyAndOperandCountsAreChecked) {
    TempDir dir;
    // The first three miss "whoami" by case, by a trailing space and by being a mere prefix. Each
    // of the others is a real command exactly one operand short: "send" takes relay, passphrase
    // and message, and gets two of them.
    const std::vector<std::vector<std::string>> usage_cases = {
        {"Whoami"},
        {"whoami "},
        {"who"},
        {"history"},
        {"verify"},
        {"send", "r", "p"},
        {"recv", "r"},
        {"dir-publish", "r"},
        {"dial", "r"},
        {"offline-send", "r", "c"},
        {"invite-request", "r", "i"},
        {"connect"},
        {"listen"},
        {"tor-connect"},
        {"remove"},
    };
    for (const auto& args : usage_cases) {
        auto r = run_in(dir, args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.err, expected_usage()) << args[0];
    }
}

// Help that was asked for goes to stdout with status 0, the reverse of a usage error, which puts
// the same text on stderr with status 2.
TEST(Cli, HelpPrintsTheUsageAndSucceeds) {
    TempDir dir;
    for (const char* word : {"--help", "-h"}) {
        auto r = run_in(dir, {word});
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_EQ(r.out, expected_usage()) << word;
        EXPECT_EQ(r.err, "") << word;
    }
}

// A flag stands anywhere among the operands.
TEST(Cli, TheOfflineFlagIsNoOperand) {
    // Without the flag, three operands remain, so the first run passes the count and fails later,
    // with status 1, because a new profile has no contact "nobody". The second run has three words
    // after the command, but one is the flag. Counting it as an operand would let the run past the
    // usage check.
    TempDir dir;
    auto r = run_in(dir, {"offline-send", "--force-no-pcs", "127.0.0.1:1", "nobody", "hi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: unknown contact 'nobody'\n");
    EXPECT_EQ(run_in(dir, {"offline-send", "--force-no-pcs", "r", "c"}).status, 2) << "two operands are too few";
}

// Unlike the unknown command above, which leaves a data directory behind, this usage error must
// come before the directory is created.
TEST(Cli, RelayWithoutOperandCreatesNoDataDirectory) {
    TempDir dir;
    auto r = run_in(dir, {"relay"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, expected_usage());
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

// The bytes 0xff and 0xfe never occur in UTF-8. The command word itself is valid, so the status
// can only come from the extra argument. Just the presence of a message is checked, not its
// wording.
TEST(Cli, InvalidUtf8ArgumentEndsWithStatus101) {
    TempDir dir;
    auto r = run_in(dir, {"whoami", std::string("\xff\xfe", 2)});
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.err, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "data")) << "nothing happens before the arguments are read";
}

}  // namespace
}  // namespace wendlar::test
