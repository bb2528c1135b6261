// Two real processes chatting over loopback TCP: texts both ways, a file,
// trust-on-first-use pinning across runs, a changed key and the gate on a
// verified contact, strict mode.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "../client/src/testsupport/loopback.hpp"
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
    const int fd = connect_loopback(static_cast<std::uint16_t>(port));
    if (fd < 0) std::abort();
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
    RunOptions listening = options_in(ldir, {"listen", addr});
    listening.env["WENDLAR_MAX_RECEIVED_FILE_MB"] = "1";
    LiveProcess listener = start_client(listening);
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
    EXPECT_EQ(line_after(first.out(), "peer identity: "), listener_fp);
    EXPECT_EQ(line_after(listener.out(), "peer identity: "), connector_fp);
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
    EXPECT_EQ(std::filesystem::status(ldir / "recv-data.bin").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Over the listener's limit of 1 MB: refused, and both sides say so.
    { std::ofstream(cdir / "big.bin", std::ios::binary) << std::string(1'000'001, 'x'); }
    first.send("/file " + (cdir / "big.bin") + "\n");
    EXPECT_TRUE(
        listener.wait_out("[refused the incoming file 'big.bin' (1000001 bytes): it is larger than the "
                          "limit of 1000000 bytes]\n"));
    EXPECT_TRUE(
        first.wait_out("[the peer did not take the file 'big.bin': it is larger than the limit of 1000000 "
                       "bytes]\n"))
        << first.out();
    EXPECT_FALSE(std::filesystem::exists(ldir / "recv-big.bin"));

    first.close_stdin();
    EXPECT_EQ(first.wait_exit(), 0) << first.err();
    ASSERT_TRUE(listener.wait_out(std::string(kDisconnected) + std::string(kWaiting)));

    // The second run knows the peer on both sides and replays the history.
    LiveProcess second = start_client(options_in(cdir, {"connect", addr}));
    ASSERT_TRUE(second.wait_out(kReady));
    ASSERT_TRUE(listener.wait_out(kReady, 2));
    EXPECT_THAT(second.out(),
                HasSubstr("✓ known contact '" + addr + "' — identity matches the pin (not yet verified)\n"));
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

// Connections that never finish their handshake do not hold the listener:
// an honest peer is in its chat at once beside them, a second one is told
// that the user is busy, and a line typed with nobody there is answered.
TEST(LiveChat, IdleSocketsDoNotHoldAListenerAndTypedLinesAreAnswered) {
    TempDir ldir, cdir;
    const int port = free_port();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    LiveProcess listener = start_client(options_in(ldir, {"listen", addr}));
    ASSERT_TRUE(listener.wait_out("waiting for peers...\n")) << listener.err();
    listener.send("anyone?\n");
    EXPECT_TRUE(listener.wait_out("[not sent: no peer connected]\n", 1, std::chrono::seconds(2))) << listener.out();

    std::vector<int> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(connect_loopback(static_cast<std::uint16_t>(port)));
        ASSERT_GE(idle.back(), 0);
    }
    LiveProcess honest = start_client(options_in(cdir, {"connect", addr, "hello"}));
    EXPECT_TRUE(honest.wait_out(kReady, 1, std::chrono::seconds(3))) << honest.out() << honest.err();
    EXPECT_TRUE(listener.wait_out("peer> hello\n", 1, std::chrono::seconds(3))) << listener.out();

    TempDir other;
    LiveProcess turned = start_client(options_in(other, {"connect", addr, "me too"}));
    EXPECT_TRUE(turned.wait_out("[the peer is in another chat and took nothing from this one")) << turned.out();
    EXPECT_EQ(turned.wait_exit(), 0) << turned.err();
    EXPECT_TRUE(listener.wait_out("connected while you are in another chat; it was told you are busy]\n"));
    EXPECT_THAT(listener.out(), Not(HasSubstr("me too")));
    for (int fd : idle) ::close(fd);
}

