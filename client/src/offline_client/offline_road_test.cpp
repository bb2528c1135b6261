// Offline messages between two profiles through the program's own relay
// server on loopback: prekeys published by the poll and used up by the send,
// the outbox that waits for the relay, replayed envelopes, the hours a poll
// reads, media, and the refusals of a send.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "base/files.hpp"
#include "histdb/disappear.hpp"
#include "histdb/history.hpp"
#include "histdb/media_files.hpp"
#include "oskeystore/storage_key.hpp"
#include "rotate_client/rotation.hpp"
#include "testsupport/offline_clock.hpp"
#include "testsupport/offline_pair.hpp"
#include "testsupport/poll_stop.hpp"
#include "wendlar/core/media.hpp"
#include "wendlar/core/prekey.hpp"

namespace wendlar {
namespace {

using test::Pair;
using test::TestRelay;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::uint64_t real_now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

class OfflineRoad : public ::testing::Test {
protected:
    // Sets the offline clock to `secs`.
    void clock_at(std::uint64_t secs) { clock_.at(secs); }

    static std::optional<std::uint64_t> stored_poll_epoch(const test::Party& p) {
        test::use_profile(p.profile);
        auto file = read_file(profile_file_path(kPollEpochFileName));
        if (!file || file->size() != 8) return std::nullopt;
        return load_u64_be(file->data());
    }
    static void store_poll_epoch(const test::Party& p, std::uint64_t epoch) {
        test::use_profile(p.profile);
        ByteWriter w;
        w.u64(epoch);
        ASSERT_TRUE(write_atomic(profile_file_path(kPollEpochFileName), w.view()));
    }

    // Alice rotates her identity and Bob applies the rotation; `alice` and
    // `bob` then stand for the two with Alice's new key.
    static void rotate_alice(TestRelay& relay, test::Party& alice, test::Party& bob) {
        test::use_profile(alice.profile);
        ASSERT_TRUE(relay.run<RotationOutcome>([&]() { return rotate_identity(relay.address()); }));
        alice.key = bob.peer_key = load_identity().public_key();
        test::use_profile(bob.profile);
        auto applied = relay.run<std::vector<AppliedRotation>>([&]() { return apply_rotations(relay.address()); });
        ASSERT_TRUE(applied);
        ASSERT_EQ(applied->size(), 1u);
    }

    static std::vector<std::pair<bool, std::string>> history(const std::string& contact) {
        std::vector<std::pair<bool, std::string>> out;
        const auto rows = load_history(contact).value();
        for (const auto& row : rows) out.emplace_back(row.sent, row.text);
        return out;
    }

    test::OfflineClockScope clock_;
    test::EnvScope env_{{"WENDLAR_RELAY_POW", "0"},
                        {"WENDLAR_RELAY_KEY", std::nullopt},
                        {"WENDLAR_RELAY2", std::nullopt},
                        {"WENDLAR_RELAY_TCP", std::nullopt},
                        {"WENDLAR_COVER_TRAFFIC", std::nullopt},
                        {"WENDLAR_PROFILE", std::nullopt}};
};

TEST_F(OfflineRoad, OnePrekeyPullServesTenSendsEachWithAFreshPrekey) {
    TestRelay relay;
    Pair pair("prekey");
    const std::string no_prekey = "no_prekey: '" + pair.alice.peer_name +
                                  "' must come online to publish prekeys (or send with reduced security)";

    // Bob has never polled: nothing to mix in.
    auto refused = test::send_text(relay, pair.alice, "m0", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, no_prekey);

    // His first poll publishes a batch of ten; the first send takes all of
    // it, and each of ten sends uses one of them.
    EXPECT_THAT(test::texts(test::poll(relay, pair.bob)), IsEmpty());
    std::set<PrekeyId> batch;
    for (const auto& [id, secret] : pair.channel(pair.bob).prekeys) batch.insert(id);
    ASSERT_EQ(batch.size(), PREKEY_BATCH);
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < PREKEY_BATCH; ++i) {
        sent.push_back("m" + std::to_string(i));
        auto one = test::send_text(relay, pair.alice, sent.back(), false);
        ASSERT_TRUE(one) << "send " << i << ": " << one.error().message;
        EXPECT_EQ(one->delivered, 1u);
    }
    auto eleventh = test::send_text(relay, pair.alice, "m10", false);
    ASSERT_FALSE(eleventh);
    EXPECT_EQ(eleventh.error().message, no_prekey);
    sent.push_back("forced");
    ASSERT_TRUE(test::send_text(relay, pair.alice, sent.back(), true));

    auto polled = test::poll(relay, pair.bob);
    ASSERT_TRUE(polled) << polled.error().message;
    EXPECT_EQ(test::texts(polled), sent);
    // Every secret of the batch opened one message and is gone.
    for (const auto& [id, secret] : pair.channel(pair.bob).prekeys)
        EXPECT_FALSE(batch.contains(id)) << "a prekey of the batch was not used";

