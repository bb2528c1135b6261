// The directory against a relay child on loopback: profiles that share a
// pairwise root publish and look each other up; crafted records check which
// one a lookup picks; and what the commands print and where dial goes.
#include "dir_client/directory.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "app/dir_commands.hpp"
#include "dir_client/auto_publish.hpp"
#include "net/relay_wire.hpp"
#include "oskeystore/storage_key.hpp"
#include "relay_client/relay_client.hpp"
#include "store/contact_store.hpp"
#include "store/identity_store.hpp"
#include "testsupport/profile_env.hpp"
#include "testsupport/relay_process.hpp"
#include "testsupport/relay_suite.hpp"
#include "testsupport/scopes.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {
namespace {

using namespace std::chrono_literals;
using Kind = DirectoryEntryKind;

// Nothing listens on port 1: a request there fails at once.
const std::string kDeadRelay = "127.0.0.1:1";
// A clock of the tests' own, far from the real one (the relay only checks
// the time of each request, which is always the real one).
constexpr std::uint64_t kNow = 480000 * kDirectoryEpochSecs + 1234;

// The tests share one relay, so deposits of earlier tests may still lie on it; fresh profiles and
// roots keep their locators apart. One process plays all the users: a helper that touches stored
// state first switches to the profile it works for, and that profile stays current afterwards.
class DirectoryTest : public test::SharedRelaySuite<DirectoryTest> {
protected:
    void SetUp() override { (void)storage_key(); }

    // A profile of its own for every name a test asks for.
    static std::string profile(const std::string& name) {
        // The counter runs across the tests of the process, so two calls with "alice" give two
        // different profiles, such as dir0alice and dir3alice. Keep the returned string; a second
        // call does not lead back to the same user.
        static std::atomic<int> n{0};
        return "dir" + std::to_string(n++) + name;
    }

    // Leaves `p` as the current profile. A caller that needs another one afterwards has to switch
    // again.
    static PublicKey identity_of(const std::string& p) {
        test::use_profile(p);
        return load_identity().public_key();
    }
    // An entry already stored under `name` is replaced. Without a root the contact is pinned but
    // has_root stays false, which is what publishing skips and a lookup reports as NoPairwiseRoot.
    // The function returns void because ASSERT_TRUE needs that.
    static void add_contact(const std::string& p, const std::string& name, const PublicKey& key,
                            const std::optional<Key32>& root) {
        test::use_profile(p);
        auto saved = update_contacts([&](ContactBook& book) {
            Contact c;
            c.key = key;
            c.has_root = root.has_value();
            if (root) c.root = *root;
            book[name] = c;
            return true;
        });
        ASSERT_TRUE(saved);
    }
    // Pins each under the other's name with one fresh root; returns it.
    static Key32 pair(const std::string& a, const std::string& a_name, const std::string& b,
                      const std::string& b_name) {
        Key32 root = random_secret<32>();
        // identity_of switches to b's profile while the arguments are evaluated, and add_contact
        // switches to a's before it writes, so the contact lands in the right book. Both sides
        // must store the same root, since the looker derives the publisher's locator from it.
        add_contact(a, b_name, identity_of(b), root);
        add_contact(b, a_name, identity_of(a), root);
        return root;
    }

    static Result<PublishCounts> publish(const std::string& p, std::vector<DirectoryEntry> entries,
                                         std::uint64_t now = kNow, std::string via = relay()) {
        test::use_profile(p);
        // The lambda may hold references because the parameters live until run_to_completion
        // returns with the result; dir_publish_at takes its own copies.
        return run_to_completion<PublishCounts>([&]() { return dir_publish_at(via, entries, now); });
    }
    static Result<DirectoryLookup> lookup(const std::string& p, const std::string& name, std::uint64_t now = kNow,
                                          std::string via = relay()) {
        test::use_profile(p);
        return run_to_completion<DirectoryLookup>([&]() { return dir_lookup_at(via, name, now); });
    }
    // Puts any bytes under any token, past sealing and the contact book, so a test can place
    // records that dir_publish would not make. The token is the caller's choice and need not fit
    // the blob.
    static void deposit(const ByteArray<32>& token, Bytes blob) {
        RelayTarget t;
        t.relay = relay();
        t.token = token;
        t.pow_bits = 0;
        ASSERT_TRUE(run_to_completion<void>([&]() { return relay_deposit(t, blob); }));
    }

