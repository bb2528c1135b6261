/*
 * Tests the contact book and identity stores against real files, with a separate profile for each
 * fixture test. Most tests drive the pin functions and the local commands, capture what they
 * print, then reload the book or compare the file's raw bytes to see whether anything was written.
 * Failures are provoked with damaged or wrongly sealed files, a directory in the book's place, a
 * missing parent directory and a file size limit. The tests that change process-wide state, such
 * as the profile, the size limit or a signal handler, rely on it being put back before the next
 * test.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/commands.hpp"
#include "base/files.hpp"
#include "oskeystore/storage_key.hpp"
#include "store/contact_store.hpp"
#include "store/identity_store.hpp"
#include "testsupport/keys.hpp"
#include "testsupport/profile_env.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {
namespace {

using ::testing::HasSubstr;

// Each test works in a profile of its own inside the test data directory.
class StoreTest : public ::testing::Test {
protected:
    // The storage key is fetched before the switch, while the default profile is still current;
    // swapping the two steps would ask for it from the test's own new profile.
    void SetUp() override {
        (void)storage_key();  // the process's key, from the default profile
        // Static, so the count runs on across the fixture objects, which are built anew for each
        // test: the profiles become "store0", "store1" and so on, and no test sees another's
        // files.
        static std::atomic<int> n{0};
        profile_ = "store" + std::to_string(n++);
        test::use_profile(profile_);
    }
    void TearDown() override { test::use_default_profile(); }

    // Returns the raw sealed bytes, or nullopt when the file cannot be read. Comparing two results
    // therefore also works when there is no file before the first save.
    static std::optional<Bytes> file(const std::string& short_name) {
        auto r = read_file(profile_file_path(short_name));
        if (!r) return std::nullopt;
        return *r;
    }
    std::string profile_;
};

using test::key_of;
using test::root_of;

// The rows build on each other: the second "bob" row is Known because the first one pinned him,
// and the fourth is Changed because the pin is still 0x11. Reordering them changes the expected
// outcomes.
TEST_F(StoreTest, PinningOutcomesAndTheirReports) {
    using K = PinOutcome::Kind;
    // Each step is run in order on one book; `saves` says whether the file changes.
    struct Step {
        const char* name;
        std::uint8_t key;
        // Differs in every row, so the check at the end can tell which pin's root was kept.
        std::uint8_t root;
        K kind;
        bool flag;  // Known: verified; Changed: was_verified
        bool saves;
        std::string report;
        // Marks the contact verified just before the row's pin, which makes that row and the later
        // ones for the same contact see a verified pin.
        bool verify_first = false;
    } steps[] = {
        {"bob", 0x11, 0xa1, K::New, false, true,
         "📌 new contact 'bob' pinned (trust-on-first-use, NOT yet verified)\n"
         "    in a live chat with them, compare that session's safety emoji while you are both connected, then run: "
         "wendlar-client verify \"bob\"\n"},
        {"bob", 0x11, 0xa2, K::Known, false, false,
         "✓ known contact 'bob' — identity matches the pin (not yet verified)\n"
         "    in a live chat with them, compare that session's safety emoji while you are both connected, then run: "
         "wendlar-client verify \"bob\"\n"},
        {"bob", 0x11, 0xa3, K::Known, true, false, "✅ known contact 'bob' — identity matches your VERIFIED pin\n",
         true},
        {"bob", 0x22, 0xa4, K::Changed, true, false,
         "⚠️  WARNING: identity for 'bob' has CHANGED since you pinned it!\n"
         "     previously pinned: 1111 1111 1111 1111\n"
         "     now presenting:    2222 2222 2222 2222\n"
         "     You had VERIFIED this contact — this change is HIGH RISK. Sending is gated until you re-verify or "
         "explicitly accept the new identity.\n"},
        {"carol", 0x33, 0xb1, K::New, false, true,
         "📌 new contact 'carol' pinned (trust-on-first-use, NOT yet verified)\n"
         "    in a live chat with them, compare that session's safety emoji while you are both connected, then run: "
         "wendlar-client verify \"carol\"\n"},
        {"carol", 0x44, 0xb2, K::Changed, false, false,
         "⚠️  WARNING: identity for 'carol' has CHANGED since you pinned it!\n"
         "     previously pinned: 3333 3333 3333 3333\n"
         "     now presenting:    4444 4444 4444 4444\n"
         "     This is a key reset — or a man-in-the-middle. Verify out-of-band before trusting.\n"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.name) + " " + s.report.substr(0, 12));
        if (s.verify_first) {
            ::testing::internal::CaptureStdout();
            ASSERT_TRUE(cmd_verify(s.name));
            EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                      std::string("✓ contact '") + s.name + "' marked as verified.\n");
        }
        // Taken after the optional verify, which writes the book itself; taken earlier, that write
        // would be counted as the pin's.
        const auto before = file("contacts");
        ::testing::internal::CaptureStdout();
        auto got = pin_contact(s.name, key_of(s.key), root_of(s.root));
        // The whole text is compared, not a part of it, so any change of wording in the reports
        // has to be made here too.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), s.report);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->kind, s.kind);
        if (s.kind == K::Known) {
            EXPECT_EQ(got->verified, s.flag);
        }
        if (s.kind == K::Changed) {
            EXPECT_EQ(got->was_verified, s.flag);
            // Eight bytes print as 16 hex digits with three spaces between the four groups, which
            // gives 19 characters.
            EXPECT_EQ(got->previous.size(), 19u);
        }
        // Sealing draws a fresh salt, so any save changes the bytes.
        EXPECT_EQ(file("contacts") != before, s.saves);
    }
    // Reloaded from disk after all rows, so these checks cover what was stored and not what the
    // calls returned.
    const ContactBook book = load_contacts();
    ASSERT_EQ(book.size(), 2u);
    const Contact& bob = book.at("bob");
    EXPECT_EQ(bob.key, key_of(0x11)) << "a changed key is never stored by pinning";
    EXPECT_TRUE(bob.verified);
    EXPECT_TRUE(bob.has_root);
    // Three later pins offered 0xa2, 0xa3 and 0xa4, the last with a changed key, and none of them
    // replaced 0xa1.
    EXPECT_TRUE(bob.root == root_of(0xa1)) << "the first root stays";
}

TEST_F(StoreTest, RootIsRecordedOnceAndRepinClearsVerified) {
    // A contact pinned without a root (as an invite may leave it) gets the
    // root of its next matching pin.
    ASSERT_TRUE(update_contacts([](ContactBook& b) {
        // has_root is left unset here, which is the state the next pin is meant to complete.
        Contact c;
        c.key = key_of(0x55);
        c.verified = true;
        b.emplace("dave", c);
        return true;
    }));
    ::testing::internal::CaptureStdout();
    auto known = pin_contact("dave", key_of(0x55), root_of(0xc1));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(known);
    // The outcome is Known although the file was written: adding the missing root is a save
    // without a new contact.
    EXPECT_EQ(known->kind, PinOutcome::Kind::Known);
    EXPECT_TRUE(load_contacts().at("dave").has_root);
    EXPECT_TRUE(load_contacts().at("dave").root == root_of(0xc1));

    // Relies on the default argument `verified = false`. Dave was verified under the old key, so
    // the later check shows the flag being cleared, not just absent from the start.
    auto repinned = repin_contact("dave", key_of(0x66), root_of(0xc2));
    ASSERT_TRUE(repinned);
    EXPECT_TRUE(*repinned);
    const Contact dave = load_contacts().at("dave");
    EXPECT_EQ(dave.key, key_of(0x66));
    EXPECT_FALSE(dave.verified);
    EXPECT_TRUE(dave.root == root_of(0xc2));

    // The bytes are kept from before both unknown-name calls, so the comparison at the end proves
    // that neither of them saved the book.
    const auto before = file("contacts");
    auto absent = repin_contact("nobody", key_of(0x66), root_of(0xc2));
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    auto unknown = cmd_verify("nobody");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "no pinned contact named 'nobody' (run 'contacts' to list them)");
    EXPECT_EQ(file("contacts"), before);
}

// Books that older versions left with two records of one key stay usable: a
// session with that key takes the record the transport names when it holds
// the key, else the verified one, and adds none.
TEST_F(StoreTest, ASessionWithAKeyHeldTwiceTakesOneOfItsRecords) {
    // Written through update_contacts because pinning by key would not create a second record for
    // a key that is already held.
    ASSERT_TRUE(update_contacts([](ContactBook& b) {
        Contact c;
        c.key = key_of(0x77);
        b.emplace("127.0.0.1:7000", c);
        // The same object is changed and inserted again, giving a first record with rank 0 and
        // "erin", verified and with a root, with rank 3.
        c.verified = true;
        c.has_root = true;
        c.root = root_of(0xd1);
        b.emplace("erin", c);
        return true;
    }));
    // In the first case the proposed name is in no record, so rank decides and "erin" wins
    // although the other name sorts first. In the second the proposed name itself holds the key
    // and is taken despite its lower rank.
    struct Case {
        const char* proposed;
        const char* taken;
        bool verified;
    } cases[] = {{"7777 7777 7777 7777", "erin", true}, {"127.0.0.1:7000", "127.0.0.1:7000", false}};
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        auto peer = pin_session_peer(c.proposed, key_of(0x77), root_of(0xd2), PeerNaming::ByKey);
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(peer) << peer.error().message;
        EXPECT_EQ(peer->name, c.taken);
        EXPECT_EQ(peer->outcome.kind, PinOutcome::Kind::Known);
        EXPECT_EQ(peer->outcome.verified, c.verified);
        EXPECT_THAT(out, HasSubstr("known contact '" + std::string(c.taken) + "'"));
    }
    const ContactBook book = load_contacts();
    // Still two records: the fingerprint proposed in the first case was not pinned as a third
    // contact.
    EXPECT_EQ(book.size(), 2u);
    // Both sessions offered 0xd2. "erin" keeps 0xd1 because she already had a root, while the
    // other record had none and takes the new one.
    EXPECT_TRUE(book.at("erin").root == root_of(0xd1)) << "a recorded root stays";
}

// Covers the two ways an existing book fails: bytes that do not open under the storage key, and a
// path that cannot be read as a file. Neither may be mistaken for a missing book.
TEST_F(StoreTest, AnUnopenableBookStopsAndIsNeverOverwritten) {
    const std::string path = profile_file_path("contacts");
    struct Case {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"damaged", [&] { ASSERT_TRUE(write_atomic(path, Bytes(80, 0x5a))); }},
        {"sealed under another key",
         [&] { ASSERT_TRUE(write_atomic(path, *seal_contacts(ContactBook{}, random_secret<32>()))); }},
        {"not readable", [&] { ASSERT_TRUE(std::filesystem::create_directory(path)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left, as remove_all handles both a file and a directory;
        // creating the directory would fail while a file still stood there.
        std::filesystem::remove_all(path);
        c.make();
        const auto before = file("contacts");
        // Reading, pinning, verifying and listing all load the book through load_contacts, so all
        // four must throw and not return an error.
        EXPECT_THROW(load_contacts(), Fatal);
        EXPECT_THROW(pin_contact("erin", key_of(1), root_of(2)), Fatal);
        EXPECT_THROW(cmd_verify("erin"), Fatal);
        EXPECT_THROW(cmd_contacts(), Fatal);
        EXPECT_EQ(file("contacts"), before);
        // For the directory case the byte comparison just compares nullopt with nullopt, so this
        // line is what shows that the directory was not replaced by a file.
        EXPECT_EQ(std::filesystem::is_directory(path), std::string(c.what) == "not readable");
    }
    // The last case leaves a directory where the book belongs, so it is removed before the test
    // ends.
    std::filesystem::remove_all(path);
}

TEST_F(StoreTest, ASaveThatFailsIsAnErrorNotASuccess) {
    // The profile's files would live in a directory that does not exist:
    // the book reads as missing and cannot be written.
    test::use_profile((profile_ + "/no-such-dir/x"));
    ::testing::internal::CaptureStdout();
    auto got = pin_contact("frank", key_of(7), root_of(8));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "no report of a pin that was not stored";
    ASSERT_FALSE(got);
    // update_contacts uses this text both when the file lock cannot be taken and when the write
    // fails, so the check holds whichever step hits the missing directory first.
    EXPECT_THAT(got.error().message, HasSubstr("could not save the contact book"));

    // A book that reads but cannot be written: files are limited to fewer
    // bytes than a sealed book has.
    test::use_profile(profile_);
    ::testing::internal::CaptureStdout();
    // Pinned before the limit is lowered, so a good book exists for the failing save to leave
    // alone.
    ASSERT_TRUE(pin_contact("gina", key_of(9), root_of(9)));
    ::testing::internal::GetCapturedStdout();
    const auto before = file("contacts");
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error, which is the path under test.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    // Copied so that just the soft limit changes. The hard limit stays as it was, which allows the
    // soft one to be raised again afterwards.
    struct rlimit small = old_limit;
    small.rlim_cur = 64;  // a one-contact book with its root is some 100 bytes
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    ::testing::internal::CaptureStdout();
    auto unsaved = cmd_verify("gina");
    const std::string out = ::testing::internal::GetCapturedStdout();
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(out, "") << "never reported as verified";
    ASSERT_FALSE(unsaved);
    EXPECT_THAT(unsaved.error().message, HasSubstr("could not save the contact book"));
    // Together with the reload below this shows that the failed save left the old book whole: the
    // same bytes, still opening, and gina still unverified.
    EXPECT_EQ(file("contacts"), before);
    EXPECT_FALSE(load_contacts().at("gina").verified);

    // A new identity that cannot be written (files of at most 63 bytes; a
    // sealed identity has 64) serves this run, with an error line (whose
    // capture the limit cuts short too).
    test::use_profile((profile_ + "-fresh"));
    // One byte less than the sealed identity needs, so the write must fail, yet enough for the
    // start of the error line, as the text looked for below has 38 characters.
    small.rlim_cur = 63;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    ::signal(SIGXFSZ, SIG_IGN);
    ::testing::internal::CaptureStderr();
    (void)load_identity();
    const std::string identity_err = ::testing::internal::GetCapturedStderr();
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_THAT(identity_err, HasSubstr("error: could not save the new identity"));
    test::use_profile(profile_);
}

// Six threads pin four distinct names each. The names of one thread share a key, but pin_contact
// goes by name, so they remain separate contacts.
TEST_F(StoreTest, ConcurrentPinsAreAllKept) {
    constexpr int kThreads = 6, kEach = 4;
    std::vector<std::thread> threads;
    ::testing::internal::CaptureStdout();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Results are ignored here; a pin that failed or was lost shows up in the final count.
            for (int i = 0; i < kEach; ++i)
                (void)pin_contact("c" + std::to_string(t) + "-" + std::to_string(i),
                                  key_of(static_cast<std::uint8_t>(t)), root_of(static_cast<std::uint8_t>(i)));
        });
    // All threads must have finished before the capture ends and the book is counted.
    for (auto& th : threads) th.join();
    ::testing::internal::GetCapturedStdout();
    // 6 × 4 = 24 contacts. Were the load and the save not under one lock, two threads could start
    // from the same book and the count would fall short.
    EXPECT_EQ(load_contacts().size(), static_cast<std::size_t>(kThreads * kEach));
}

// The second load must give the same public key, which shows that the first one wrote its new
// identity and that later calls read it back.
TEST_F(StoreTest, IdentityIsCreatedOnceAndADamagedFileStops) {
    const Identity first = load_identity();
    EXPECT_EQ(file("identity")->size(), kIdentityFileSize);
    EXPECT_EQ(load_identity().public_key(), first.public_key());

    // A well-formed identity sealed under a random key, so what fails is the opening and not the
    // reading. The file must survive both throwing calls byte for byte.
    const auto sealed_elsewhere = seal_identity(generate_identity(), random_secret<32>());
    ASSERT_TRUE(write_atomic(profile_file_path("identity"), sealed_elsewhere));
    EXPECT_THROW(load_identity(), Fatal);
    EXPECT_THROW(cmd_whoami(), Fatal);
    EXPECT_EQ(file("identity"), sealed_elsewhere) << "never replaced by a new identity";
}

TEST(ShortFingerprint, FirstEightBytesInFourGroups) {
    ByteArray<32> k{};
    EXPECT_EQ(short_fingerprint(k), "0000 0000 0000 0000");
    // The bytes run from 0xa0 to 0xbf, all different, so a wrong offset, order or grouping would
    // show in the text; just the first eight, a0 to a7, may appear.
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xa0 + i);
    EXPECT_EQ(short_fingerprint(k), "a0a1 a2a3 a4a5 a6a7");
}

}  // namespace
}  // namespace wendlar
