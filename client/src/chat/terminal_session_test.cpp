// Whom a terminal session is with: the book decides, not the transport. A
// peer whose key a contact holds is that contact on either side of the
// connection, a dial checks whoever answers against the dialled contact,
// and only a key that nobody holds becomes a new contact.
#include "chat/terminal_session.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "chat/chat_message.hpp"
#include "chat/handshake_driver.hpp"
#include "histdb/history.hpp"
#include "oskeystore/storage_key.hpp"
#include "store/contact_store.hpp"
#include "store/identity_store.hpp"
#include "testsupport/chat_harness.hpp"
#include "testsupport/profile_env.hpp"
#include "testsupport/scopes.hpp"
#include "testsupport/stream_pair.hpp"
#include "wendlar/concurrency/task_group.hpp"

namespace wendlar {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;

// The far end of one session, played by the test: its handshake role, the
// kick-off (when it listens) and then, unless the session is gated, the
// one-shot text. It hangs up after that.
struct FarEnd {
    std::optional<std::string> text;
    std::atomic<bool> done{false};
};

// (Each awaited call's arguments are named first: g++ 12 mishandles class
// temporaries in a co_await expression.)
Task<void> far_end(ByteStreamPtr stream, const Identity* identity, bool listens, bool expects_text, FarEnd* out) {
    NullSink quiet;
    Result<EstablishedSession> established = fail("no handshake");
    if (listens)
        established = co_await handshake_responder(*stream, *identity, kDirectLabel, quiet);
    else
        established = co_await handshake_initiator(*stream, *identity, kDirectLabel, quiet);
    if (established) {
        auto ratchet = std::make_unique<SharedRatchet>(std::move(established->ratchet));
        const Bytes kick_off;
        if (listens) {
            auto got = co_await test::next_body(*stream, *ratchet);
            (void)got;
        } else {
            auto sent = co_await test::send_chat_message(*ratchet, *stream, kick_off);
            (void)sent;
        }
        if (expects_text) {
            auto got = co_await test::next_text(*stream, *ratchet);
            if (got) out->text = std::move(*got);
        }
    }
    stream->close();
    out->done = true;
}

// The listening side's source: one connection, then the end once its chat
// is over (or the listener closes it).
struct OneConnection {
    ByteStreamPtr stream;
    Wakeup over;
};

Task<void> accept_once(std::shared_ptr<OneConnection> one, StreamAcceptHandlers handlers) {
    Task<void> room = handlers.before_accept();
    co_await std::move(room);
    Task<void> taken = handlers.on_stream(std::move(one->stream), std::string());
    co_await std::move(taken);
    co_await one->over.wait();
}

Task<std::optional<Error>> chat_over(std::shared_ptr<OneConnection> one) {
    one->over.notify();
    co_return std::nullopt;
}

// Serves `stream` as the terminal listener serves each peer.
Task<Result<void>> listen_for(ByteStreamPtr stream, const Identity& identity) {
    auto one = std::make_shared<OneConnection>();
    one->stream = std::move(stream);
    TerminalListener listener;
    listener.source.accept_all = [one](StreamAcceptHandlers handlers) { return accept_once(one, std::move(handlers)); };
    listener.source.close = [one] { one->over.notify(); };
    listener.label = std::string(kDirectLabel);
    listener.after_chat = [one] { return chat_over(one); };
    co_return co_await serve_terminal_listener(std::move(listener), identity);
}

class TerminalSessionPeer : public ::testing::Test {
protected:
    void SetUp() override {
        (void)storage_key();
        static std::atomic<int> n{0};
        tag_ = std::to_string(n++);
        test::use_profile(("tsession" + tag_));
    }
    void TearDown() override { test::use_default_profile(); }
    std::string tag_;
};

TEST_F(TerminalSessionPeer, TheBookNamesThePeer) {
    const Identity alice = generate_identity();
    const Identity carol = generate_identity();
    const std::string address = "127.0.0.1:" + tag_ + "9";
    enum class Side { Connect, Dial, Listen };
    struct Case {
        const char* what;
        Side side;
        bool verified;  // alice as the book holds her
        const Identity* answers;
        std::string name;    // the contact the session is with afterwards
        std::string report;  // a line of the pinning report
        bool sends;          // the one-shot text goes out
    };
    const std::string alice_name = "alice-" + tag_;
    const std::vector<Case> cases = {
        {"a connect to a known key is that contact", Side::Connect, false, &alice, alice_name,
         "✓ known contact '" + alice_name + "' — identity matches the pin (not yet verified)\n", true},
        {"a listener names a known key by its contact", Side::Listen, true, &alice, alice_name,
         "✅ known contact '" + alice_name + "' — identity matches your VERIFIED pin\n", false},
        {"a dial answered by the contact", Side::Dial, true, &alice, alice_name,
         "✅ known contact '" + alice_name + "' — identity matches your VERIFIED pin\n", true},
        {"a dial answered by someone else is the contact's changed key, gated", Side::Dial, true, &carol, alice_name,
         "⚠️  WARNING: identity for '" + alice_name + "' has CHANGED since you pinned it!\n", false},
        {"a key nobody holds is a new contact named by the address", Side::Connect, false, &carol, address,
         "📌 new contact '" + address + "' pinned (trust-on-first-use, NOT yet verified)\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string n = std::to_string(&c - cases.data());
        test::use_profile(("tsession" + tag_ + "-" + n));
        const std::string text = "hi " + tag_ + "-" + n;
        const Key32 root = random_secret<32>();
        ASSERT_TRUE(update_contacts([&](ContactBook& book) {
            Contact a;
            a.key = alice.public_key();
            a.has_root = true;
            a.root = root;
            a.verified = c.verified;
            book[alice_name] = a;
            return true;
        }));
        const Identity me = load_identity();
        FarEnd far;
        testing::internal::CaptureStdout();
        auto ran = run_to_completion<void>([&]() -> Task<Result<void>> {
            auto pair = test::local_stream_pair();
            if (!pair) co_return fail(pair.error());
            ByteStreamPtr far_stream = std::move(pair->second);
            asio::co_spawn(runtime_executor(),
                           far_end(std::move(far_stream), c.answers, c.side != Side::Listen, c.sends, &far),
                           asio::detached);
            if (c.side == Side::Listen) {
                auto served = co_await listen_for(std::move(pair->first), me);
                if (!served) co_return fail(std::move(served.error()));
            } else {
                std::shared_ptr<ByteStream> stream = std::move(pair->first);
                const bool dial = c.side == Side::Dial;
                std::string contact = dial ? alice_name : address;
                std::optional<std::string> message = text;
                auto chat = co_await run_connecting_session(stream, me, kDirectLabel, std::move(contact),
                                                            std::move(message),
                                                            dial ? PeerNaming::AsNamed : PeerNaming::ByKey);
                if (!chat) co_return fail(std::move(chat.error()));
            }
            co_await test::eventually([&] { return far.done.load(); });
            co_return Result<void>{};
        });
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ran) << ran.error().chain();
        EXPECT_THAT(out, HasSubstr(c.report));
        if (c.report.starts_with("⚠️")) {
            EXPECT_THAT(out, HasSubstr("HIGH RISK"));
        }
        if (c.name != address) {
            EXPECT_THAT(out, Not(HasSubstr("📌")));
        }

        const ContactBook book = load_contacts();
        EXPECT_EQ(book.size(), c.name == alice_name ? 1u : 2u);
        ASSERT_TRUE(book.contains(c.name));
        EXPECT_EQ(book.at(alice_name).key, alice.public_key()) << "a pin is never replaced by a session";
        EXPECT_TRUE(book.at(alice_name).root == root);
        EXPECT_EQ(far.text.has_value(), c.sends);
        // What was sent is kept under the contact the session was with.
        if (c.sends) {
            const auto rows = load_history(c.name).value();
            ASSERT_FALSE(rows.empty());
            EXPECT_EQ(rows.back().text, text);
        }
    }
}

// The listener's source in the next test: a first peer, then a second one
// once the first chat is over and winds down (or, when the first stays, once
// it is ready); it ends when both chats are over or the second was turned
// away.
struct ComingBack {
    ByteStreamPtr first, second;
    bool first_stays = false;
    StringSink out;
    std::atomic<int> chats_over{0};
    bool turned_away() const { return out.text().find("connected while you are in another chat") != std::string::npos; }
};

Task<void> first_then_second(std::shared_ptr<ComingBack> c, StreamAcceptHandlers handlers) {
    for (ByteStreamPtr* next : {&c->first, &c->second}) {
        Task<void> room = handlers.before_accept();
        co_await std::move(room);
        Task<void> taken = handlers.on_stream(std::move(*next), std::string());
        co_await std::move(taken);
        if (next == &c->first)
            co_await test::eventually([&] {
                return c->first_stays ? c->out.text().find(kChatReadyLine) != std::string::npos
                                      : c->chats_over.load() == 1;
            });
    }
    co_await test::eventually([&] { return c->chats_over.load() == 2 || c->turned_away(); }, 20000);
}

// Holds the first chat's end until the second peer was turned away, or for
// two seconds at most.
Task<std::optional<Error>> winding_down(std::shared_ptr<ComingBack> c) {
    if (++c->chats_over == 1) co_await test::eventually([&] { return c->turned_away(); }, 2000);
    co_return std::nullopt;
}

// A peer that comes back while the listener still winds its chat down (it
// hung up), or while its old connection still stands, is served once that
// chat has ended, not told that the user is in another chat.
TEST_F(TerminalSessionPeer, APeerComingBackIsServedOnceItsLastChatEnds) {
    const Identity me = load_identity();
    const Identity peer = generate_identity();
    const Identity other = generate_identity();
    struct Case {
        const char* what;
        bool hangs_up;  // the first peer leaves, and the second comes while its chat winds down
        const Identity* second;
    };
    const Case cases[] = {
        {"another peer, once the first has hung up", true, &other},
        {"the same peer again, its first connection still open", false, &peer},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto c = std::make_shared<ComingBack>();
        c->first_stays = !k.hangs_up;
        FarEnd first_end, second_end;
        test::InputPipe input;
        LineReader reader(input.read_fd());
        auto ran = run_to_completion<void>([&]() -> Task<Result<void>> {
            auto a = test::local_stream_pair();
            auto b = test::local_stream_pair();
            if (!a || !b) co_return fail("no stream pair");
            c->first = std::move(a->first);
            c->second = std::move(b->first);
            // A first peer that stays waits for a text until its connection goes.
            asio::co_spawn(runtime_executor(), far_end(std::move(a->second), &peer, false, !k.hangs_up, &first_end),
                           asio::detached);
            asio::co_spawn(runtime_executor(), far_end(std::move(b->second), k.second, false, false, &second_end),
                           asio::detached);
            TerminalListener listener;
            listener.source.accept_all = [c](StreamAcceptHandlers handlers) {
                return first_then_second(c, std::move(handlers));
            };
            listener.source.close = [] {};
            listener.label = std::string(kDirectLabel);
            listener.waiting_line = "--- waiting ---\n";
            listener.after_chat = [c] { return winding_down(c); };
            auto served = co_await serve_terminal_listener(
                std::move(listener), me, ChatIo{.input = &reader, .out = &c->out, .download_dir = AT_FDCWD});
            if (!served) co_return fail(std::move(served.error()));
            co_await test::eventually([&] { return first_end.done.load() && second_end.done.load(); });
            co_return Result<void>{};
        });
        ASSERT_TRUE(ran) << ran.error().chain();
        EXPECT_FALSE(c->turned_away()) << c->out.text();
        EXPECT_EQ(c->chats_over.load(), 2) << c->out.text();
    }
}

// A source of ready streams that notes each one it was let hand on, and
// what the test did meanwhile.
struct NotingSource {
    std::vector<ByteStreamPtr> streams;
    std::mutex mutex;
    std::vector<std::string> events;  // under mutex: "in N", or the test's own
    std::size_t handed = 0;           // under mutex