    // Fixes the settings for the length of a test, so values from the surrounding environment
    // don't change its outcome. Zero bits spare the deposits the proof of work. The relay is left
    // unset because the helpers pass its address themselves.
    test::EnvScope env_{{"WENDLAR_RELAY_POW", "0"},       {"WENDLAR_RELAY_KEY", std::nullopt},
                        {"WENDLAR_RELAY2", std::nullopt}, {"WENDLAR_RELAY_TCP", std::nullopt},
                        {"WENDLAR_RELAY", std::nullopt},  {"WENDLAR_PROFILE", std::nullopt}};
};

// Gives the outcome a short name for comparisons and failure messages. The last line is reached by
// elimination, so an alternative added to the variant would also read as "no record" until it gets
// a branch here.
std::string kind_of(const DirectoryLookup& l) {
    if (l.found()) return "found";
    if (std::holds_alternative<DirectoryLookup::UnknownContact>(l.outcome)) return "unknown";
    if (std::holds_alternative<DirectoryLookup::NoPairwiseRoot>(l.outcome)) return "no root";
    return "no record";
}

// Alice's book holds bob and carol with roots and dave without one, hence 2 published and 1
// skipped. The lookups then run from the other side, out of bob's and carol's own books.
TEST_F(DirectoryTest, PublishReachesEveryContactWithARootAndEachFindsIt) {
    const std::string alice = profile("alice"), bob = profile("bob"), carol = profile("carol");
    pair(alice, "alice", bob, "bob");
    pair(alice, "alice", carol, "carol");
    add_contact(alice, "dave", identity_of(profile("dave")), std::nullopt);
    // Not used by the publish: erin stands in bob's book for the "no root" lookup further down.
    add_contact(bob, "erin", identity_of(profile("erin")), std::nullopt);

    const std::vector<DirectoryEntry> entries = {{Kind::Onion, "alice.onion"}, {Kind::Direct, "192.0.2.7:7000"}};
    auto counts = publish(alice, entries);
    ASSERT_TRUE(counts) << counts.error().chain();
    EXPECT_EQ(counts->published, 2u);
    EXPECT_EQ(counts->skipped, 1u);

    for (const std::string& looker : {bob, carol}) {
        auto found = lookup(looker, "alice");
        ASSERT_TRUE(found) << found.error().chain();
        ASSERT_TRUE(found->found()) << kind_of(*found);
        // This call makes alice's profile current again; the next round is unaffected because
        // lookup switches to its own looker first.
        EXPECT_EQ(found->found()->key, identity_of(alice));
        EXPECT_EQ(found->found()->record.entries, entries);
        EXPECT_EQ(found->found()->record.issued, kNow);
        EXPECT_EQ(found->found()->record.expires, kNow + DIRECTORY_RECORD_VALIDITY_SECS);
    }
    // Each record opens only under its own root: someone pinned to alice's
    // key with another root finds nothing.
    const std::string mallory = profile("mallory");
    // Another root also means another locator, so mallory's lookup peeks at tokens where nothing
    // lies. It ends as a successful lookup with no record, not as an error.
    add_contact(mallory, "alice", identity_of(alice), random_secret<32>());
    auto none = lookup(mallory, "alice");
    ASSERT_TRUE(none);
    EXPECT_EQ(kind_of(*none), "no record");

    // The outcomes that need no relay: a relay that cannot be reached is not
    // asked.
    struct Case {
        std::string name;
        std::string outcome;
    };
    // The empty name gets no special treatment: it is a key the book doesn't hold, so it comes out
    // as unknown.
    for (const Case& c : std::vector<Case>{{"nobody", "unknown"}, {"erin", "no root"}, {"", "unknown"}}) {
        auto r = lookup(bob, c.name, kNow, kDeadRelay);
        ASSERT_TRUE(r) << c.name << ": " << r.error().chain();
        EXPECT_EQ(kind_of(*r), c.outcome) << c.name;
    }
    // The counterpart to the cases above: alice has a root in bob's book, so this lookup does ask
    // the relay, and the dead address must surface as an error instead of "no record".
    auto failed = lookup(bob, "alice", kNow, kDeadRelay);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().chain().empty());
}

