// Two real processes chatting over loopback TCP: texts both ways, a file,
// trust-on-first-use pinning across runs, a changed key and the gate on a
// verified contact, strict mode.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/live_process.hpp"
#include "support/process.hpp"

namespace wendlar::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kReady = "--- chat ready:";
constexpr std::string_view kDisconnected = "\n[peer disconnected]\n";
constexpr std::string_view kWaiting = "\n--- waiting for the next peer (Ctrl-C to stop) ---\n";

// Connects and hangs up at once, as a broken peer would.
void knock(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    ::close(fd);
}

RunOptions options_in(const TempDir& dir, std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = isolated_env(dir);
    o.cwd = dir.path();
    return o;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LiveChat, TextsBothWaysAFileAndPinsOnTheSecondRun) {
    TempDir ldir, cdir;
    const std::string addr = "127.0.0.1:" + std::to_string(free_port());
    LiveProcess listener = start_client(options_in(ldir, {"listen", addr}));
    ASSERT_TRUE(listener.wait_out("listening on " + addr +
                                  " (direct TCP — fast, NOT anonymous); always-on, waiting for peers...\n"))
        << listener.err();

    // A peer that hangs up at once costs the listener nothing. (Whether the
    // hello is refused or the read finds the end depends on timing.)
    knock(std::stoi(addr.substr(10)));
    ASSERT_TRUE(listener.wait_err("handshake error: "));
    ASSERT_TRUE(listener.wait_out(kWaiting));

    LiveProcess first = start_client(options_in(cdir, {"connect", addr, "hello"}));
    ASSERT_TRUE(first.wait_out(kReady)) << first.out() << first.err();
    ASSERT_TRUE(listener.wait_out("peer> hello\n")) << listener.out();
    const std::string connector_fp = line_after(first.out(), "your identity: ");
    const std::string listener_fp = line_after(listener.out(), "your identity: ");
    EXPECT_EQ(line_after(first.out(), "safety check (compare with your peer out-of-band): "),
              line_after(listener.out(), "safety check (compare with your peer out-of-band): "));
    EXPECT_EQ(line_after(first.out(), "verified peer identity: "), listener_fp);
    EXPECT_EQ(line_after(listener.out(), "verified peer identity: "), connector_fp);
    EXPECT_THAT(first.out(), HasSubstr("connected to " + addr + "\n"));
    EXPECT_THAT(first.out(), HasSubstr("📌 new contact '" + addr + "' pinned (trust-on-first-use, NOT yet verified)\n"));
    EXPECT_THAT(listener.out(), HasSubstr("📌 new contact '" + connector_fp + "' pinned"));
    EXPECT_THAT(listener.out(), HasSubstr("peer connected from 127.0.0.1:"));
    // The one-shot message comes before the ready line.
    EXPECT_LT(first.out().find("you> hello\n"), first.out().find(kReady));

    listener.send("hi back\n");
    ASSERT_TRUE(first.wait_out("peer> hi back\n"));

    std::string content(300000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
    { std::ofstream(cdir / "data.bin", std::ios::binary) << content; }
    first.send("/file " + (cdir / "data.bin") + "\n");
    ASSERT_TRUE(first.wait_out("you> [sent file 'data.bin' (300000 bytes)]\n"));
    ASSERT_TRUE(listener.wait_out("✓ received file 'data.bin' (300000 bytes) -> recv-data.bin\n"));
    EXPECT_EQ(slurp(ldir / "recv-data.bin"), content);

    first.close_stdin();
    EXPECT_EQ(first.wait_exit(), 0) << first.err();
    ASSERT_TRUE(listener.wait_out(std::string(kDisconnected) + std::string(kWaiting)));

    // The second run knows the peer on both sides and replays the history.
    LiveProcess second = start_client(options_in(cdir, {"connect", addr}));
    ASSERT_TRUE(second.wait_out(kReady));
    ASSERT_TRUE(listener.wait_out(kReady, 2));
    EXPECT_THAT(second.out(), HasSubstr("✓ known contact '" + addr + "' — identity matches the pin (not yet verified)\n"));
    EXPECT_THAT(second.out(), HasSubstr("--- 2 earlier message(s) with this contact ---\n"
                                        "  [history] you> hello\n"
                                        "  [history] peer> hi back\n"
                                        "--- end of history ---\n"));
    EXPECT_THAT(listener.out(), HasSubstr("✓ known contact '" + connector_fp + "'"));
    EXPECT_THAT(listener.out(), HasSubstr("--- 2 earlier message(s) with this contact ---\n"
                                          "  [history] peer> hello\n"
                                          "  [history] you> hi back\n"));
    second.close_stdin();
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_TRUE(listener.wait_out(kWaiting, 3));
    EXPECT_EQ(listener.wait_exit(std::chrono::milliseconds(0)), -1) << "the listener keeps running";
}

// What the peer sent, and the name of a file the user sends, can hold
// control characters: the terminal gets them escaped, live and in `history`.
TEST(LiveChat, PeerTextsAndFileNamesReachTheTerminalEscaped) {
    TempDir ldir, cdir;
    const std::string addr = "127.0.0.1:" + std::to_string(free_port());
    LiveProcess listener = start_client(options_in(ldir, {"listen", addr}));
    ASSERT_TRUE(listener.wait_out("waiting for peers...\n")) << listener.err();
    const std::string evil_name = "a\x1b[2Jb\xc2\x9b.txt";  // ESC and the C1 control CSI
    { std::ofstream(cdir / evil_name) << "x"; }
    LiveProcess connector = start_client(options_in(cdir, {"connect", addr, "red\x1b[31m\x07text"}));
    ASSERT_TRUE(connector.wait_out(kReady)) << connector.out() << connector.err();
    ASSERT_TRUE(listener.wait_out("peer> red\\x1b[31m\\x07text\n")) << listener.out();
    connector.send("/file " + (cdir / evil_name) + "\n");
    EXPECT_TRUE(connector.wait_out("you> [sent file 'a\\x1b[2Jb\\u009b.txt' (1 bytes)]\n")) << connector.out();
    connector.close_stdin();
    EXPECT_EQ(connector.wait_exit(), 0) << connector.err();
    ASSERT_TRUE(listener.wait_out(kWaiting));

    const std::string connector_fp = line_after(connector.out(), "your identity: ");
    auto history = run_client(options_in(ldir, {"history", connector_fp}));
    EXPECT_EQ(history.status, 0) << history.err;
    EXPECT_THAT(history.out, HasSubstr("] peer> red\\x1b[31m\\x07text\n"));
    EXPECT_EQ(history.out.find('\x1b'), std::string::npos) << history.out;
    EXPECT_EQ(connector.out().find("\x1b[2J"), std::string::npos) << connector.out();
}

TEST(LiveChat, AChangedKeyWarnsAndGatesAVerifiedContact) {
    TempDir ldir, cdir;
    const std::string addr = "127.0.0.1:" + std::to_string(free_port());
    auto chat_once = [&](LiveProcess& listener, const std::string& message, int nth) {
        LiveProcess c = start_client(options_in(cdir, {"connect", addr, message}));
        EXPECT_TRUE(c.wait_out(kReady)) << c.out() << c.err();
        c.send("typed\n");
        c.close_stdin();
        EXPECT_EQ(c.wait_exit(), 0) << c.err();
        EXPECT_TRUE(listener.wait_out(kDisconnected, nth));
        return c.out();
    };
    {
        LiveProcess listener = start_client(options_in(ldir, {"listen", addr}));
        ASSERT_TRUE(listener.wait_out("waiting for peers...\n"));
        chat_once(listener, "first", 1);
    }
    // The listener comes back with a new identity.
    std::filesystem::remove(ldir / "data/wendlar-default-identity.bin");
    LiveProcess listener = start_client(options_in(ldir, {"listen", addr}));
    ASSERT_TRUE(listener.wait_out("waiting for peers...\n"));

    const std::string changed = chat_once(listener, "second", 1);
    EXPECT_THAT(changed, HasSubstr("⚠️  WARNING: identity for '" + addr + "' has CHANGED since you pinned it!\n"));
    EXPECT_THAT(changed, HasSubstr("     This is a key reset — or a man-in-the-middle. Verify out-of-band before "
                                   "trusting.\n"));
    EXPECT_THAT(changed, HasSubstr("you> second\n"));
    EXPECT_TRUE(listener.wait_out("peer> second\n"));

    auto verified = run_client(options_in(cdir, {"verify", addr}));
    EXPECT_EQ(verified.out, "✓ contact '" + addr + "' marked as verified.\n");

    const std::string gated = chat_once(listener, "third", 2);
    EXPECT_THAT(gated, HasSubstr("     You had VERIFIED this contact — this change is HIGH RISK. Sending is gated "
                                 "until you re-verify or explicitly accept the new identity.\n"));
    EXPECT_THAT(gated, Not(HasSubstr("you> third")));
    EXPECT_THAT(listener.out(), Not(HasSubstr("peer> third")));
    // "typed" arrived from the ungated session only (the replay lines aside).
    const std::string& out = listener.out();
    EXPECT_NE(out.find("\npeer> typed\n"), std::string::npos);
    EXPECT_EQ(out.find("\npeer> typed\n"), out.rfind("\npeer> typed\n")) << out;
}

// The lowest descriptor number the process does not use.
int lowest_free_fd(pid_t pid) {
    std::set<int> used;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        used.insert(std::stoi(e.path().filename().string()));
    int fd = 0;
    while (used.count(fd) != 0) ++fd;
    return fd;
}

TEST(LiveChat, AListenerOutlivesAFailedAccept) {
    TempDir dir;
    const std::string addr = "127.0.0.1:" + std::to_string(free_port());
    int limit = 0;
    {
        LiveProcess probe = start_client(options_in(dir, {"listen", addr}));
        ASSERT_TRUE(probe.wait_out("waiting for peers...\n"));
        limit = lowest_free_fd(probe.pid());
    }
    // With no descriptor left for it, every accept fails; the listener says
    // so, pauses and tries again instead of ending.
    RunOptions o = options_in(dir, {"-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" listen " + addr,
                                    client_binary()});
    LiveProcess listener("/bin/sh", o);
    ASSERT_TRUE(listener.wait_out("waiting for peers...\n")) << listener.err();
    knock(std::stoi(addr.substr(10)));
    EXPECT_TRUE(listener.wait_err("accept error: Too many open files (os error 24)\n", 2)) << listener.err();
    EXPECT_EQ(listener.wait_exit(std::chrono::milliseconds(0)), -1) << "the listener keeps running";
}

TEST(LiveChat, StrictModeRefusesBothDirectCommands) {
    TempDir dir;
    const std::string closed = "127.0.0.1:" + std::to_string(free_port());
    for (const char* value : {"1", "yes", "false", "00", " 0"}) {
        for (const char* word : {"listen", "connect"}) {
            RunOptions o = options_in(dir, {word, closed});
            o.env["WENDLAR_STRICT"] = value;
            auto r = run_client(o);
            EXPECT_EQ(r.status, 3) << word << " " << value;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, std::string("WENDLAR_STRICT is set: refusing the non-anonymous '") + word +
                                 "' transport (fail-closed).\n"
                                 "Use the anonymous Tor path instead: tor-listen / tor-connect.\n");
        }
    }
    for (const char* value : {"", "0"}) {
        RunOptions o = options_in(dir, {"connect", closed});
        o.env["WENDLAR_STRICT"] = value;
        auto r = run_client(o);
        EXPECT_EQ(r.status, 1) << value;
        EXPECT_THAT(r.out, HasSubstr("your identity: "));
        EXPECT_THAT(r.out, Not(HasSubstr("connected to")));
        EXPECT_EQ(r.err, "error: Connection refused (os error 111)\n");
    }
    // The missing operand is found first.
    RunOptions o = options_in(dir, {"listen"});
    o.env["WENDLAR_STRICT"] = "1";
    EXPECT_EQ(run_client(o).status, 2);
}

}  // namespace
}  // namespace wendlar::test