    void note(std::string event, bool hands_on = false) {
        std::lock_guard held(mutex);
        events.push_back(std::move(event));
        if (hands_on) ++handed;
    }
    std::size_t handed_on() {
        std::lock_guard held(mutex);
        return handed;
    }
};

Task<void> hand_on_all(std::shared_ptr<NotingSource> source, StreamAcceptHandlers handlers) {
    for (std::size_t i = 0; i < source->streams.size(); ++i) {
        Task<void> room = handlers.before_accept();
        co_await std::move(room);
        source->note("in " + std::to_string(i), true);
        Task<void> taken = handlers.on_stream(std::move(source->streams[i]), std::string());
        co_await std::move(taken);
    }
}

Task<void> serve_until_closed(std::shared_ptr<ByteStream> stream) {
    std::array<std::uint8_t, 16> buffer{};
    for (;;) {
        auto n = co_await stream->read_some(buffer);
        if (!n || *n == 0) co_return;
    }
}

// A listener serves at most kMaxConnectionsAtOnce connections at once: its
// source hands on the next one only once a connection it serves has ended.
TEST(ServeSideBySide, TheSourceWaitsForRoomAtTheBound) {
    auto ran = run_to_completion<void>([]() -> Task<Result<void>> {
        auto source = std::make_shared<NotingSource>();
        std::vector<ByteStreamPtr> far;
        for (std::size_t i = 0; i <= kMaxConnectionsAtOnce; ++i) {
            auto pair = test::local_stream_pair();
            if (!pair) co_return fail(pair.error());
            source->streams.push_back(std::move(pair->first));
            far.push_back(std::move(pair->second));
        }
        ListenerSource listener;
        listener.accept_all = [source](StreamAcceptHandlers handlers) {
            return hand_on_all(source, std::move(handlers));
        };
        listener.close = [] {};
        TaskGroup serving;
        serving.spawn(runtime_executor(),
                      serve_side_by_side(std::move(listener), kMaxConnectionsAtOnce, serve_until_closed));

        EXPECT_TRUE(co_await test::eventually([&] { return source->handed_on() >= kMaxConnectionsAtOnce; }));
        source->note("one ends");
        far[0]->close();
        EXPECT_TRUE(co_await test::eventually([&] { return source->handed_on() == kMaxConnectionsAtOnce + 1; }));
        {
            std::lock_guard held(source->mutex);
            const auto ends = std::find(source->events.begin(), source->events.end(), "one ends");
            EXPECT_EQ(ends - source->events.begin(), static_cast<std::ptrdiff_t>(kMaxConnectionsAtOnce))
                << "a connection beyond the bound was let in before one ended";
        }
        for (const auto& f : far) f->close();
        co_await serving.join();
        co_return Result<void>{};
    });
    ASSERT_TRUE(ran) << ran.error().chain();
}

}  // namespace
}  // namespace wendlar