// A key that is not the pinned one gets nothing, the first line included,
// and what it says is shown as the changed key's and never filed as the
// contact's, until the user accepts it; a copy of the key the contact moved
// away from is such a key too.
TEST(LiveChat, AChangedKeyGetsNothingAndIsNotFiledUntilAccepted) {
    TempDir ldir, cdir;
    const std::string addr = "127.0.0.1:" + std::to_string(free_port());
    const std::string id_file = ldir / "data/wendlar-default-identity.bin";
    auto listen = [&] {
        auto l = std::make_unique<LiveProcess>(client_binary(), options_in(ldir, {"listen", addr}));
        EXPECT_TRUE(l->wait_out("waiting for peers...\n")) << l->err();
        return l;
    };
    auto connect = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"connect", addr});
        auto c = std::make_unique<LiveProcess>(client_binary(), options_in(cdir, args));
        EXPECT_TRUE(c->wait_out(kReady)) << c->out() << c->err();
        return c;
    };
    // The connector's history is complete once it has ended.
    auto hang_up = [](LiveProcess& c) {
        c.close_stdin();
        EXPECT_EQ(c.wait_exit(), 0) << c.err();
    };
    constexpr std::string_view kHeld = "sending is held until you accept the new key: type /verify";
    std::string old_key;
    {
        auto listener = listen();
        auto c = connect({"first"});
        ASSERT_TRUE(listener->wait_out("peer> first\n"));
        hang_up(*c);
        old_key = slurp(id_file);
    }
    // The listener comes back with a new identity.
    std::filesystem::remove(id_file);
    {
        auto listener = listen();
        auto c = connect({"second"});
        EXPECT_THAT(c->out(),
                    HasSubstr("⚠️  WARNING: identity for '" + addr + "' has CHANGED since you pinned it!\n"));
        EXPECT_THAT(c->out(), HasSubstr("[your message was not sent: " + std::string(kHeld)));
        EXPECT_THAT(c->out(), Not(HasSubstr("you> second")));
        c->send("typed\n");
        EXPECT_TRUE(c->wait_out("[not sent: " + std::string(kHeld)));
        // A line typed before the listener's chat is ready would be answered "no peer connected".
        ASSERT_TRUE(listener->wait_out(kReady)) << listener->out();
        listener->send("from the new key\n");
        EXPECT_TRUE(c->wait_out("]> from the new key\n")) << c->out();
        EXPECT_THAT(c->out(), HasSubstr("peer [changed key "));
        c->send("/accept\ntyped after\n");
        EXPECT_TRUE(listener->wait_out("peer> typed after\n")) << c->out();
        EXPECT_THAT(listener->out(), Not(HasSubstr("peer> second")));
        EXPECT_THAT(listener->out(), Not(HasSubstr("peer> typed\n")));
        hang_up(*c);
    }
    EXPECT_EQ(run_client(options_in(cdir, {"verify", addr})).status, 0);
    // A copy of the key it moved away from speaks at the same address.
    { std::ofstream(id_file, std::ios::binary | std::ios::trunc) << old_key; }
    {
        auto listener = listen();
        auto c = connect({"third"});
        EXPECT_THAT(c->out(), HasSubstr("     You had VERIFIED this contact — this change is HIGH RISK. Sending is "
                                        "gated until you re-verify or explicitly accept the new identity.\n"));
        ASSERT_TRUE(listener->wait_out(kReady)) << listener->out();
        listener->send("the old key\n");
        EXPECT_TRUE(c->wait_out("]> the old key\n")) << c->out();
        EXPECT_THAT(listener->out(), Not(HasSubstr("peer> third")));
        hang_up(*c);
    }
    auto history = run_client(options_in(cdir, {"history", addr}));
    EXPECT_THAT(history.out, HasSubstr("you> first\n"));
    EXPECT_THAT(history.out, HasSubstr("you> typed after\n"));
    for (const char* text : {"second", "you> typed\n", "from the new key", "third", "the old key"})
        EXPECT_THAT(history.out, Not(HasSubstr(text)));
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
    RunOptions o = options_in(
        dir, {"-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" listen " + addr, client_binary()});
    LiveProcess listener("/bin/sh", o);
    ASSERT_TRUE(listener.wait_out("waiting for peers...\n")) << listener.err();
    knock(std::stoi(addr.substr(10)));
    EXPECT_TRUE(listener.wait_err("accept error: Too many open files (os error 24)\n", 2)) << listener.err();
    EXPECT_EQ(listener.wait_exit(std::chrono::milliseconds(0)), -1) << "the listener keeps running";
}

TEST(LiveChat, AnAddressErrorShowsTheAddressAndTheForm) {
    TempDir dir;
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"connect", "localhost"}, "'localhost': it needs a port"},
        {{"listen", "127.0.0.1:99999"}, "'127.0.0.1:99999': the port must be a number from 0 to 65535"},
    };
    for (const auto& [args, what] : cases) {
        auto r = run_client(options_in(dir, args));
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err,
                  "error: invalid socket address " + what + " (host:port, such as 127.0.0.1:9000 or [::1]:9000)\n");
    }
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