    // The sender's history holds the sends that succeeded, the receiver's
    // every message.
    std::vector<std::pair<bool, std::string>> mine, theirs;
    for (const auto& t : sent) {
        mine.emplace_back(true, t);
        theirs.emplace_back(false, t);
    }
    EXPECT_EQ(history(pair.alice.peer_name), mine);
    EXPECT_EQ(history(pair.bob.peer_name), theirs);
}

// The id that another process (another terminal command, of this profile
// or of another contact's) makes for a message of the same second.
std::string id_of_another_process(std::uint64_t now) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        // Only the id is made here: a child of a process with threads takes
        // no lock.
        const std::string id = new_message_id(now);
        const bool written = ::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    std::string id;
    char buf[128];
    for (ssize_t n; child > 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        id.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return id;
}

// Messages sent in the same second by two processes, as two terminal
// commands do, carry ids of their own; the receiver still dates them by
// the second that leads the id.
TEST_F(OfflineRoad, SendsInTheSameSecondHaveDistinctIdsAcrossProcesses) {
    const std::uint64_t now = real_now();
    clock_at(now);
    const std::string elsewhere = id_of_another_process(now);
    ASSERT_FALSE(elsewhere.empty());

    TestRelay relay;
    Pair pair("ids");
    auto one = test::send_text(relay, pair.alice, "one", true);
    auto two = test::send_text(relay, pair.alice, "two", true);
    ASSERT_TRUE(one && two);
    EXPECT_THAT((std::set<std::string>{elsewhere, one->id, two->id}), ::testing::SizeIs(3));

    auto polled = test::poll(relay, pair.bob);
    ASSERT_TRUE(polled);
    EXPECT_THAT(polled->messages, ElementsAre(PolledMessage{pair.bob.peer_name, one->id, "one"},
                                              PolledMessage{pair.bob.peer_name, two->id, "two"}));
    for (const std::string& id : {elsewhere, one->id})
        EXPECT_TRUE(std::regex_match(id, std::regex(std::to_string(now) + "-[0-9]+"))) << id;
    test::use_profile(pair.bob.profile);
    const auto rows = load_history(pair.bob.peer_name).value();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) EXPECT_EQ(row.ts_ms, static_cast<std::int64_t>(now) * 1000);
}

TEST_F(OfflineRoad, FetchedPrekeysAreCheckedAndThePreviousHourIsTried) {
    const std::uint64_t now = real_now();
    const std::uint64_t hour = offline_epoch(now);
    const Identity stranger = generate_identity();

    struct Case {
        const char* name;
        std::uint64_t epoch;
        bool with_bad_ones;  // a stranger's and an expired prekey come first
    };
    for (const Case& c : {Case{"current hour", hour, true}, Case{"previous hour", hour - 1, false}}) {
        SCOPED_TRACE(c.name);
        TestRelay relay;
        Pair pair(std::string("checks-") + (c.with_bad_ones ? "a" : "b"));
        clock_at(now);

        // Two good prekeys of Bob's, their secrets kept in his channel: one
        // that expires soon, and the one that lasts longer.
        OfflineChannel bob = pair.channel(pair.bob);
        test::use_profile(pair.bob.profile);
        const Identity bob_id = load_identity();
        auto soon = generate_prekeys(bob.prekeys, bob_id, 1, now + 1800);
        auto good = generate_prekeys(bob.prekeys, bob_id, 1, now + 3600);
        ASSERT_TRUE(soon && good);
        pair.save(pair.bob, bob);

        const Key32 seal = derive_prekey_seal_key(pair.root, pair.bob.key);
        const RelayToken at = prekey_locator(pair.root, pair.bob.key, c.epoch);
        if (c.with_bad_ones) {
            ASSERT_TRUE(relay.deposit(at, seal_prekey(seal, generate_prekey(stranger, now + 3600).public_prekey)));
            ASSERT_TRUE(relay.deposit(at, seal_prekey(seal, generate_prekey(bob_id, now).public_prekey)));
        }
        ASSERT_TRUE(relay.deposit(at, seal_prekey(seal, soon->front())));
        ASSERT_TRUE(relay.deposit(at, seal_prekey(seal, good->front())));

        auto sent = test::send_text(relay, pair.alice, "checked", false);
        ASSERT_TRUE(sent) << sent.error().message;
        EXPECT_THAT(test::texts(test::poll(relay, pair.bob)), ElementsAre("checked"));
        // It opened with the secret of the prekey that lasts longer, which is
        // now used up; the other one is kept.
        EXPECT_EQ(pair.channel(pair.bob).prekeys.count(good->front().id), 0u);
        EXPECT_EQ(pair.channel(pair.bob).prekeys.count(soon->front().id), 1u);
    }
}

TEST_F(OfflineRoad, QueuedMessagesGoOutWithTheNextSendOrPollAndArriveOnce) {
    TestRelay relay;
    Pair pair("outbox");
    const std::string down = test::dead_relay();

    auto queued = test::send_text_to(down, pair.alice, "q1", true);
    ASSERT_TRUE(queued) << queued.error().message;
    EXPECT_EQ(queued->delivered, 0u);
    const OfflineChannel waiting = pair.channel(pair.alice);
    ASSERT_EQ(waiting.outbox.size(), 1u);
    const Bytes q1_envelope = waiting.outbox[0].envelope;
    // A send that delivered nothing is still a sent message.
    EXPECT_THAT(history(pair.alice.peer_name), ElementsAre(std::pair{true, "q1"}));

    auto both = test::send_text(relay, pair.alice, "q2", true);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->delivered, 2u);
    EXPECT_THAT(pair.channel(pair.alice).outbox, IsEmpty());

    // The same envelope once more, as a re-send after a lost save would put it.
    ASSERT_TRUE(relay.deposit(mailbox_locator(pair.root, pair.alice.key, offline_epoch(real_now())), q1_envelope));

    // Queued while the relay is down, sent by the next poll though nothing
    // arrives for Alice.
    ASSERT_TRUE(test::send_text_to(down, pair.alice, "q3", true));
    EXPECT_THAT(test::texts(test::poll(relay, pair.alice)), IsEmpty());
    EXPECT_THAT(pair.channel(pair.alice).outbox, IsEmpty());

    EXPECT_THAT(test::texts(test::poll(relay, pair.bob)), ElementsAre("q1", "q2", "q3"));
    EXPECT_THAT(test::texts(test::poll(relay, pair.bob)), IsEmpty()) << "the pull burnt them";
    EXPECT_THAT(history(pair.bob.peer_name),
                ElementsAre(std::pair{false, "q1"}, std::pair{false, "q2"}, std::pair{false, "q3"}));
}

