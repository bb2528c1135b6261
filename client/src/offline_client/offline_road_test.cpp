// Offline messages between two profiles through the program's own relay
// server on loopback: prekeys published by the poll and used up by the send,
// the outbox that waits for the relay, replayed envelopes, the hours a poll
// reads, media, and the refusals of a send.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <regex>

#include "histdb/history.hpp"
#include "mailbox/media_files.hpp"
#include "main/files.hpp"
#include "oskeystore/storage_key.hpp"
#include "testsupport/offline_pair.hpp"
#include "wendlar/core/media.hpp"
#include "wendlar/core/prekey.hpp"

// g++ 12 takes the frame allocation of some coroutines for a mismatched
// new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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
    void TearDown() override { offline_testing::set_clock({}); }

    // Sets the offline clock to `secs`.
    static void clock_at(std::uint64_t secs) {
        offline_testing::set_clock([secs] { return secs; });
    }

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

    static std::vector<std::pair<bool, std::string>> history(const std::string& contact) {
        std::vector<std::pair<bool, std::string>> out;
        for (const auto& row : load_history(contact)) out.emplace_back(row.sent, row.text);
        return out;
    }

    test::EnvScope env_{{"WENDLAR_RELAY_POW", "0"},     {"WENDLAR_RELAY_KEY", std::nullopt},
                        {"WENDLAR_RELAY2", std::nullopt}, {"WENDLAR_RELAY_TCP", std::nullopt},
                        {"WENDLAR_COVER_TRAFFIC", std::nullopt}, {"WENDLAR_PROFILE", std::nullopt}};
};

TEST_F(OfflineRoad, PrekeysFromThePollAreUsedOnceThenTheSendMustBeForced) {
    TestRelay relay;
    Pair pair("prekey");
    const std::string no_prekey = "no_prekey: '" + pair.alice.peer_name +
                                  "' must come online to publish prekeys (or send with reduced security)";

    // Bob has never polled: nothing to mix in.
    auto refused = test::send_text(relay, pair.alice, "one", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, no_prekey);

    // His first poll publishes a batch of ten.
    EXPECT_THAT(test::texts(test::poll(relay, pair.bob)), IsEmpty());
    EXPECT_EQ(pair.channel(pair.bob).prekeys.size(), PREKEY_BATCH);

    auto first = test::send_text(relay, pair.alice, "one", false);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->delivered, 1u);
    EXPECT_TRUE(std::regex_match(first->id, std::regex("[0-9]+-[0-9]+")));

    // The pull burnt the rest of the batch.
    auto second = test::send_text(relay, pair.alice, "two", false);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, no_prekey);
    auto forced = test::send_text(relay, pair.alice, "two", true);
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->delivered, 1u);

    auto polled = test::poll(relay, pair.bob);
    ASSERT_TRUE(polled) << polled.error().message;
    ASSERT_EQ(polled->size(), 2u);
    EXPECT_EQ((*polled)[0], (PolledMessage{pair.bob.peer_name, first->id, "one"}));
    EXPECT_EQ((*polled)[1], (PolledMessage{pair.bob.peer_name, forced->id, "two"}));
    // The prekey used is gone; nine are left, too many for a new batch.
    EXPECT_EQ(pair.channel(pair.bob).prekeys.size(), PREKEY_BATCH - 1);

    // Only the sends that succeeded are in the sender's history.
    EXPECT_THAT(history(pair.alice.peer_name), ElementsAre(std::pair{true, "one"}, std::pair{true, "two"}));
    EXPECT_THAT(history(pair.bob.peer_name), ElementsAre(std::pair{false, "one"}, std::pair{false, "two"}));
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

        // One good prekey of Bob's, its secret kept in his channel.
        OfflineChannel bob = pair.channel(pair.bob);
        test::use_profile(pair.bob.profile);
        const Identity bob_id = load_identity();
        auto good = generate_prekeys(bob.prekeys, bob_id, 1, now + 3600);
        ASSERT_TRUE(good);
        pair.save(pair.bob, bob);

        const Key32 seal = derive_prekey_seal_key(pair.root, pair.bob.key);
        const RelayToken at = prekey_locator(pair.root, pair.bob.key, c.epoch);
        if (c.with_bad_ones) {
            ASSERT_TRUE(relay.deposit(at, seal_prekey(seal, generate_prekey(stranger, now + 3600).public_prekey)));
            ASSERT_TRUE(relay.deposit(at, seal_prekey(seal, generate_prekey(bob_id, now).public_prekey)));
        }
        ASSERT_TRUE(relay.deposit(at, seal_prekey(seal, good->front())));

        auto sent = test::send_text(relay, pair.alice, "checked", false);
        ASSERT_TRUE(sent) << sent.error().message;
        EXPECT_THAT(test::texts(test::poll(relay, pair.bob)), ElementsAre("checked"));
        // It opened with the good prekey's secret, which is now used up.
        EXPECT_EQ(pair.channel(pair.bob).prekeys.count(good->front().id), 0u);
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