// Covers both ends of the loop in dir_publish_at: books that give it nothing to seal, and entries
// that sealing refuses. A refusal must carry exactly the kRecordTooLarge text.
TEST_F(DirectoryTest, PublishCountsAndRefusals) {
    const std::string lonely = profile("lonely"), rootless = profile("rootless"), rooted = profile("rooted");
    add_contact(rootless, "x", identity_of(profile("x")), std::nullopt);
    add_contact(rootless, "y", identity_of(profile("y")), std::nullopt);
    pair(rooted, "rooted", profile("peer"), "peer");

    // The address length is tested on both sides of its bound: 257 characters are refused here,
    // while the 256 in `fine` are accepted. The nine entries below are short, so there it is their
    // number that is refused.
    const std::vector<DirectoryEntry> oversized = {{Kind::Onion, std::string(257, 'a')}};
    const std::vector<DirectoryEntry> nine(9, DirectoryEntry{Kind::Onion, "a.onion"});
    const std::vector<DirectoryEntry> fine = {{Kind::Onion, std::string(256, 'a')}};

    struct Case {
        std::string profile;
        std::vector<DirectoryEntry> entries;
        std::string relay;
        std::optional<PublishCounts> counts;  // else the error text
        std::string error;
    };
    const std::vector<Case> cases = {
        // Nothing to seal means nothing is sent, whatever the entries.
        {lonely, fine, kDeadRelay, PublishCounts{0, 0}, ""},
        {rootless, oversized, kDeadRelay, PublishCounts{0, 2}, ""},
        {rooted, oversized, relay(), std::nullopt, kRecordTooLarge},
        {rooted, nine, relay(), std::nullopt, kRecordTooLarge},
        {rooted, fine, relay(), PublishCounts{1, 0}, ""},
    };
    // The cases have no names, so failure messages carry the index instead.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        auto r = publish(c.profile, c.entries, kNow, c.relay);
        if (c.counts) {
            ASSERT_TRUE(r) << i << ": " << r.error().chain();
            EXPECT_EQ(r->published, c.counts->published) << i;
            EXPECT_EQ(r->skipped, c.counts->skipped) << i;
        } else {
            ASSERT_FALSE(r) << i;
            EXPECT_EQ(r.error().chain(), c.error) << i;
        }
    }
    // The same profile and entries that just succeeded now fail, so the relay alone makes the
    // difference.
    auto unreachable = publish(rooted, fine, kNow, kDeadRelay);
    EXPECT_FALSE(unreachable);
}

