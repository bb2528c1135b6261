// Offline messages from the command line: two profiles that met once in a
// live chat, a relay of this program, and `offline-send` / `offline-poll`
// with and without a one-time prekey.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ranges>

#include "support/live_process.hpp"
#include "support/process.hpp"

namespace wendlar::test {
namespace {

std::string free_loopback_address() { return "127.0.0.1:" + std::to_string(free_port()); }

// A run of `profile` in `dir`'s data directory against the test's relay,
// with no proof of work and no relay of the environment.
RunOptions offline_run(const TempDir& dir, const std::string& profile, std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = isolated_env(dir);
    o.env["WENDLAR_PROFILE"] = profile;
    o.env["WENDLAR_RELAY_POW"] = "0";
    o.env["WENDLAR_RELAY_KEY"] = std::nullopt;
    o.env["WENDLAR_RELAY"] = std::nullopt;
    o.env["WENDLAR_RELAY2"] = std::nullopt;
    o.env["WENDLAR_RELAY_DATA"] = dir / "relay-store.bin";
    o.cwd = dir.path();
    return o;
}

TEST(OfflineCommandLine, SendAndPollBetweenTwoProfiles) {
    TempDir dir;
    auto as = [&](const std::string& profile, std::vector<std::string> args) {
        return offline_run(dir, profile, std::move(args));
    };

    const std::string relay_addr = free_loopback_address();
    LiveProcess relay = start_client(as("relay", {"relay", relay_addr}));
    ASSERT_TRUE(relay.wait_out("msg(s) restored\n")) << relay.err();

    // Bob and Alice meet once live; each pins the other with their root.
    const std::string bob_addr = free_loopback_address();
    LiveProcess bob_listen = start_client(as("bob", {"listen", bob_addr}));
    ASSERT_TRUE(bob_listen.wait_out("waiting for peers...\n")) << bob_listen.err();
    auto met = run_client(as("alice", {"connect", bob_addr, "hello live"}));
    ASSERT_EQ(met.status, 0) << met.err;
    ASSERT_TRUE(bob_listen.wait_out("peer> hello live\n"));
    bob_listen.kill();
    const std::string alice_fp = line_after(met.out, "your identity: ");
    ASSERT_FALSE(alice_fp.empty()) << met.out;

    // Bob has published no prekey yet.
    auto refused = run_client(as("alice", {"offline-send", relay_addr, bob_addr, "first"}));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "error: no one-time prekey available for '" + bob_addr +
                               "' — post-compromise security cannot be guaranteed. Ask them to come online, or "
                               "re-run with --force-no-pcs.\n");

    auto empty = run_client(as("bob", {"offline-poll", relay_addr}));
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "no new messages.\n");

    const std::string deposited = "✓ 1 message(s) deposited for '" + bob_addr + "' (delivered when they next poll).\n";
    auto first = run_client(as("alice", {"offline-send", relay_addr, bob_addr, "first"}));
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, deposited);
    // The first send keeps the rest of the batch it pulled: the next one,
    // before Bob polls again, takes a prekey of its own without the flag.
    auto second = run_client(as("alice", {"offline-send", relay_addr, bob_addr, "second"}));
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, deposited);

    // A message that reads as the flag is still the message, and forced.
    auto flag = run_client(as("alice", {"offline-send", relay_addr, bob_addr, "--force-no-pcs"}));
    EXPECT_EQ(flag.status, 0) << flag.err;
    EXPECT_EQ(flag.out, deposited);

    auto got = run_client(as("bob", {"offline-poll", relay_addr}));
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "[" + alice_fp + "] first\n[" + alice_fp + "] second\n[" + alice_fp +
                           "] --force-no-pcs\n✓ 3 new message(s).\n");

    auto history = run_client(as("bob", {"history", alice_fp}));
    EXPECT_NE(history.out.find("first"), std::string::npos) << history.out;
    EXPECT_NE(history.out.find("second"), std::string::npos) << history.out;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Alice and Bob of one data directory who met once live, and a relay.