TEST_F(OfflineRoad, APollReadsTheHoursSinceTheLastCompleteOneAndTheHourBefore) {
    TestRelay relay;
    Pair pair("epochs");
    const std::uint64_t h = offline_epoch(real_now());
    auto at_hour = [](std::uint64_t epoch, std::uint64_t secs = 60) { return epoch * kSecsPerEpoch + secs; };
    auto stamps = [&] {
        std::vector<std::pair<std::string, std::int64_t>> out;
        test::use_profile(pair.bob.profile);
        const auto rows = load_history(pair.bob.peer_name).value();
        for (const auto& row : rows) out.emplace_back(row.text, row.ts_ms);
        return out;
    };

    clock_at(at_hour(h - 1));
    ASSERT_TRUE(test::send_text(relay, pair.alice, "last hour", true));

    // The first poll of a profile reads the current hour and the one before.
    clock_at(at_hour(h, 30));
    EXPECT_THAT(test::texts(test::poll(relay, pair.bob)), ElementsAre("last hour"));
    EXPECT_EQ(stored_poll_epoch(pair.bob), h);

    // A sender whose clock is four minutes behind, just after the hour:
    // still the hour the receiver has left.
    clock_at(at_hour(h) - 180);
    ASSERT_TRUE(test::send_text(relay, pair.alice, "skewed", true));
    clock_at(at_hour(h, 120));
    EXPECT_THAT(test::texts(test::poll(relay, pair.bob)), ElementsAre("skewed"));

    // Older hours only from the epoch stored.
    clock_at(at_hour(h - 2));
    ASSERT_TRUE(test::send_text(relay, pair.alice, "two hours back", true));
    clock_at(at_hour(h, 180));
    EXPECT_THAT(test::texts(test::poll(relay, pair.bob)), IsEmpty());
    store_poll_epoch(pair.bob, h - 2);
    EXPECT_THAT(test::texts(test::poll(relay, pair.bob)), ElementsAre("two hours back"));
    EXPECT_EQ(stored_poll_epoch(pair.bob), h);
    // Each is stamped with the time its sender sent it, not the poll's.
    EXPECT_THAT(stamps(), ElementsAre(std::pair<std::string, std::int64_t>{"two hours back", at_hour(h - 2) * 1000},
                                      std::pair<std::string, std::int64_t>{"last hour", at_hour(h - 1) * 1000},
                                      std::pair<std::string, std::int64_t>{"skewed", (at_hour(h) - 180) * 1000}));

    // An epoch ahead of the clock is set back.
    store_poll_epoch(pair.bob, h + 5);
    EXPECT_THAT(test::texts(test::poll(relay, pair.bob)), IsEmpty());
    EXPECT_EQ(stored_poll_epoch(pair.bob), h);

    // Twenty days back: the poll starts 336 hours before the current one.
    clock_at(at_hour(h - POLL_LOOKBACK_EPOCHS - 1));
    ASSERT_TRUE(test::send_text(relay, pair.alice, "too old", true));
    clock_at(at_hour(h - POLL_LOOKBACK_EPOCHS));
    ASSERT_TRUE(test::send_text(relay, pair.alice, "oldest", true));
    clock_at(at_hour(h));
    store_poll_epoch(pair.bob, h - 480);
    EXPECT_THAT(test::texts(test::poll(relay, pair.bob)), ElementsAre("oldest"));

    // A poll whose pulls fail leaves the epoch where it was.
    store_poll_epoch(pair.bob, h - 2);
    test::use_profile(pair.bob.profile);
    auto failed = run_to_completion<OfflinePollResult>([]() { return offline_poll(test::dead_relay()); });
    ASSERT_TRUE(failed);
    EXPECT_THAT(failed->messages, IsEmpty());
    EXPECT_TRUE(poll_unreachable_error(*failed));
    EXPECT_EQ(stored_poll_epoch(pair.bob), h - 2);
}