// Records placed by hand under the pair's locators: which one wins.
TEST_F(DirectoryTest, LookupTakesTheNewestValidRecordOfTheLatestHour) {
    struct Record {
        std::uint64_t hours_back;
        std::uint64_t issued;
        std::uint64_t expires;
        std::string tag;            // its one onion address
        bool other_signer = false;  // sealed under the root, signed by a stranger
        bool garbage = false;       // not a record at all
    };
    const std::uint64_t valid = kNow + 1000;
    // `found` is the address expected to win; nullopt means the lookup must end without a record.
    struct Case {
        const char* what;
        std::vector<Record> records;  // deposited in this order
        std::optional<std::string> found;
    };
    // In the first case the issue times are 10, 20, 20 and 15: b replaces a, c is only equal and d
    // is older, so b stays. That counts on the relay handing blobs back in the order of deposit.
    // In the fifth case the older hour holds the greater issue time, 50 against 5, and still
    // loses, because a valid record in the current hour ends the search.
    const std::vector<Case> cases = {
        {"greatest issued, first of equals",
         {{0, 10, valid, "a"}, {0, 20, valid, "b"}, {0, 20, valid, "c"}, {0, 15, valid, "d"}},
         "b"},
        {"expires now is over", {{0, 10, kNow, "a"}}, std::nullopt},
        {"expires a second later is not", {{0, 10, kNow + 1, "a"}}, "a"},
        {"only expired now: the previous hour", {{0, 10, kNow - 1, "a"}, {1, 5, valid, "b"}}, "b"},
        {"a valid current record ends the search", {{0, 5, valid, "a"}, {1, 50, valid, "b"}}, "a"},
        {"two hours back is out of reach", {{2, 5, valid, "a"}}, std::nullopt},
        {"a stranger's signature is ignored", {{0, 99, valid, "a", true}, {0, 0, 0, "", false, true}}, std::nullopt},
        {"and does not shadow the real one", {{0, 99, valid, "a", true}, {0, 1, valid, "b"}}, "b"},
    };
    // One foreign identity serves all the cases; no contact book pins its key.
    const Identity stranger = generate_identity();
    for (const Case& c : cases) {
        const std::string alice = profile("alice"), bob = profile("bob");
        // A fresh pair per case gives fresh locators, so records of earlier cases can't be found
        // in this one.
        const Key32 root = pair(alice, "alice", bob, "bob");
        test::use_profile(alice);
        const Identity publisher = load_identity();
        for (const Record& r : c.records) {
            // kNow lies 1234 seconds into hour 480000, so the division gives 480000 and one hour
            // back is 479999.
            const std::uint64_t epoch = kNow / kDirectoryEpochSecs - r.hours_back;
            const std::vector<DirectoryEntry> entries = {{Kind::Onion, r.tag}};
            // Random bytes stand for the garbage case; for real records the sealed blob takes
            // their place below.
            Bytes blob(200);
            random_bytes(blob);
            if (!r.garbage) {
                auto sealed = seal_directory_record(root, r.other_signer ? stranger : publisher, r.issued, r.expires,
                                                    entries, epoch);
                ASSERT_TRUE(sealed);
                blob = sealed->sealed;
            }
            // The token comes from the real publisher's key even when a stranger signed.
            // sealed->locator would follow the signer's key, bob would never peek there, and the
            // signature check would go untested.
            deposit(directory_locator(root, publisher.public_key(), epoch), std::move(blob));
        }
        auto l = lookup(bob, "alice");
        ASSERT_TRUE(l) << c.what << ": " << l.error().chain();
        if (!c.found) {
            EXPECT_EQ(kind_of(*l), "no record") << c.what;
            continue;
        }
        ASSERT_TRUE(l->found()) << c.what << ": " << kind_of(*l);
        ASSERT_EQ(l->found()->record.entries.size(), 1u) << c.what;
        EXPECT_EQ(l->found()->record.entries[0].address, *c.found) << c.what;
    }
    // The publisher's own locator is the one sealing gives it.
    const std::string alice = profile("alice");
    const Key32 root = pair(alice, "alice", profile("bob"), "bob");
    test::use_profile(alice);
    const Identity me = load_identity();
    // Ties the two ways to a locator together: sealing for hour 77 and directory_locator must
    // agree. An empty entry list is enough, since the locator doesn't depend on the addresses.
    auto sealed = seal_directory_record(root, me, 1, 2, std::vector<DirectoryEntry>{}, 77);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->locator, directory_locator(root, me.public_key(), 77));
}