class MetPair {
public:
    MetPair() {
        relay_addr = free_loopback_address();
        relay_ = std::make_unique<LiveProcess>(client_binary(), as("relay", {"relay", relay_addr}));
        if (!relay_->wait_out("msg(s) restored\n")) throw std::runtime_error("relay: " + relay_->err());
        bob = free_loopback_address();
        LiveProcess listen = start_client(as("bob", {"listen", bob}));
        if (!listen.wait_out("waiting for peers...\n")) throw std::runtime_error("listen: " + listen.err());
        auto met = run_client(as("alice", {"connect", bob, "hello live"}));
        if (met.status != 0 || !listen.wait_out("peer> hello live\n")) throw std::runtime_error("connect: " + met.err);
        alice = line_after(met.out, "your identity: ");
    }

    RunOptions as(const std::string& profile, std::vector<std::string> args) const {
        return offline_run(dir, profile, std::move(args));
    }

    // The one offline channel file of a profile.
    std::string channel_file(const std::string& profile) const {
        for (const auto& e : std::filesystem::directory_iterator(dir / "data")) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("wendlar-" + profile + "-offline-") && name.ends_with(".bin") &&
                name.find("pollepoch") == std::string::npos)
                return e.path().string();
        }
        return {};
    }

    TempDir dir;
    std::string relay_addr, bob, alice;  // bob: Alice's name for Bob; alice: Bob's for Alice

private:
    std::unique_ptr<LiveProcess> relay_;
};

TEST(OfflineCommandLine, ConcurrentSendsOfOneProfileNeverShareAKey) {
    MetPair p;
    // Several processes of Alice's profile send at once; each must seal on
    // the channel as the one before it left it.
    constexpr int kSenders = 6;
    std::vector<std::unique_ptr<LiveProcess>> senders;
    for (int i = 0; i < kSenders; ++i)
        senders.push_back(std::make_unique<LiveProcess>(
            client_binary(),
            p.as("alice", {"offline-send", p.relay_addr, p.bob, "m" + std::to_string(i), "--force-no-pcs"})));
    for (auto& s : senders) EXPECT_EQ(s->wait_exit(std::chrono::seconds(60)), 0) << s->err();

    auto got = run_client(p.as("bob", {"offline-poll", p.relay_addr}));
    EXPECT_EQ(got.status, 0) << got.err;
    // Nothing but the progress a slow poll shows after a second.
    std::string warnings;
    for (const auto& line : std::views::split(std::string_view(got.err), '\n')) {
        const std::string_view l(line.begin(), line.end());
        if (!l.empty() && !l.starts_with("polling the relay: ")) warnings.append(l).append("\n");
    }
    EXPECT_EQ(warnings, "");
    for (int i = 0; i < kSenders; ++i)
        EXPECT_NE(got.out.find("[" + p.alice + "] m" + std::to_string(i) + "\n"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("✓ " + std::to_string(kSenders) + " new message(s).\n"), std::string::npos) << got.out;
}

TEST(OfflineCommandLine, AnUnreachableRelayOrADamagedChannelIsAnError) {
    MetPair p;
    const std::string dead = free_loopback_address();

    // Nothing listens: the prekey cannot be asked for, and a forced message
    // stays queued; neither is a success.
    auto unforced = run_client(p.as("alice", {"offline-send", dead, p.bob, "lost?"}));
    EXPECT_EQ(unforced.status, 1);
    EXPECT_EQ(unforced.out, "");
    EXPECT_NE(unforced.err.find("error: could not reach the relay to fetch a one-time prekey of '" + p.bob + "'"),
              std::string::npos)
        << unforced.err;
    auto queued = run_client(p.as("alice", {"offline-send", dead, p.bob, "later", "--force-no-pcs"}));
    EXPECT_EQ(queued.status, 1);
    EXPECT_EQ(queued.out, "");
    EXPECT_NE(queued.err.find("error: the relay could not be reached ("), std::string::npos) << queued.err;
    EXPECT_NE(queued.err.find("1 message(s) for '" + p.bob + "' stay queued"), std::string::npos) << queued.err;
    auto poll_dead = run_client(p.as("alice", {"offline-poll", dead}));
    EXPECT_EQ(poll_dead.status, 1);
    EXPECT_EQ(poll_dead.out, "");
    EXPECT_NE(poll_dead.err.find("error: the relay could not be reached ("), std::string::npos) << poll_dead.err;
    EXPECT_NE(poll_dead.err.find("1 message(s) of yours stay queued"), std::string::npos) << poll_dead.err;

    // The queued message goes out with the next poll that reaches the relay.
    auto resent = run_client(p.as("alice", {"offline-poll", p.relay_addr}));
    EXPECT_EQ(resent.status, 0) << resent.err;
    auto got = run_client(p.as("bob", {"offline-poll", p.relay_addr}));
    EXPECT_EQ(got.out, "[" + p.alice + "] later\n✓ 1 new message(s).\n");

    // A channel file that no longer opens is kept as it is, and both
    // commands refuse the contact, naming the file.
    const std::string file = p.channel_file("alice");
    ASSERT_FALSE(file.empty());
    std::string damaged = file_text(file);
    damaged[40] = static_cast<char>(damaged[40] ^ 1);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged;
    auto refused = run_client(p.as("alice", {"offline-send", p.relay_addr, p.bob, "x", "--force-no-pcs"}));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("error: offline channel file '" + file + "' is damaged"), std::string::npos)
        << refused.err;
    auto poll_refused = run_client(p.as("alice", {"offline-poll", p.relay_addr}));
    EXPECT_EQ(poll_refused.status, 1);
    EXPECT_NE(poll_refused.err.find("error: '" + p.bob + "' was not polled: offline channel file '" + file + "'"),
              std::string::npos)
        << poll_refused.err;
    EXPECT_TRUE(file_text(file) == damaged) << "the damaged file was changed";
}