// Mailboxes that hold more than one reply's worth are read to the end by
// one poll, up to its bound, which it reports.
TEST_F(OfflineRoad, APollDrainsMailboxesThatDoNotFitOneReply) {
    for (const auto& [count, size] : {std::pair<int, std::size_t>{6, 24'000}, {3, 64'000}}) {
        SCOPED_TRACE(size);
        TestRelay relay;
        Pair pair("drain-" + std::to_string(size));
        std::vector<std::string> sent;
        for (int i = 0; i < count; ++i) {
            sent.push_back(std::string(size, static_cast<char>('a' + i)));
            ASSERT_TRUE(test::send_text(relay, pair.alice, sent.back(), true));
        }
        auto polled = test::poll(relay, pair.bob);
        ASSERT_TRUE(polled) << polled.error().message;
        EXPECT_EQ(test::texts(polled), sent);
        EXPECT_FALSE(polled->more_waiting);
        EXPECT_THAT(test::texts(test::poll(relay, pair.bob)), IsEmpty());
    }

    // Past the bound the rest waits for the next poll, and the hour with it.
    TestRelay relay;
    Pair pair("drain-bound");
    const std::uint64_t hour = offline_epoch(real_now());
    OfflineChannel alice = pair.channel(pair.alice);
    const std::string big(60'000, 'x');
    for (std::uint64_t i = 0; i <= kMaxMailboxRepliesPerPoll; ++i) {
        auto envelope = seal_async_message(
            alice, encode_offline_payload(std::to_string(i), kOfflineKindText, as_bytes(big + std::to_string(i))));
        ASSERT_TRUE(envelope);
        ASSERT_TRUE(relay.deposit(mailbox_locator(pair.root, pair.alice.key, hour), *envelope));
    }
    pair.save(pair.alice, alice);
    store_poll_epoch(pair.bob, hour);
    auto first = test::poll(relay, pair.bob);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->messages.size(), kMaxMailboxRepliesPerPoll);
    EXPECT_TRUE(first->more_waiting);
    EXPECT_EQ(stored_poll_epoch(pair.bob), hour);
    auto second = test::poll(relay, pair.bob);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->messages.size(), 1u);
    EXPECT_EQ(second->messages[0].text, big + std::to_string(kMaxMailboxRepliesPerPoll));
    EXPECT_FALSE(second->more_waiting);
}

// A poll stopped after any step of a reply, as a kill there would stop it:
// the next poll stores every message once, the channel opens what comes
// next (with a prekey), and no prekey that a sender took is offered again.
TEST_F(OfflineRoad, APollStoppedAtAnyStepLosesNothing) {
    int serial = 0;
    for (const PollStep step : {PollStep::Peeked, PollStep::Stored, PollStep::ChannelSaved, PollStep::Pulled}) {
        SCOPED_TRACE(static_cast<int>(step));
        TestRelay relay;
        Pair pair("stopped-" + std::to_string(serial++));
        ASSERT_TRUE(test::poll(relay, pair.bob));
        std::set<PrekeyId> first_batch;
        for (const auto& [id, secret] : pair.channel(pair.bob).prekeys) first_batch.insert(id);
        ASSERT_TRUE(test::send_text(relay, pair.alice, "one", false));
        ASSERT_TRUE(test::send_text(relay, pair.alice, "two", true));
        {
            test::PollStopScope stop(step);
            EXPECT_THROW((void)test::poll(relay, pair.bob), test::PollStopped);
        }
        auto again = test::poll(relay, pair.bob);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_THAT(again->lost, IsEmpty());
        EXPECT_THAT(history(pair.bob.peer_name), ElementsAre(std::pair{false, "one"}, std::pair{false, "two"}));

        // What senders are offered now is a batch of its own.
        const std::uint64_t hour = offline_epoch(real_now());
        const Key32 seal = derive_prekey_seal_key(pair.root, pair.bob.key);
        for (const std::uint64_t e : {hour, hour - 1}) {
            auto offered = relay.peek(prekey_locator(pair.root, pair.bob.key, e));
            ASSERT_TRUE(offered);
            for (const auto& blob : *offered) {
                auto pub = open_sealed_prekey(seal, blob);
                ASSERT_TRUE(pub);
                EXPECT_FALSE(first_batch.contains(pub->id)) << "a prekey a sender took is offered again";
            }
        }
        auto three = test::send_text(relay, pair.alice, "three", false);
        ASSERT_TRUE(three) << three.error().message;
        auto last = test::poll(relay, pair.bob);
        ASSERT_TRUE(last);
        EXPECT_THAT(test::texts(last), ElementsAre("three"));
        EXPECT_THAT(last->lost, IsEmpty());
    }
}

// A fresh batch goes out when the hours senders look at offer
// PREKEY_LOW_WATER or fewer prekeys with enough life left; held prekeys are
// never published again.
TEST_F(OfflineRoad, PrekeysAreReplenishedWhenFewAreOffered) {
    struct Case {
        std::size_t offered;
        std::uint64_t life;
        std::size_t held_after;
    };
    const std::uint64_t now = real_now();
    for (const Case& c : {Case{3, PREKEY_LIFETIME_SECS, 3 + PREKEY_BATCH}, Case{4, PREKEY_LIFETIME_SECS, 4},
                          Case{4, 3600, 4 + PREKEY_BATCH}}) {
        SCOPED_TRACE(c.offered * 100000 + c.life);
        TestRelay relay;
        Pair pair("lowwater-" + std::to_string(c.offered) + "-" + std::to_string(c.life));
        clock_at(now);
        OfflineChannel bob = pair.channel(pair.bob);
        test::use_profile(pair.bob.profile);
        auto published = generate_prekeys(bob.prekeys, load_identity(), c.offered, now + c.life);
        ASSERT_TRUE(published);
        pair.save(pair.bob, bob);
        const Key32 seal = derive_prekey_seal_key(pair.root, pair.bob.key);
        for (const auto& pub : *published)
            ASSERT_TRUE(
                relay.deposit(prekey_locator(pair.root, pair.bob.key, offline_epoch(now)), seal_prekey(seal, pub)));

        ASSERT_TRUE(test::poll(relay, pair.bob));
        EXPECT_EQ(pair.channel(pair.bob).prekeys.size(), c.held_after);
        auto sent = test::send_text(relay, pair.alice, "pcs", false);
        EXPECT_TRUE(sent) << sent.error().message;
        EXPECT_THAT(test::texts(test::poll(relay, pair.bob)), ElementsAre("pcs"));
    }
}