// Follows the whole background path: the relay comes from the setting, the task runs beside the
// polling loop, and bob's lookup afterwards shows that the deposited record can be opened.
TEST_F(DirectoryTest, AutoPublishRunsInTheBackgroundThroughTheConfiguredRelay) {
    const std::string alice = profile("alice"), bob = profile("bob");
    const Key32 root = pair(alice, "alice", bob, "bob");
    const PublicKey alice_key = identity_of(alice);
    // Sets the relay that the fixture left unset; without it spawn_auto_publish returns before
    // starting a task.
    test::EnvScope configured{{"WENDLAR_RELAY", relay()}};
    test::use_profile(alice);
    auto waited = run_to_completion<bool>([&]() -> Task<Result<bool>> {
        TaskGroup publishing;
        spawn_auto_publish(publishing, "alice.onion", std::nullopt);
        boost::asio::steady_timer timer(runtime_executor());
        bool seen_on_relay = false;
        // Waits for the record to appear instead of for a fixed time: up to 250 rounds with 20 ms
        // pauses, about 5 seconds plus the time of the peeks.
        for (int i = 0; i < 250; ++i) {
            RelayTarget t;
            t.relay = relay();
            // The task publishes by the real clock, so kNow would give the wrong hour. The hour is
            // worked out anew each round, so a publish that starts just after the hour turns is
            // still seen.
            t.token = directory_locator(root, alice_key, relay_unix_now() / kDirectoryEpochSecs);
            t.pow_bits = 0;
            const RelayExchangeOptions options;
            auto seen = co_await relay_peek(std::move(t), options);
            // A failed peek counts as not seen yet and the loop goes on.
            seen_on_relay = seen && !seen->empty();
            if (seen_on_relay) break;
            timer.expires_after(20ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        // The loop leaves only by its end or by break, so the join is reached either way and the
        // task is finished before the runtime ends.
        co_await publishing.join();
        co_return seen_on_relay;
    });
    ASSERT_TRUE(waited && *waited);
    auto l = lookup(bob, "alice", relay_unix_now());
    ASSERT_TRUE(l && l->found());
    EXPECT_EQ(l->found()->record.entries, (std::vector<DirectoryEntry>{{Kind::Onion, "alice.onion"}}));
}

// The cases sit on both sides of the notice: 15 bits print none, 16 bits do. The skipped part
// appears for profile two, which has a rootless contact, and is left out for one, which has none.
// With nothing published the hint replaces the success line.
TEST_F(DirectoryTest, PublishCommandReportsCountsAndTheWorkNotice) {
    const std::string two = profile("two"), one = profile("one"), none = profile("none");
    pair(two, "two", profile("p"), "p");
    pair(two, "two", profile("q"), "q");
    add_contact(two, "r", identity_of(profile("r")), std::nullopt);
    pair(one, "one", profile("s"), "s");
    add_contact(none, "t", identity_of(profile("t")), std::nullopt);

    const std::string done = " — they can now find you by identity.\n";
    struct Case {
        std::string profile;
        const char* bits;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {two, "15", "✓ published your address to 2 contact(s) (1 skipped: no root yet)" + done},
        {one, "16", "computing proof of work (16 bits per contact)…\n✓ published your address to 1 contact(s)" + done},
        {none, "0", "no contacts with an established pairwise root yet — connect to someone once, then re-run.\n"},
    };
    for (const Case& c : cases) {
        // Overrides the fixture's zero bits for a single case; the scope ends with each round.
        test::EnvScope bits{{"WENDLAR_RELAY_POW", c.bits}};
        test::use_profile(c.profile);
        StringSink out;
        auto r = run_to_completion<void>(
            [&]() { return print_dir_publish(relay(), publish_entries("me.onion", std::nullopt), out); });
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(out.text(), c.printed);
    }
    EXPECT_EQ(publish_entries("o", "h:1"), (std::vector<DirectoryEntry>{{Kind::Onion, "o"}, {Kind::Direct, "h:1"}}));
    // An empty onion address adds no entry, so the record holds the direct address alone.
    EXPECT_EQ(publish_entries("", "h:1"), (std::vector<DirectoryEntry>{{Kind::Direct, "h:1"}}));
}

// Builds a successful lookup without a relay. The repeated 0xab byte makes the fingerprint in the
// report predictable: the heading shows it as four groups of "abab". The record's times are not
// filled in, as the printed lines don't show them.
DirectoryLookup found_with(std::vector<DirectoryEntry> entries) {
    DirectoryLookup::Found f;
    f.key.fill(0xab);
    f.record.entries = std::move(entries);
    return DirectoryLookup{std::move(f)};
}

TEST(DirectoryCommands, LookupLinesAndWhereDialGoes) {
    using Road = DialPlan::Road;
    const std::string heading = "📇 'ann' (abab abab abab abab) — current address(es):\n";
    const std::string onion_b = "   onion:  b.onion\n",
                      direct_a = "   direct: 10.0.0.1:5  (calls — reveals IP to you)\n";
    const std::string unusable = "'ann' has no usable address in their record.\n";
    struct Case {
        const char* what;
        DirectoryLookup lookup;
        std::string report;
        Road road;
        std::string address;
        std::string dial_text;
    };
    // The first case separates two rules: the report keeps record order, so the direct line comes
    // first, while dialing prefers the first onion. In the control character case the printed text
    // shows the bytes escaped, but plan.address must keep them unchanged, since it is what gets
    // dialled. The last three cases expect the same message from both functions.
    const std::vector<Case> cases = {
        {"onion wins whatever the order",
         found_with({{Kind::Direct, "10.0.0.1:5"}, {Kind::Onion, "b.onion"}, {Kind::Onion, "c.onion"}}),
         heading + direct_a + onion_b + "   onion:  c.onion\n", Road::Tor, "b.onion",
         "dialing 'ann' by identity over Tor → b.onion\n"},
        {"direct only", found_with({{Kind::Direct, "10.0.0.1:5"}, {Kind::Direct, "10.0.0.2:6"}}),
         heading + direct_a + "   direct: 10.0.0.2:6  (calls — reveals IP to you)\n", Road::Direct, "10.0.0.1:5",
         "dialing 'ann' by identity over a direct connection → 10.0.0.1:5\n"},
        {"no entries", found_with({}), heading, Road::None, "", unusable},
        {"controls in an address are shown, and the address is dialled as it is",
         found_with({{Kind::Onion, "x\x1b]0;y\x07.onion"}}), heading + "   onion:  x\\x1b]0;y\\x07.onion\n", Road::Tor,
         "x\x1b]0;y\x07.onion", "dialing 'ann' by identity over Tor → x\\x1b]0;y\\x07.onion\n"},
        {"unknown", DirectoryLookup{DirectoryLookup::UnknownContact{}},
         "no pinned contact named 'ann' (run 'contacts' to list them).\n", Road::None, "",
         "no pinned contact named 'ann' (run 'contacts' to list them).\n"},
        {"no root", DirectoryLookup{DirectoryLookup::NoPairwiseRoot{}},
         "no pairwise root for 'ann' yet — connect to them once (handshake) before resolving.\n", Road::None, "",
         "no pairwise root for 'ann' yet — connect to them once (handshake) before resolving.\n"},
        {"no record", DirectoryLookup{DirectoryLookup::NoCurrentRecord{}},
         "(no current directory record for 'ann' — have they published one?)\n", Road::None, "",
         "(no current directory record for 'ann' — have they published one?)\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lookup_report("ann", c.lookup), c.report) << c.what;
        const DialPlan plan = dial_plan("ann", c.lookup);
        EXPECT_EQ(plan.road, c.road) << c.what;
        EXPECT_EQ(plan.address, c.address) << c.what;
        EXPECT_EQ(plan.text, c.dial_text) << c.what;
    }
    // The direct address comes first and there are two onions, so neither the position nor a later
    // entry may decide which one is taken.
    const std::vector<DirectoryEntry> mixed = {{Kind::Direct, "A"}, {Kind::Onion, "B"}, {Kind::Onion, "C"}};
    const SplitAddresses split = split_addresses(mixed);
    EXPECT_EQ(split.onion, "B");
    EXPECT_EQ(split.direct, "A");
    EXPECT_FALSE(split_addresses(std::vector<DirectoryEntry>{}).onion);
}

}  // namespace
}  // namespace wendlar
