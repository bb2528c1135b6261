// Several processes of one profile started at once: each change any of them
// reports is kept, and a new profile ends with one key and one identity.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "support/live_process.hpp"
#include "support/process.hpp"
#include "wendlar/core/bytes.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/keystore.hpp"

namespace wendlar::test {
namespace {

using ::testing::HasSubstr;

// Every process given the same dir uses the same profile, which is what makes the runs below
// compete for its files.
RunOptions options_in(const TempDir& dir, std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = isolated_env(dir);
    o.cwd = dir.path();
    // Ten children at once on a loaded machine (or under the sanitizers)
    // start slowly.
    o.timeout = std::chrono::seconds(120);
    return o;
}

// Runs every command at the same moment, each in its own child process.
std::vector<RunResult> run_together(const TempDir& dir, const std::vector<std::vector<std::string>>& commands) {
    // Sized before any thread starts, so each thread writes only its own element and the vector
    // never reallocates under them; no lock is needed.
    std::vector<RunResult> results(commands.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < commands.size(); ++i)
        threads.emplace_back([&, i] { results[i] = run_client(options_in(dir, commands[i])); });
    // The threads hold references to results, dir and commands, so all must finish before this
    // function returns.
    for (auto& t : threads) t.join();
    return results;
}

// A file that can't be opened reads as an empty string, so callers notice it by size or by a
// failed decryption.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so the bytes
// are written out before a child is started.
void spit(const std::string& path, ByteView bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The profile must have been started once, since the client creates this file. A wrong size is
// recorded as a failure, and 32 filler bytes keep from_view at its proper length so the function
// can still return.
Key32 device_key(const TempDir& dir) {
    const std::string bytes = slurp(dir / "data/wendlar-default-devkey.bin");
    EXPECT_EQ(bytes.size(), 32u);
    return Key32::from_view(as_bytes(bytes.size() == 32 ? bytes : std::string(32, '\0')));
}

// The race is over creating the profile, so each round needs an empty directory. Equal outputs
// collapse in the set, leaving one element if all eight agree. The later run then shows that the
// identity they printed is the one that was stored.
TEST(ConcurrentProfile, ProcessesStartingANewProfileShareOneIdentity) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        TempDir dir;
        const auto results = run_together(dir, std::vector<std::vector<std::string>>(8, {"whoami"}));
        std::set<std::string> identities;
        for (const auto& r : results) {
            ASSERT_EQ(r.status, 0) << r.err;
            identities.insert(r.out);
        }
        EXPECT_EQ(identities.size(), 1u) << "every process reports the identity the profile keeps";
        auto after = run_client(options_in(dir, {"whoami"}));
        EXPECT_EQ(after.status, 0) << after.err;
        EXPECT_EQ(identities.count(after.out), 1u);
    }
}

// All ten commands change the same contacts file, one contact each. If two read the same old book
// and both wrote it back, the later write would drop the earlier flag and the count would fall
// below ten.
TEST(ConcurrentProfile, TenVerifiesAtOnceKeepEveryFlag) {
    TempDir dir;
    // Creates the device key, which the test needs to seal a contact book the client can open.
    ASSERT_EQ(run_client(options_in(dir, {"whoami"})).status, 0);
    const Key32 key = device_key(dir);
    std::vector<std::vector<std::string>> verifies;
    ContactBook book;
    for (int i = 0; i < 10; ++i) {
        const std::string name = "c" + std::to_string(i);
        Contact c;
        c.key.fill(static_cast<std::uint8_t>(0x20 + i));
        book.emplace(name, c);
        verifies.push_back({"verify", name});
    }
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Puts back the book as first built, so that flags kept from one round can't satisfy the
        // next.
        spit(dir / "data/wendlar-default-contacts.bin", seal_contacts(book, key).value());
        for (const auto& r : run_together(dir, verifies)) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_THAT(r.out, HasSubstr("marked as verified"));
        }
        const std::string listed = run_client(options_in(dir, {"contacts"})).out;
        std::size_t verified = 0;
        // The increment runs only after a match and steps past its start, so the search goes on to
        // the next mark and ends at npos.
        for (std::size_t at = 0; (at = listed.find("[✓ verified]", at)) != std::string::npos; ++at) ++verified;
        EXPECT_EQ(verified, 10u) << listed;
    }
}

TEST(ConcurrentProfile, TenConnectsAtOnceKeepEveryPin) {
    TempDir dir;
    // Ten people listening, each on its own address: the connecting profile
    // pins each one's key under its address.
    std::vector<TempDir> listener_dirs(10);
    // Declared after listener_dirs and so destroyed first: the listener objects are gone before
    // their directories.
    std::vector<std::unique_ptr<LiveProcess>> listeners;
    std::vector<std::vector<std::string>> connects;
    for (int i = 0; i < 10; ++i) {
        const std::string addr = "127.0.0.1:" + std::to_string(free_port());
        listeners.push_back(
            std::make_unique<LiveProcess>(client_binary(), options_in(listener_dirs[i], {"listen", addr})));
        // Waits until the port is open; otherwise a connect could fail for lack of a listener and
        // say nothing about lost pins.
        ASSERT_TRUE(listeners.back()->wait_out("listening on " + addr, 1, std::chrono::seconds(60)))
            << listeners.back()->err();
        connects.push_back({"connect", addr});
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Forgets the pins but keeps the identity, so each address counts as new again in round 1.
        // In round 0 there is no file yet, which remove allows, and the ten connects also create
        // the profile together.
        std::filesystem::remove(dir / "data/wendlar-default-contacts.bin");
        for (const auto& r : run_together(dir, connects)) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_THAT(r.out, HasSubstr("📌 new contact '127.0.0.1:"));
        }
        const std::string listed = run_client(options_in(dir, {"contacts"})).out;
        for (const auto& c : connects) EXPECT_THAT(listed, HasSubstr("  " + c[1] + "  ->  "));
    }
}

TEST(ConcurrentProfile, InvitesCreatedAtOnceAreAllPending) {
    TempDir dir;
    ASSERT_EQ(run_client(options_in(dir, {"whoami"})).status, 0);
    const Key32 key = device_key(dir);
    // The invites file is kept between rounds, so entries add up: 10 after the first round, 20
    // after the second. Round 2 thus also shows that new invites don't displace older ones.
    for (int round = 1; round <= 2; ++round) {
        for (const auto& r : run_together(dir, std::vector<std::vector<std::string>>(10, {"invite-create"}))) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_THAT(r.out, HasSubstr("Share this single-use invite"));
        }
        const std::string file = slurp(dir / "data/wendlar-default-invites.bin");
        auto plain = open_at_rest(key, kInvitesAtRestLabel, as_bytes(file));
        ASSERT_TRUE(plain);
        // Entries are a u32 length and that many bytes each.
        ByteReader r(*plain);
        std::size_t entries = 0;
        // Ends when no further length can be read. A length that promises more bytes than remain
        // fails the assertion instead of being counted as an entry.
        while (auto n = r.u32()) {
            ASSERT_TRUE(r.bytes(*n));
            ++entries;
        }
        EXPECT_EQ(entries, 10u * round);
    }
}

}  // namespace
}  // namespace wendlar::test
