/*
 * Runs the handshake drivers over connected stream pairs, against each other and against scripted
 * far ends that misbehave or fall silent. One end is spawned as a separate coroutine while the
 * test's own coroutine awaits the other. Spawned coroutines that report back do so through raw
 * pointers and then notify a Wakeup, so the test has to wait for it before the locals they point
 * to go away. The deadline tests shorten the process-wide limit through a fixture.
 */
#include "chat/handshake_driver.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gmock/gmock.h>

#include <array>
#include <chrono>
#include <optional>

#include "chat/chat_message.hpp"
#include "chat/terminal_session.hpp"
#include "net/frame.hpp"
#include "store/identity_store.hpp"
#include "testsupport/chat_harness.hpp"
#include "testsupport/handshake_deadline.hpp"
#include "testsupport/stream_pair.hpp"
#include "wendlar/concurrency/queues.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/handshake.hpp"

namespace wendlar {
namespace {

using ::testing::HasSubstr;

// Only text ended by a newline counts as a line, so "a\nb" gives just "a". The three-line checks
// therefore also prove that the last line is terminated.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    return out;
}

// Filled in by both ends of one handshake, so it must outlive both coroutines. The results start
// as failures, so an end that never ran shows up as "not run".
struct Sides {
    Result<EstablishedSession> responder = fail("not run");
    Result<EstablishedSession> initiator = fail("not run");
    StringSink responder_out, initiator_out;
};

// Takes the stream by shared pointer, so it stays open for as long as this coroutine needs it. The
// result is stored before the notification, so whoever wakes up may read it.
Task<void> respond(std::shared_ptr<ByteStream> stream, const Identity* identity, Sides* sides, Wakeup* done) {
    sides->responder = co_await handshake_responder(*stream, *identity, kDirectLabel, sides->responder_out);
    done->notify();
}

// Both drivers over one connected pair of streams.
void handshake(const Identity& listener, const Identity& connector, Sides& sides) {
    auto r = run_to_completion<int>([&]() -> Task<Result<int>> {
        auto pair = test::local_stream_pair();
        if (!pair) co_return fail(pair.error());
        std::shared_ptr<ByteStream> a = std::move(pair->first), b = std::move(pair->second);
        Wakeup done;
        boost::asio::co_spawn(runtime_executor(), respond(a, &listener, &sides, &done), boost::asio::detached);
        sides.initiator = co_await handshake_initiator(*b, connector, kDirectLabel, sides.initiator_out);
        // The spawned side may still be finishing when the initiator returns. Leaving now would
        // destroy the Wakeup and the results it writes to.
        co_await done.wait();
        co_return 0;
    });
    // ASSERT_TRUE returns from this helper alone, which is why it is void. Callers still have to
    // check both results.
    ASSERT_TRUE(r);
}

TEST(HandshakeDrivers, BothSidesAgreeAnnounceTheSameEmojiAndCanTalk) {
    const Identity listener = generate_identity();
    const Identity connector = generate_identity();
    Sides s;
    handshake(listener, connector, s);
    ASSERT_TRUE(s.responder) << s.responder.error().message;
    ASSERT_TRUE(s.initiator) << s.initiator.error().message;
    // Each side must report the other's key, not its own.
    EXPECT_EQ(s.responder->peer_identity, connector.public_key());
    EXPECT_EQ(s.initiator->peer_identity, listener.public_key());
    EXPECT_EQ(s.responder->pairwise_root, s.initiator->pairwise_root);

    const auto lr = lines_of(s.responder_out.text());
    const auto li = lines_of(s.initiator_out.text());
    ASSERT_EQ(lr.size(), 3u);
    ASSERT_EQ(li.size(), 3u);
    EXPECT_EQ(lr[0], "post-quantum session established ✓ (X25519 + ML-KEM-768 — direct (fast, NOT anonymous))");
    // Both ends were given the same label, so their first lines match, while the second lines
    // differ by naming the opposite peer.
    EXPECT_EQ(lr[0], li[0]);
    EXPECT_EQ(lr[1], "peer identity: " + short_fingerprint(connector.public_key()));
    EXPECT_EQ(li[1], "peer identity: " + short_fingerprint(listener.public_key()));
    EXPECT_EQ(lr[2], li[2]);
    EXPECT_EQ(lr[2],
              "safety check (compare with your peer out-of-band): " + derive_safety_emoji(s.initiator->pairwise_root));

    // The connecting side sends first; the listening side can answer only
    // after it has decrypted that message.
    EXPECT_TRUE(has_sending_chain(s.initiator->ratchet));
    EXPECT_FALSE(has_sending_chain(s.responder->ratchet));
    // The ratchets are moved out, so the sessions' own ratchet fields must not be used after this.
    // The roots remain readable and are compared further down.
    SharedRatchet i(std::move(s.initiator->ratchet)), r(std::move(s.responder->ratchet));
    // This message has to come first: decrypting it is what gives the responder a sending chain
    // for the answer below.
    auto reply = r.decrypt(i.encrypt(to_bytes("hello")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, to_bytes("hello"));
    EXPECT_TRUE(r.can_send());
    EXPECT_EQ(i.decrypt(r.encrypt(to_bytes("back"))), std::optional<Bytes>(to_bytes("back")));

    // A second session of the same two identities has other keys.
    Sides again;
    handshake(listener, connector, again);
    ASSERT_TRUE(again.initiator);
    EXPECT_NE(again.initiator->pairwise_root, s.initiator->pairwise_root);
    EXPECT_NE(lines_of(again.initiator_out.text())[2], li[2]);
}

// The far end as a script: frames to send, frames to read, bytes to send as
// they are, then the end.
struct Step {
    // Send wraps the payload in a frame of the given kind. Raw writes the bytes unframed, which
    // lets a script stop in the middle of a frame. Read and Close use neither of the other fields.
    enum Kind { Send, Read, Close, Raw } kind;
    std::uint8_t frame_kind = 0;
    Bytes payload;
};

// Stops quietly at the first failed read or write, because the driver under test may already have
// given up. The verdict comes from the driver's result, not from here. The steps are taken by
// value, so the coroutine owns its script.
Task<void> play(std::shared_ptr<ByteStream> stream, std::vector<Step> steps) {
    for (const auto& step : steps) {
        if (step.kind == Step::Send) {
            if (!co_await write_frame(*stream, step.frame_kind, step.payload)) co_return;
        } else if (step.kind == Step::Raw) {
            if (!co_await stream->write_all(step.payload)) co_return;
        } else if (step.kind == Step::Read) {
            // Accepts a frame of whatever kind and drops it. It serves to hold the next step back
            // until the driver has spoken.
            if (!co_await read_frame(*stream)) co_return;
        } else {
            stream->close();
        }
    }
}

enum class Driver { Initiator, Responder };

// Runs one driver against a scripted far end and returns what the driver made of it. If the setup
// fails, the substitute error carries its own text, which then shows up in the caller's
// comparison.
Result<EstablishedSession> against_script(Driver driver, std::vector<Step> script, StringSink& out) {
    const Identity me = generate_identity();
    // Stays empty until a driver has returned, which tells "never ran" apart from "failed".
    std::optional<Result<EstablishedSession>> got;
    auto r = run_to_completion<int>([&]() -> Task<Result<int>> {
        auto pair = test::local_stream_pair();
        if (!pair) co_return fail(pair.error());
        std::shared_ptr<ByteStream> a = std::move(pair->first), b = std::move(pair->second);
        boost::asio::co_spawn(runtime_executor(), play(a, std::move(script)), boost::asio::detached);
        if (driver == Driver::Initiator)
            got = co_await handshake_initiator(*b, me, kTorLabel, out);
        else
            got = co_await handshake_responder(*b, me, kTorLabel, out);
        // Ends a script that is still waiting on its stream. No Wakeup is needed here, because the
        // script touches only the stream and steps it holds itself.
        a->close();
        co_return 0;
    });
    if (!r || !got) return fail("the test did not run");
    return std::move(*got);
}

TEST(HandshakeDrivers, EachMalformedStepIsRefusedWithItsText) {
    const Hello hello = generate_handshake_keys().hello;
    Hello low_order = hello;
    std::fill(low_order.begin(), low_order.begin() + 32, 0);  // an all-zero X25519 key
    const Identity other = generate_identity();
    // A key and signature that belong together, over another transcript.
    Transcript elsewhere{};
    elsewhere[0] = 1;
    const Signature foreign = other.sign(handshake_signed_message(HandshakeRole::Responder, elsewhere));
    // A confirm is the identity key followed by the signature. This one has the full size, so it
    // passes the length check and fails only at verification.
    const Bytes foreign_confirm = concat({other.public_key(), foreign});
    // An auth reply of the right size whose signature does not verify.
    Bytes bad_auth(kHandshakeAuthSize, 0x07);
    // The rest stays filler, so the reply decodes by its size and is turned down only when it is
    // verified.
    std::copy(other.public_key().begin(), other.public_key().end(), bad_auth.begin() + kAuthIdentityOffset);

    const Bytes hello_bytes(hello.begin(), hello.end());
    const Bytes low_order_bytes(low_order.begin(), low_order.end());
    // One byte less than a full hello is enough to trip the exact size check.
    const Bytes hello_short(hello.begin(), hello.end() - 1);
    // A good X25519 key beside an ML-KEM key whose coefficients are out of range.
    Bytes bad_mlkem = hello_bytes;
    // The ML-KEM key follows the 32 bytes of the X25519 key. Read as 12-bit numbers, 0xff bytes
    // give 4095, and ML-KEM coefficients must be below 3329.
    std::fill(bad_mlkem.begin() + 32, bad_mlkem.end(), 0xff);
    using S = Step;
    struct Case {
        const char* name;
        Driver driver;
        std::vector<Step> script;
        std::string error;
    };
    // The frame kinds are written as plain numbers, so the table also pins their values on the
    // wire: 1 is taken as a hello, 5 as an auth reply and 6 as a confirm. Each script is well
    // formed up to the one step it spoils, so the driver reaches the check that the case is about.
    // Initiator scripts read one frame after the hello to take in the auth reply.
    const Case cases[] = {
        {"chat frame first, of hello size", Driver::Initiator, {{S::Send, 4, hello_bytes}}, kExpectedHello},
        {"hello one byte short", Driver::Initiator, {{S::Send, 1, hello_short}}, kMalformedHello},
        {"hello with a low-order key", Driver::Initiator, {{S::Send, 1, low_order_bytes}}, kInvalidResponderKey},
        {"hello with a malformed ML-KEM key", Driver::Initiator, {{S::Send, 1, bad_mlkem}}, kInvalidResponderMlKemKey},
        {"reply that is not a confirm",
         Driver::Initiator,
         {{S::Send, 1, hello_bytes}, {S::Read, 0, {}}, {S::Send, 5, foreign_confirm}},
         kExpectedConfirm},
        {"confirm one byte short",
         Driver::Initiator,
         {{S::Send, 1, hello_bytes}, {S::Read, 0, {}}, {S::Send, 6, Bytes(95, 0)}},
         kMalformedConfirm},
        {"confirm signed over another session",
         Driver::Initiator,
         {{S::Send, 1, hello_bytes}, {S::Read, 0, {}}, {S::Send, 6, foreign_confirm}},
         kPeerVerificationFailed},
        {"stream closed before the confirm",
         Driver::Initiator,
         {{S::Send, 1, hello_bytes}, {S::Read, 0, {}}, {S::Close, 0, {}}},
         kUnexpectedEof},
        {"reply that is not an auth reply",
         Driver::Responder,
         {{S::Read, 0, {}}, {S::Send, 6, bad_auth}},
         kExpectedAuthReply},
        {"auth reply one byte short",
         Driver::Responder,
         {{S::Read, 0, {}}, {S::Send, 5, Bytes(kHandshakeAuthSize - 1, 0)}},
         kMalformedAuthReply},
        {"auth reply that does not verify",
         Driver::Responder,
         {{S::Read, 0, {}}, {S::Send, 5, bad_auth}},
         kPeerVerificationFailed},
        {"stream closed right after the hello",
         Driver::Responder,
         {{S::Read, 0, {}}, {S::Close, 0, {}}},
         kUnexpectedEof},
    };
    for (const auto& c : cases) {
        // A new sink for each case, so text from one cannot hide in or spoil the next.
        StringSink out;
        auto r = against_script(c.driver, c.script, out);
        // Has to be an assertion, since the error on the next line exists only in a failed result.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.error) << c.name;
        EXPECT_EQ(out.text(), "") << c.name << ": nothing is announced for a failed handshake";
    }
}

// A far end that plays `script`, then says nothing more and reads until its
// stream ends.
Task<void> stall(std::shared_ptr<ByteStream> stream, std::vector<Step> script, bool* saw_end, Wakeup* done) {
    co_await play(stream, std::move(script));
    // The bytes read are thrown away. Reading goes on only so that the closing of the stream is
    // noticed.
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
        auto n = co_await stream->read_some(buffer);
        // A read error and a read of zero bytes both count as the end of the stream.
        if (!n || *n == 0) break;
    }
    *saw_end = true;
    // Comes after the flag is set, so the waiting test sees the final value.
    done->notify();
}

class HandshakeDeadline : public ::testing::Test {
protected:
    // The fixture is built anew for each test, so each one starts at 300 ms whatever another has
    // set.
    test::HandshakeDeadlineScope deadline_{std::chrono::milliseconds(300)};
};

// A listening side gives up on a peer that does not finish the handshake in
// time, however far it got, and closes its stream.
TEST_F(HandshakeDeadline, AStallingPeerIsDroppedAndItsStreamClosed) {
    using S = Step;
    struct Case {
        const char* name;
        std::vector<Step> script;
    };
    // None of these scripts delivers a whole reply frame, so all four stop at the same step and
    // share one expected text. The partial ones show that a few bytes arriving do not extend the
    // limit.
    const Case cases[] = {
        {"connects and says nothing", {}},
        {"reads the hello and says nothing", {{S::Read, 0, {}}}},
        {"sends part of a frame header", {{S::Read, 0, {}}, {S::Raw, 0, {1, 5, 0}}}},
        {"sends part of a reply", {{S::Read, 0, {}}, {S::Raw, 0, concat({Bytes{1, 5, 0, 0, 0x0a, 0}, Bytes(100, 7)})}}},
    };
    const Identity me = generate_identity();
    for (const auto& c : cases) {
        bool saw_end = false;
        std::optional<Result<EstablishedSession>> got;
        std::chrono::steady_clock::duration took{};
        auto r = run_to_completion<int>([&]() -> Task<Result<int>> {
            auto pair = test::local_stream_pair();
            if (!pair) co_return fail(pair.error());
            std::shared_ptr<ByteStream> peer = std::move(pair->first), mine = std::move(pair->second);
            Wakeup done;
            boost::asio::co_spawn(runtime_executor(), stall(peer, c.script, &saw_end, &done), boost::asio::detached);
            NullSink quiet;
            // Taken before the call and so before the timer is armed, which means the measured
            // time cannot come out shorter than the limit.
            const auto start = std::chrono::steady_clock::now();
            got = co_await handshake_responder_within_deadline(*mine, me, kDirectLabel, quiet);
            took = std::chrono::steady_clock::now() - start;
            // Our end is still held in this scope, so the peer can see its stream end only because
            // the deadline closed it, not because the object was destroyed.
            co_await done.wait();
            co_return 0;
        });
        // Covers both the run itself and the optional, which is dereferenced from here on.
        ASSERT_TRUE(r && got) << c.name;
        ASSERT_FALSE(*got) << c.name;
        EXPECT_TRUE(is_handshake_timeout(got->error())) << c.name;
        EXPECT_EQ(got->error().message,
                  "the peer did not finish the handshake within 300 ms (it stopped while "
                  "waiting for the peer's authenticated reply); connection dropped");
        EXPECT_GE(took, std::chrono::milliseconds(300)) << c.name;
        // Well short of the 30 s the deadline stands at otherwise.
        EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
        EXPECT_TRUE(saw_end) << c.name;
    }
    // The other branch of the span text: 30 s is 30000 ms, a whole number of seconds, so it prints
    // in seconds where the 300 ms above does not.
    EXPECT_EQ(handshake_timeout_text(std::chrono::seconds(30), HandshakeStep::AwaitingConfirm),
              "the peer did not finish the handshake within 30 s (it stopped while waiting for the peer's confirm); "
              "connection dropped");
}

// A connecting side gives up on a responder that accepts and says nothing,
// and says where the handshake stood.
TEST_F(HandshakeDeadline, ASilentResponderFailsTheConnectingSideInTime) {
    const Identity me = generate_identity();
    bool saw_end = false;
    std::optional<Result<EstablishedSession>> got;
    auto r = run_to_completion<int>([&]() -> Task<Result<int>> {
        auto pair = test::local_stream_pair();
        if (!pair) co_return fail(pair.error());
        std::shared_ptr<ByteStream> peer = std::move(pair->first), mine = std::move(pair->second);
        Wakeup done;
        boost::asio::co_spawn(runtime_executor(), stall(peer, {}, &saw_end, &done), boost::asio::detached);
        std::string contact = "silent";
        std::optional<std::string> message;
        // Goes through the whole connecting session instead of the driver, which shows that the
        // time limit applies on that path too.
        auto connected = co_await run_connecting_session(mine, me, kDirectLabel, std::move(contact),
                                                         std::move(message));
        // A session that wrongly succeeds is turned into a failure with its own text, so the
        // message comparison below would show it.
        got = connected ? Result<EstablishedSession>(fail("the session ran")) : fail(connected.error());
        co_await done.wait();
        co_return 0;
    });
    ASSERT_TRUE(r && got);
    ASSERT_FALSE(*got);
    // The initiator starts out waiting for the hello, and with nothing received the marker never
    // moves on.
    EXPECT_EQ(got->error().message,
              "the peer did not finish the handshake within 300 ms (it stopped while waiting "
              "for the peer's hello); connection dropped");
    EXPECT_TRUE(saw_end);
}

// Uses the plain driver, because only the responder's limit is under test. The result goes into
// the caller's optional before the notification, so the caller must keep both alive until it is
// woken.
Task<void> initiate(std::shared_ptr<ByteStream> stream, const Identity* identity,
                    std::optional<Result<EstablishedSession>>* out, Wakeup* done) {
    NullSink quiet;
    *out = co_await handshake_initiator(*stream, *identity, kDirectLabel, quiet);
    done->notify();
}

// A handshake finished in time keeps its stream: the deadline is gone with
// it. The deadline here leaves a loaded machine time to finish.
TEST_F(HandshakeDeadline, AnHonestPeerKeepsItsStreamPastTheDeadline) {
    constexpr auto kDeadline = std::chrono::seconds(2);
    // Replaces the fixture's 300 ms, and has to come before the handshake starts, since the limit
    // is read once at that point.
    deadline_.at(kDeadline);
    const Identity listener = generate_identity(), connector = generate_identity();
    auto r = run_to_completion<int>([&]() -> Task<Result<int>> {
        const auto start = std::chrono::steady_clock::now();
        auto pair = test::local_stream_pair();
        if (!pair) co_return fail(pair.error());
        std::shared_ptr<ByteStream> a = std::move(pair->first), b = std::move(pair->second);
        std::optional<Result<EstablishedSession>> initiated;
        Wakeup done;
        boost::asio::co_spawn(runtime_executor(), initiate(b, &connector, &initiated, &done), boost::asio::detached);
        NullSink quiet;
        auto responded = co_await handshake_responder_within_deadline(*a, listener, kDirectLabel, quiet);
        co_await done.wait();
        EXPECT_TRUE(responded && initiated && *initiated);
        // The expectation above only records a failure, so this guards the dereferences below.
        // ASSERT_TRUE cannot be used here, as its plain return is not allowed in a coroutine.
        if (!responded || !initiated || !*initiated) co_return 0;
        // The timer was armed a little after the start, so waiting until 2 s + 400 ms = 2.4 s
        // passes its moment as long as the setup took less than 400 ms.
        boost::asio::steady_timer past(co_await boost::asio::this_coro::executor,
                                       start + kDeadline + std::chrono::milliseconds(400));
        co_await past.async_wait(boost::asio::use_awaitable);
        // The initiator has to be the sender, since the responder cannot encrypt until it has
        // decrypted a first message.
        SharedRatchet sender(std::move((*initiated)->ratchet)), receiver(std::move(responded->ratchet));
        EXPECT_TRUE(co_await test::send_chat_message(sender, *b, encode_text_body("still here")));
        auto text = co_await test::next_text(*a, receiver);
        EXPECT_EQ(text.value_or("<none>"), "still here");
        co_return 0;
    });
    ASSERT_TRUE(r);
}

}  // namespace
}  // namespace wendlar
