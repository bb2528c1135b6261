/*
 * Checks the status lines as plain text and drives a running gui_chat_bridge from both ends: a
 * fake page types and reads events, while the test holds the peer's stream and ratchet to read
 * what arrives there. Each flow is a coroutine that a TEST runs to completion, and start_bridge
 * launches the bridge beside it. A flow has to wait for run.done before its ChatUnderTest goes
 * away, because the bridge's wrapper keeps a pointer into it. The flows use EXPECT throughout,
 * since the ASSERT macros contain a plain return, which a coroutine cannot have.
 */
#include "gui/chat_bridge.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gmock/gmock.h>

#include "chat/chat_message.hpp"
#include "testsupport/chat_harness.hpp"
#include "testsupport/fake_page.hpp"
#include "testsupport/stream_pair.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/handshake.hpp"

namespace wendlar {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixed fingerprints let the expected lines be written out in full; was_verified varies because it
// selects which sentence follows them.
PinOutcome changed(bool was_verified) {
    PinOutcome o;
    o.kind = PinOutcome::Kind::Changed;
    o.previous = "1111 1111 1111 1111";
    o.presented = "2222 2222 2222 2222";
    o.was_verified = was_verified;
    return o;
}

TEST(SessionStatusLine, EachOutcome) {
    // Left at its defaults, an outcome has to read as a new, unverified contact.
    PinOutcome fresh;
    PinOutcome known;
    known.kind = PinOutcome::Kind::Known;
    PinOutcome known_verified = known;
    known_verified.verified = true;
    struct Case {
        PinOutcome outcome;
        std::string line;
    } cases[] = {
        {fresh,
         "sys\n✓ connected to \"bob\" — NEW contact, pinned but NOT yet verified. Compare the safety number "
         "🛡️ "
         "before trusting."},
        {known_verified, "sys\n✓ connected to \"bob\" — VERIFIED contact ✅"},
        {known,
         "sys\n✓ connected to \"bob\" — pinned, but NOT yet verified. Compare the safety number 🛡️ before "
         "trusting."},
        {changed(false),
         "sys\n⚠ SECURITY: \"bob\" is presenting a NEW identity key (was 1111 1111 1111 1111, now 2222 2222 2222 "
         "2222). Sending is held until you verify or accept the new identity. If they reinstalled or switched device "
         "this can be expected — but your earlier verification no "
         "longer applies, and it could also be an impersonation / man-in-the-middle. Do NOT share anything "
         "sensitive until you've confirmed with them over another channel."},
    };
    for (const auto& c : cases) EXPECT_EQ(session_status_line("bob", c.outcome), c.line);

    // A verified contact's warning carries the gated sentence right after
    // the presented fingerprint's full stop.
    const std::string gated = session_status_line("bob", changed(true));
    EXPECT_THAT(gated, HasSubstr("now 2222 2222 2222 2222). You had VERIFIED this contact, so sending is GATED until "
                                 "you re-verify or accept the new identity. If they reinstalled"));
    // The two warnings may differ only in that sentence, so their lengths must differ by exactly
    // the difference between the sentences.
    EXPECT_EQ(gated.size(),
              session_status_line("bob", changed(false)).size() + GATED_SENTENCE.size() - kHeldSentence.size());
    // These sizes count bytes, not characters. The warning sign takes 3 bytes in UTF-8, so the
    // failure event is 4 for "sys\n", 3 for the sign and 30 for the rest, 37 in all.
    EXPECT_EQ(GATED_SENTENCE.size(), 99u);
    EXPECT_EQ(kRepinFailedEvent.size(), 37u);
}

// Random bytes are enough as an identity here: no handshake runs, and the bridge only fingerprints
// the key or writes it to the contact book.
PublicKey random_key() { return random_array<32>(); }

// A flow waits on done, while ended lets it check, without waiting, that the bridge is still
// running.
struct BridgeRun {
    Wakeup done;
    bool ended = false;
};

Task<void> run_bridge(ChatBridgeInput input, BridgeRun* run) {
    co_await gui_chat_bridge(std::move(input));
    // Set before the notification, so that whoever wakes from done already sees it as true. It is
    // reached only when the bridge returns normally.
    run->ended = true;
    run->done.notify();
}

// A bridge on the connecting side of a chat whose far end the test plays.
struct ChatUnderTest {
    test::FakePage page;
    std::shared_ptr<ByteStream> peer_stream;
    std::unique_ptr<SharedRatchet> peer;
    // The bridge's wrapper writes here through a raw pointer, so this object must neither move nor
    // be destroyed while the bridge runs.
    BridgeRun run;
};

Result<void> start_bridge(ChatUnderTest& t, std::string contact, PendingRepin repin) {
    auto pair = test::local_stream_pair();
    if (!pair) return fail(pair.error());
    t.peer_stream = std::move(pair->first);
    auto states = test::make_ratchets();
    // The test plays the responder and the bridge gets the initiator's state, which fits the
    // kick_off of true passed below.
    t.peer = std::make_unique<SharedRatchet>(std::move(states.responder));
    // The session's root is drawn separately from the root in repin, whereas pin_peer would use
    // one root for both. A test can therefore tell whether the second safety event was derived
    // from the re-pin's root.
    ChatBridgeInput input{std::move(pair->second),
                          t.page.take_sender(),
                          t.page.take_receiver(),
                          std::move(contact),
                          EstablishedSession{std::move(states.initiator), random_key(), random_secret<32>()},
                          true,
                          std::move(repin)};
    // The input moves into the coroutine's own frame, so it outlives this function. An error
    // return above comes before this point, so then no bridge is running and the caller need not
    // wait for one.
    boost::asio::co_spawn(runtime_executor(), run_bridge(std::move(input), &t.run), boost::asio::detached);
    return {};
}

// A changed key: the page hears the new key's safety emoji first; the exact
// request re-pins (twice asked, twice answered), and once the user has
// compared the emoji, pins the new key as verified; look-alikes are chat
// texts; closing the socket ends the chat at once and closes the peer
// stream.
Task<Result<int>> accept_key_flow(std::string contact, PublicKey new_key, Key32 new_root) {
    ChatUnderTest t;
    PendingRepin repin{true, new_key, new_root};
    if (auto r = start_bridge(t, contact, repin); !r) co_return fail(r.error());
    // The bridge queues both safety events before it starts the sender task, which is why their
    // order can be relied on here.
    EXPECT_THAT(co_await t.page.next_event(), StartsWith(std::string(kSessionSafetyNumberEvent)));
    EXPECT_EQ(co_await t.page.next_event(), std::string(kNewSafetyNumberEvent) + derive_safety_emoji(new_root));
    // The connecting side opens with an empty message, even while a changed key is pending. It has
    // to be read first, or it would be taken for the first text below.
    auto kick_off = co_await test::next_body(*t.peer_stream, *t.peer);
    EXPECT_TRUE(kick_off && kick_off->empty());

    // Until the key is accepted nothing goes to it.
    t.page.type(" __accept_key__");
    EXPECT_EQ(co_await t.page.next_event(), kHeldForChangedKeyEvent);
    t.page.type_binary();
    // The first exact request accepts the key, so the look-alike with a trailing space now passes
    // through to the peer. The request stays pending afterwards, which is why asking a second time
    // gets a second answer.
    t.page.type("__accept_key__");
    t.page.type("__accept_key__ ");
    t.page.type("__accept_key__");
    auto first = co_await test::next_text(*t.peer_stream, *t.peer);
    // A failed read becomes "?", so it shows up as a mismatch instead of dereferencing an empty
    // result.
    EXPECT_EQ(first.value_or("?"), "__accept_key__ ");
    const std::string accepted = "sys\n✓ Accepted — \"" + contact +
                                 "\" is now pinned to the new key, but NOT verified. Compare the NEW safety number "
                                 "🛡️ to verify.";
    // Two answers to the re-pins, one to the text sent, in either order.
    std::vector<std::string> events;
    // The answers to the re-pins come from the bridge's own loop and the sent event from the
    // sender task, through one queue, so only the set of events is fixed. The binary message adds
    // none.
    for (int i = 0; i < 3; ++i) events.push_back(co_await t.page.next_event());
    EXPECT_THAT(events, ::testing::UnorderedElementsAre(accepted, accepted, kSentEvent));
    // The TEST marked this contact verified under its old key; accepting the new key must not
    // carry that mark over.
    EXPECT_FALSE(load_contacts().at(contact).verified);

    t.page.type("__verify_key__ ");
    // Verifying still works after accepting, because the bridge does not clear the pending re-pin.
    t.page.type("__verify_key__");
    EXPECT_EQ((co_await test::next_text(*t.peer_stream, *t.peer)).value_or("?"), "__verify_key__ ");
    events.clear();
    for (int i = 0; i < 2; ++i) events.push_back(co_await t.page.next_event());
    EXPECT_THAT(events,
                ::testing::UnorderedElementsAre(kSentEvent, "sys\n✓ Verified — \"" + contact +
                                                                "\" is now pinned to the new key: VERIFIED contact ✅"));

    t.page.close();
    // The bridge closes the peer stream during its teardown, so once done has fired the peer's
    // next read must fail.
    co_await t.run.done.wait();
    auto after = co_await test::next_body(*t.peer_stream, *t.peer);
    EXPECT_FALSE(after);
    co_return 0;
}

TEST(ChatBridge, AcceptKeyRepinsAndLookAlikesAreChatTexts) {
    // The contact book outlasts a single flow, so 8 random hex digits keep the name from meeting
    // an entry left by another test or run.
    const std::string contact = "bridge-" + to_hex(random_array<4>());
    // The contact starts out verified under a different key and root, so each of the book checks
    // at the end can hold only if the re-pin replaced the entry.
    ASSERT_TRUE(pin_contact(contact, random_key(), random_secret<32>()));
    ASSERT_TRUE(update_contacts([&](ContactBook& book) { return book[contact].verified = true; }));
    const PublicKey new_key = random_key();
    const Key32 new_root = random_secret<32>();
    // The lambda is not itself a coroutine: it copies its arguments into the parameters of
    // accept_key_flow, which the coroutine then owns.
    auto r = run_to_completion<int>([&] { return accept_key_flow(contact, new_key, new_root); });
    ASSERT_TRUE(r) << r.error().message;
    const ContactBook book = load_contacts();
    ASSERT_TRUE(book.contains(contact));
    EXPECT_EQ(book.at(contact).key, new_key);
    EXPECT_TRUE(book.at(contact).root == new_root);
    EXPECT_TRUE(book.at(contact).verified);
}

// Without a pending re-pin the request is a chat text; a re-pin of a name
// the book lacks is refused; the peer leaving is an event, and once a send
// to it has failed the next text ends the chat.
Task<Result<int>> peer_leaves_flow() {
    ChatUnderTest t;
    // The empty braces leave present at false, so no second safety event follows and the accept
    // command has no special meaning.
    if (auto r = start_bridge(t, "nobody-" + to_hex(random_array<4>()), {}); !r) co_return fail(r.error());
    EXPECT_THAT(co_await t.page.next_event(), StartsWith(std::string(kSessionSafetyNumberEvent)));
    (void)co_await test::next_body(*t.peer_stream, *t.peer);
    t.page.type("__accept_key__");
    auto text = co_await test::next_text(*t.peer_stream, *t.peer);
    EXPECT_EQ(text.value_or("?"), "__accept_key__");
    EXPECT_EQ(co_await t.page.next_event(), kSentEvent);

    t.peer_stream->close();
    EXPECT_EQ(co_await t.page.next_event(), kPeerDisconnectedEvent);
    // The peer's leaving does not stop the bridge, whose loop is still waiting for the page.
    EXPECT_FALSE(t.run.ended);
    // The first text after the peer left is refused, never shown as sent;
    // the next one ends the chat.
    t.page.type("still there?");
    EXPECT_EQ(co_await t.page.next_event(), kPeerGoneEvent);
    // The refused send ended the sender task, so its queue takes no more texts and the loop breaks
    // at this one. The page is still open, so the end comes from the text and not from the socket.
    t.page.type("hello?");
    co_await t.run.done.wait();
    EXPECT_TRUE(t.run.ended);
    co_return 0;
}

TEST(ChatBridge, PeerLeavingRefusesTheNextTextAndEndsTheChat) {
    auto r = run_to_completion<int>(peer_leaves_flow);
    ASSERT_TRUE(r) << r.error().message;
}

Task<Result<int>> unknown_repin_flow() {
    ChatUnderTest t;
    // The name was never pinned, so repin_contact has no entry to change.
    PendingRepin repin{true, random_key(), random_secret<32>()};
    if (auto r = start_bridge(t, "gone-" + to_hex(random_array<4>()), repin); !r) co_return fail(r.error());
    EXPECT_THAT(co_await t.page.next_event(), StartsWith(std::string(kSessionSafetyNumberEvent)));
    EXPECT_THAT(co_await t.page.next_event(), StartsWith(std::string(kNewSafetyNumberEvent)));
    t.page.type("__accept_key__");
    EXPECT_EQ(co_await t.page.next_event(), kRepinFailedEvent);
    // A failed re-pin leaves the key unaccepted and the request pending, so the verify command
    // gets the same failure rather than the held event.
    t.page.type("__verify_key__");
    EXPECT_EQ(co_await t.page.next_event(), kRepinFailedEvent);
    // Neither failure ends the chat, so the page has to close to let the bridge finish.
    t.page.close();
    co_await t.run.done.wait();
    co_return 0;
}

TEST(ChatBridge, RepinOfAContactNoLongerInTheBookIsRefused) {
    auto r = run_to_completion<int>(unknown_repin_flow);
    ASSERT_TRUE(r) << r.error().message;
}

}  // namespace
}  // namespace wendlar