// A prekey that a sender used shortly before it expired still opens the
// message after it has expired: its secret outlives it by the relay's
// time-to-live.
TEST_F(OfflineRoad, AMessageSealedToAPrekeyJustBeforeItExpiresStillOpens) {
    TestRelay relay;
    Pair pair("expiring");
    const std::uint64_t now = real_now();
    clock_at(now);
    OfflineChannel bob = pair.channel(pair.bob);
    test::use_profile(pair.bob.profile);
    auto published = generate_prekeys(bob.prekeys, load_identity(), 1, now + 3600);
    ASSERT_TRUE(published);
    pair.save(pair.bob, bob);
    ASSERT_TRUE(relay.deposit(prekey_locator(pair.root, pair.bob.key, offline_epoch(now)),
                              seal_prekey(derive_prekey_seal_key(pair.root, pair.bob.key), published->front())));
    store_poll_epoch(pair.bob, offline_epoch(now));

    clock_at(now + 1800);
    auto sent = test::send_text(relay, pair.alice, "just in time", false);
    ASSERT_TRUE(sent) << sent.error().message;
    clock_at(now + 7200);
    auto polled = test::poll(relay, pair.bob);
    ASSERT_TRUE(polled);
    EXPECT_THAT(test::texts(polled), ElementsAre("just in time"));
    EXPECT_THAT(polled->lost, IsEmpty());
}

TEST_F(OfflineRoad, MediaIsFetchedFromItsChunksOrMarkedFailed) {
    Bytes content(60'000);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);

    struct Case {
        const char* name;
        std::optional<std::uint32_t> announced;  // a chunk count other than the real one
        bool deposit_all = true;
        bool fetched = false;
    };
    const Case cases[] = {
        {"complete", std::nullopt, true, true},
        {"a chunk missing", std::nullopt, false, false},
        {"no chunks", 0u, true, false},
        {"too many chunks", MEDIA_MAX_CHUNKS, true, false},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelay relay;
        Pair pair("media-" + std::to_string(serial++));
        auto media = encrypt_media(content, "image/png", real_now() + 3600);
        ASSERT_TRUE(media);
        ASSERT_EQ(media->chunks.size(), 2u);
        for (std::uint32_t i = 0; i < media->chunks.size(); ++i) {
            if (c.deposit_all || i == 0) {
                ASSERT_TRUE(relay.deposit(derive_media_chunk_token(media->salt, i), media->chunks[i]));
            }
        }
        MediaHeader header = *media;
        if (c.announced) header.chunk_count = *c.announced;

        test::use_profile(pair.alice.profile);
        auto sent = relay.run<OfflineSendResult>([&]() {
            return offline_send(relay.address(), pair.alice.peer_name, encode_media_header(header), kOfflineKindMedia,
                                true);
        });
        ASSERT_TRUE(sent) << sent.error().message;

        auto polled = test::poll(relay, pair.bob);
        ASSERT_TRUE(polled);
        ASSERT_EQ(polled->messages.size(), 1u);
        const PolledMessage& got = polled->messages[0];
        EXPECT_EQ(got.id, sent->id);
        if (!c.fetched) {
            EXPECT_EQ(got.text, MEDIA_FAILED_TEXT);
            continue;
        }
        // Stored under an id of Bob's own, not the sender's message id.
        const auto local_id = media_id_of(got.text);
        ASSERT_TRUE(local_id) << got.text;
        EXPECT_NE(*local_id, sent->id);
        EXPECT_EQ(got.text, media_marker(*local_id, "image/png"));
        EXPECT_THAT(history(pair.bob.peer_name), ElementsAre(std::pair{false, got.text}));
        test::use_profile(pair.bob.profile);
        auto file = read_file(media_path(*local_id));
        ASSERT_TRUE(file);
        auto plain = open_at_rest(storage_key(), media_at_rest_label(*local_id), *file);
        ASSERT_TRUE(plain);
        EXPECT_EQ(*plain, concat({as_bytes(std::string_view("\x09image/png")), content}));
        // Peeked, not pulled: the chunks stay for other readers.
        EXPECT_EQ(relay.peek(derive_media_chunk_token(media->salt, 0))->size(), 1u);
    }
}

TEST_F(OfflineRoad, RefusedSends) {
    TestRelay relay;
    Pair pair("refused");
    const std::string down = test::dead_relay();

    test::use_profile(pair.alice.profile);
    ASSERT_TRUE(update_contacts([](ContactBook& book) {
        book["rootless-refused"] = Contact{};
        return true;
    }));
    std::string upper = pair.alice.peer_name;
    upper[0] = 'B';
    for (const auto& [name, error] : std::initializer_list<std::pair<std::string, std::string>>{
             {upper, "unknown contact '" + upper + "'"},
             {"rootless-refused", "no pairwise root for 'rootless-refused' yet — connect once first"}}) {
        test::use_profile(pair.alice.profile);
        auto got = run_to_completion<OfflineSendResult>(
            [&]() { return offline_send_and_record(down, name, "x", true); });
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, error);
    }

    // 255 waiting: one more fits, the next one does not.
    OfflineChannel full = pair.channel(pair.alice);
    for (std::uint64_t i = 0; i < OUTBOX_LIMIT - 1; ++i)
        full.outbox.push_back(OutboxEntry{Bytes(16, 0xee), 1000 + i, false});
    pair.save(pair.alice, full);
    auto last = test::send_text_to(down, pair.alice, "fits", true);
    ASSERT_TRUE(last);
    EXPECT_EQ(pair.channel(pair.alice).outbox.size(), OUTBOX_LIMIT);
    auto over = test::send_text_to(down, pair.alice, "over", true);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "outbox full for '" + pair.alice.peer_name + "'");
    EXPECT_EQ(pair.channel(pair.alice).outbox.size(), OUTBOX_LIMIT);
    EXPECT_THAT(history(pair.alice.peer_name), ElementsAre(std::pair{true, "fits"}));

    // With the relay back, the next send delivers the queue and itself.
    auto back = test::send_text(relay, pair.alice, "back", true);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->delivered, OUTBOX_LIMIT + 1);
    EXPECT_THAT(pair.channel(pair.alice).outbox, IsEmpty());
}