// A poll that cannot store what it would fetch (a damaged or locked history,
// a damaged contact book) ends at once with status 1, naming the file, and
// takes nothing from the relay: with the file mended the next poll gets it.
TEST(OfflineCommandLine, APollThatCouldNotStoreTakesNothing) {
    MetPair p;
    auto sent = run_client(p.as("alice", {"offline-send", p.relay_addr, p.bob, "waiting", "--force-no-pcs"}));
    ASSERT_EQ(sent.status, 0) << sent.err;
    const std::string history = p.dir / "data/wendlar-bob-history.db";
    const std::string contacts = p.dir / "data/wendlar-bob-contacts.bin";
    ASSERT_TRUE(std::filesystem::exists(history));
    ASSERT_TRUE(std::filesystem::exists(contacts));

    auto flip_byte = [](const std::string& path) {
        std::string bytes = file_text(path);
        bytes[100] = static_cast<char>(bytes[100] ^ 0x5a);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    };
    struct Case {
        const char* name;
        std::string file;
        bool lock;  // held by another process rather than damaged
    };
    for (const Case& c : {Case{"damaged history", history, false}, Case{"locked history", history, true},
                          Case{"damaged contact book", contacts, false}}) {
        SCOPED_TRACE(c.name);
        const std::string before = file_text(c.file);
        int held = -1;
        if (c.lock) {
            // Every range a reader or writer of the database locks.
            held = ::open(c.file.c_str(), O_RDWR);
            ASSERT_GE(held, 0);
            struct flock l {};
            l.l_type = F_WRLCK;
            l.l_whence = SEEK_SET;
            l.l_start = 0x40000000;
            l.l_len = 512;
            ASSERT_EQ(::fcntl(held, F_SETLK, &l), 0);
        } else {
            flip_byte(c.file);
        }
        auto polled = run_client(p.as("bob", {"offline-poll", p.relay_addr}));
        EXPECT_EQ(polled.status, 1) << polled.out << polled.err;
        EXPECT_EQ(polled.out, "");
        EXPECT_NE(polled.err.find("error: cannot poll (nothing was taken from the relay): "), std::string::npos)
            << polled.err;
        EXPECT_NE(polled.err.find(c.file), std::string::npos) << polled.err;
        if (held >= 0) ::close(held);
        std::ofstream(c.file, std::ios::binary | std::ios::trunc) << before;
    }
    auto got = run_client(p.as("bob", {"offline-poll", p.relay_addr}));
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "[" + p.alice + "] waiting\n✓ 1 new message(s).\n");
}

}  // namespace
}  // namespace wendlar::test