TEST_F(OfflineRoad, APollReadsTheHoursSinceTheLastCompleteOne) {
    TestRelay relay;
    Pair pair("epochs");
    const std::uint64_t h = offline_epoch(real_now());
    auto at_hour = [](std::uint64_t epoch) { return epoch * kSecsPerEpoch + 60; };

    clock_at(at_hour(h - 1));
    ASSERT_TRUE(test::send_text(relay, pair.alice, "last hour", true));

    // The first poll of a profile reads the current hour only.
    clock_at(at_hour(h));
    EXPECT_THAT(test::texts(test::poll(relay, pair.bob)), IsEmpty());
    EXPECT_EQ(stored_poll_epoch(pair.bob), h);

    store_poll_epoch(pair.bob, h - 1);
    EXPECT_THAT(test::texts(test::poll(relay, pair.bob)), ElementsAre("last hour"));
    EXPECT_EQ(stored_poll_epoch(pair.bob), h);

    // An epoch ahead of the clock pulls nothing and is set back.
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
    auto failed = run_to_completion<std::vector<PolledMessage>>([]() { return offline_poll(test::dead_relay()); });
    ASSERT_TRUE(failed);
    EXPECT_THAT(*failed, IsEmpty());
    EXPECT_EQ(stored_poll_epoch(pair.bob), h - 2);
}

TEST_F(OfflineRoad, PrekeysAreReplenishedAtTheLowWaterMark) {
    for (const auto& [held, after] : {std::pair<std::size_t, std::size_t>{3, 13}, {4, 4}}) {
        SCOPED_TRACE(held);
        TestRelay relay;
        Pair pair("lowwater-" + std::to_string(held));
        OfflineChannel bob = pair.channel(pair.bob);
        test::use_profile(pair.bob.profile);
        ASSERT_TRUE(generate_prekeys(bob.prekeys, load_identity(), held, real_now() + 3600));
        pair.save(pair.bob, bob);

        ASSERT_TRUE(test::poll(relay, pair.bob));
        EXPECT_EQ(pair.channel(pair.bob).prekeys.size(), after);
        // Only a replenishment puts prekeys on the relay.
        EXPECT_EQ(test::send_text(relay, pair.alice, "pcs", false).has_value(), after > held);
    }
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
            return offline_send(relay.address(), pair.alice.peer_name, encode_media_header(header),
                                OFFLINE_KIND_MEDIA, true);
        });
        ASSERT_TRUE(sent) << sent.error().message;

        auto polled = test::poll(relay, pair.bob);
        ASSERT_TRUE(polled);
        ASSERT_EQ(polled->size(), 1u);
        EXPECT_EQ((*polled)[0].id, sent->id);
        if (!c.fetched) {
            EXPECT_EQ((*polled)[0].text, MEDIA_FAILED_TEXT);
            continue;
        }
        EXPECT_EQ((*polled)[0].text, media_marker(sent->id, "image/png"));
        EXPECT_THAT(history(pair.bob.peer_name), ElementsAre(std::pair{false, media_marker(sent->id, "image/png")}));
        test::use_profile(pair.bob.profile);
        auto file = read_file(media_path(sent->id));
        ASSERT_TRUE(file);
        auto plain = open_at_rest(storage_key(), media_at_rest_label(sent->id), *file);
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
}

}  // namespace
}  // namespace wendlar