TEST_F(OfflineRoad, PrekeysStayAvailableForEveryHourInWhichTheRecipientPolls) {
    TestRelay relay;
    Pair pair("hours");
    const std::uint64_t base = offline_epoch(real_now()) * kSecsPerEpoch - 500 * kSecsPerEpoch;

    // Ten sends over some seventeen days, each in an hour in which Bob polled
    // (every other one in the hour after it); past fourteen days the first
    // batches have expired.
    const std::uint64_t hours[] = {0, 1, 3, 4, 6, 26, 50, 51, 200, 400};
    std::vector<std::string> sent, received;
    for (std::size_t i = 0; i < std::size(hours); ++i) {
        clock_at(base + hours[i] * kSecsPerEpoch + 60);
        auto polled = test::poll(relay, pair.bob);
        ASSERT_TRUE(polled) << polled.error().message;
        EXPECT_THAT(polled->lost, IsEmpty()) << "hour " << hours[i] << ": " << polled->failed << " of "
                                             << polled->requests << " requests failed " << polled->first_failure;
        for (auto& t : test::texts(polled)) received.push_back(t);
        clock_at(base + hours[i] * kSecsPerEpoch + (i % 2 == 0 ? 120 : kSecsPerEpoch + 60));
        auto one = test::send_text(relay, pair.alice, "m" + std::to_string(i), false);
        ASSERT_TRUE(one) << "send " << i << ": " << one.error().message;
        EXPECT_EQ(one->relay_failure, "") << "send " << i;
        sent.push_back("m" + std::to_string(i));
    }
    // Two hours after Bob's last poll nothing is offered on the relay, but a
    // prekey kept from the last pull still serves.
    clock_at(base + 402 * kSecsPerEpoch + 120);
    auto late = test::send_text(relay, pair.alice, "late", false);
    ASSERT_TRUE(late) << late.error().message;
    sent.push_back("late");

    auto last = test::poll(relay, pair.bob);
    for (auto& t : test::texts(last)) received.push_back(t);
    EXPECT_EQ(received, sent);
    EXPECT_THAT(last->lost, IsEmpty());
}

// Whether or not either side had a channel file before Alice rotated,
// both directions work after Bob re-pinned her, with prekeys.
TEST_F(OfflineRoad, ARotationKeepsBothDirectionsWhicheverChannelsExisted) {
    struct Case {
        bool alice_had_one, bob_had_one;
    };
    for (const Case c : {Case{false, true}, Case{true, false}, Case{false, false}, Case{true, true}}) {
        const std::string tag = std::string("rot-") + (c.alice_had_one ? "a" : "") + (c.bob_had_one ? "b" : "");
        SCOPED_TRACE(tag);
        TestRelay relay;
        Pair pair(tag);
        // A poll saves the channel it publishes prekeys from; Alice's holds a
        // message the relay has not taken yet, which goes out after her
        // rotation.
        std::vector<std::string> to_bob_texts;
        if (c.alice_had_one) {
            ASSERT_TRUE(test::poll(relay, pair.alice));
            ASSERT_TRUE(test::send_text_to(test::dead_relay(), pair.alice, "queued before", true));
            to_bob_texts.push_back("queued before");
        }
        to_bob_texts.push_back("to bob");
        if (c.bob_had_one) {
            ASSERT_TRUE(test::poll(relay, pair.bob));
        }

        test::Party alice = pair.alice, bob = pair.bob;
        ASSERT_NO_FATAL_FAILURE(rotate_alice(relay, alice, bob));

        ASSERT_TRUE(test::poll(relay, alice));
        auto first_at_bob = test::poll(relay, bob);
        ASSERT_TRUE(first_at_bob);
        EXPECT_THAT(first_at_bob->discarded, IsEmpty());
        auto to_bob = test::send_text(relay, alice, "to bob", false);
        ASSERT_TRUE(to_bob) << to_bob.error().message;
        auto to_alice = test::send_text(relay, bob, "to alice", false);
        ASSERT_TRUE(to_alice) << to_alice.error().message;
        auto at_bob = test::poll(relay, bob);
        std::vector<std::string> got = test::texts(first_at_bob);
        for (auto& t : test::texts(at_bob)) got.push_back(t);
        EXPECT_EQ(got, to_bob_texts);
        EXPECT_THAT(at_bob->lost, IsEmpty());
        EXPECT_THAT(at_bob->discarded, IsEmpty());
        auto at_alice = test::poll(relay, alice);
        EXPECT_THAT(test::texts(at_alice), ElementsAre("to alice"));
        EXPECT_THAT(at_alice->lost, IsEmpty());
    }
}

// A message Alice deposited before she rotated lies under her old key's
// mailbox, which Bob's polls no longer read once he has re-pinned her: the
// check that re-pins reads it first.
TEST_F(OfflineRoad, AMessageSentJustBeforeARotationIsReadByTheCheckThatRePins) {
    TestRelay relay;
    Pair pair("rot-in-flight");
    ASSERT_TRUE(test::poll(relay, pair.bob));
    auto before = test::send_text(relay, pair.alice, "before", false);
    ASSERT_TRUE(before && before->delivered == 1);

    test::Party alice = pair.alice, bob = pair.bob;
    ASSERT_NO_FATAL_FAILURE(rotate_alice(relay, alice, bob));
    EXPECT_THAT(history(pair.bob.peer_name), ElementsAre(std::pair{false, "before"}));

    ASSERT_TRUE(test::send_text(relay, alice, "after", false));
    auto polled = test::poll(relay, bob);
    ASSERT_TRUE(polled);
    EXPECT_THAT(test::texts(polled), ElementsAre("after"));
    EXPECT_THAT(polled->lost, IsEmpty());
    EXPECT_THAT(history(pair.bob.peer_name), ElementsAre(std::pair{false, "before"}, std::pair{false, "after"}));
}

// A sender stopped once its message is queued, or right after its deposit,
// as a kill there would: the message is in its history already, the next
// send deposits it (again), and the receiver shows it once and warns of
// nothing.
TEST_F(OfflineRoad, ASenderStoppedBeforeOrAfterItsDepositLosesNothingAndWarnsOfNothing) {
    int serial = 0;
    for (const SendStep step : {SendStep::Queued, SendStep::Deposited}) {
        SCOPED_TRACE(static_cast<int>(step));
        TestRelay relay;
        Pair pair("killed-" + std::to_string(serial++));
        ASSERT_TRUE(test::poll(relay, pair.bob));
        {
            test::SendStopScope stop(step);
            EXPECT_THROW((void)test::send_text(relay, pair.alice, "one", false), test::SendStopped);
        }
        EXPECT_THAT(history(pair.alice.peer_name), ElementsAre(std::pair{true, "one"}));
        EXPECT_EQ(pair.channel(pair.alice).outbox.size(), 1u);
        auto between = test::poll(relay, pair.bob);
        ASSERT_TRUE(between);
        ASSERT_TRUE(test::send_text(relay, pair.alice, "two", false));
        auto after = test::poll(relay, pair.bob);
        ASSERT_TRUE(after);
        std::vector<std::string> got = test::texts(between);
        for (auto& t : test::texts(after)) got.push_back(t);
        EXPECT_THAT(got, ElementsAre("one", "two"));
        for (const auto* polled : {&between, &after}) {
            EXPECT_THAT((*polled)->lost, IsEmpty());
            EXPECT_THAT((*polled)->discarded, IsEmpty());
        }
        EXPECT_THAT(history(pair.alice.peer_name), ElementsAre(std::pair{true, "one"}, std::pair{true, "two"}));
    }
}

// Whoever can see a mailbox's token can leave anything under it: what does
// not open is no message of the contact's and is reported as discarded, an
// envelope seen before is dropped without a word, and messages are lost
// only when the channel knows they are.
TEST_F(OfflineRoad, GarbageAndReplaysUnderAMailboxAreNotLostMessages) {
    TestRelay relay;
    Pair pair("garbage");
    const RelayToken box = mailbox_locator(pair.root, pair.alice.key, offline_epoch(real_now()));
    ASSERT_TRUE(test::send_text(relay, pair.alice, "one", true));
    const Bytes one = relay.peek(box)->front();
    EXPECT_THAT(test::texts(test::poll(relay, pair.bob)), ElementsAre("one"));

    ASSERT_TRUE(relay.deposit(box, Bytes(280, 0x42)));
    ASSERT_TRUE(relay.deposit(box, one));
    ASSERT_TRUE(relay.deposit(box, Bytes(1304, 0x07)));
    auto polled = test::poll(relay, pair.bob);
    ASSERT_TRUE(polled);
    EXPECT_THAT(test::texts(polled), IsEmpty());
    EXPECT_THAT(polled->lost, IsEmpty());
    EXPECT_THAT(polled->discarded, ElementsAre(ContactCount{pair.bob.peer_name, 2}));

    // Read past: the message the one read passed over is lost, and said so
    // once; when it comes, it is dropped without a word.
    OfflineChannel alice = pair.channel(pair.alice);
    auto two = seal_async_message(alice, encode_offline_payload("", kOfflineKindText, as_bytes(std::string("two"))));
    auto three = seal_async_message(alice,
                                    encode_offline_payload("", kOfflineKindText, as_bytes(std::string("three"))));
    ASSERT_TRUE(two && three);
    pair.save(pair.alice, alice);
    ASSERT_TRUE(relay.deposit(box, *three));
    auto passed = test::poll(relay, pair.bob);
    ASSERT_TRUE(passed);
    EXPECT_THAT(test::texts(passed), ElementsAre("three"));
    EXPECT_THAT(passed->lost, ElementsAre(ContactCount{pair.bob.peer_name, 1}));
    ASSERT_TRUE(relay.deposit(box, *two));
    auto late = test::poll(relay, pair.bob);
    ASSERT_TRUE(late);
    EXPECT_THAT(test::texts(late), IsEmpty());
    EXPECT_THAT(late->lost, IsEmpty());
    EXPECT_THAT(late->discarded, IsEmpty());
}

TEST_F(OfflineRoad, ARotationCarriesBothChannelsOver) {
    TestRelay relay;
    Pair pair("rotate");
    // Alice has published prekeys; Bob used one of them.
    ASSERT_TRUE(test::poll(relay, pair.alice));
    ASSERT_TRUE(test::send_text(relay, pair.bob, "b1", false));
    EXPECT_THAT(test::texts(test::poll(relay, pair.alice)), ElementsAre("b1"));
    ASSERT_TRUE(test::send_text(relay, pair.alice, "a1", true));
    EXPECT_THAT(test::texts(test::poll(relay, pair.bob)), ElementsAre("a1"));
    const OfflineChannel alice_before = pair.channel(pair.alice);
    ASSERT_EQ(alice_before.send_counter, 1u);

    // Bob rotates, Alice re-pins him.
    test::use_profile(pair.bob.profile);
    ASSERT_TRUE(relay.run<RotationOutcome>([&]() { return rotate_identity(relay.address()); }));
    const PublicKey bob_new = load_identity().public_key();
    test::use_profile(pair.alice.profile);
    auto applied = relay.run<std::vector<AppliedRotation>>([&]() { return apply_rotations(relay.address()); });
    ASSERT_TRUE(applied);
    ASSERT_EQ(applied->size(), 1u);

    // Alice's chain goes on under the new name: no counter starts at 0
    // again, and her prekey secrets came along.
    test::Party alice = pair.alice, bob = pair.bob;
    alice.peer_key = bob_new;
    bob.key = bob_new;
    const OfflineChannel alice_after = pair.channel(alice);
    EXPECT_EQ(alice_after.send_counter, alice_before.send_counter);
    EXPECT_EQ(alice_after.prekeys, alice_before.prekeys);
    EXPECT_FALSE(std::filesystem::exists(offline_channel_path(offline_owner_text(alice.key), pair.bob.key)));

    // Both ways still work, with prekeys.
    ASSERT_TRUE(test::poll(relay, bob));
    auto a2 = test::send_text(relay, alice, "a2", false);
    ASSERT_TRUE(a2) << a2.error().message;
    auto at_bob = test::poll(relay, bob);
    EXPECT_THAT(test::texts(at_bob), ElementsAre("a2"));
    EXPECT_THAT(at_bob->lost, IsEmpty());
    auto b2 = test::send_text(relay, bob, "b2", false);
    ASSERT_TRUE(b2) << b2.error().message;
    auto at_alice = test::poll(relay, alice);
    EXPECT_THAT(test::texts(at_alice), ElementsAre("b2"));
    EXPECT_THAT(at_alice->lost, IsEmpty());

    // What does not open under the new key is counted, not dropped unseen.
    ASSERT_TRUE(relay.deposit(mailbox_locator(pair.root, bob_new, offline_epoch(real_now())), Bytes(300, 0x42)));
    auto unopened = test::poll(relay, alice);
    ASSERT_TRUE(unopened);
    EXPECT_THAT(unopened->discarded, ElementsAre(ContactCount{alice.peer_name, 1}));
}

TEST_F(OfflineRoad, ReceivedMediaAndTextsNeverNameAFileTheSenderChose) {
    TestRelay relay;
    Pair pair("media-ids");
    const std::string same_id = "1718000000-0";

    // Two photos under one message id (as two senders' processes make them).
    auto deposit_payload = [&](std::uint8_t kind, ByteView body) {
        OfflineChannel alice = pair.channel(pair.alice);
        auto envelope = seal_async_message(alice, encode_offline_payload(same_id, kind, body));
        ASSERT_TRUE(envelope);
        pair.save(pair.alice, alice);
        ASSERT_TRUE(relay.deposit(mailbox_locator(pair.root, pair.alice.key, offline_epoch(real_now())), *envelope));
    };
    for (const std::string_view content : {"first photo", "second photo"}) {
        auto media = encrypt_media(as_bytes(content), "image/png", real_now() + 3600);
        ASSERT_TRUE(media);
        for (std::uint32_t i = 0; i < media->chunks.size(); ++i)
            ASSERT_TRUE(relay.deposit(derive_media_chunk_token(media->salt, i), media->chunks[i]));
        deposit_payload(kOfflineKindMedia, encode_media_header(*media));
    }
    auto polled = test::poll(relay, pair.bob);
    ASSERT_TRUE(polled);
    ASSERT_EQ(polled->messages.size(), 2u);
    std::vector<std::string> ids;
    test::use_profile(pair.bob.profile);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto id = media_id_of(polled->messages[i].text);
        ASSERT_TRUE(id);
        ids.emplace_back(*id);
        auto plain = open_at_rest(storage_key(), media_at_rest_label(*id), *read_file(media_path(*id)));
        ASSERT_TRUE(plain);
        EXPECT_EQ(as_text(*plain), "\x09image/png" + std::string(i == 0 ? "first photo" : "second photo"));
    }
    EXPECT_NE(ids[0], ids[1]);

    // A text dressed as a media record of Bob's is kept as a text.
    const std::string fake = "\x02" + ids[0] + "\x02image/png";
    deposit_payload(kOfflineKindText, as_bytes(fake));
    auto text = test::poll(relay, pair.bob);
    ASSERT_TRUE(text);
    ASSERT_EQ(text->messages.size(), 1u);
    EXPECT_EQ(text->messages[0].text, "\uFFFD" + ids[0] + "\x02image/png");
    EXPECT_FALSE(media_id_of(history(pair.bob.peer_name).back().second));
}

}  // namespace
}  // namespace wendlar
