#include "chat/gui_chat.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gmock/gmock.h>

#include <filesystem>
#include <vector>

#include "chat/chat_message.hpp"
#include "histdb/history.hpp"
#include "testsupport/chat_harness.hpp"
#include "testsupport/stream_pair.hpp"
#include "testsupport/write_seam.hpp"

namespace wendlar {
namespace {

struct GuiRun {
    std::optional<Result<void>> result;
    Wakeup done;
};

Task<void> run_gui(GuiChatSession session, GuiRun* run) {
    run->result = co_await run_gui_chat(std::move(session));
    run->done.notify();
}

// One chat whose far end the test plays: `peer` speaks for it on
// `peer_stream`; `texts` are the page's, `events` what the page is told.
struct GuiChatUnderTest {
    std::shared_ptr<ByteStream> peer_stream;
    std::unique_ptr<SharedRatchet> peer;
    std::optional<TextSender> texts;
    std::optional<TextReceiver> events;
    GuiRun run;
};

// `listening`: this side listened, so it sends once the peer has spoken.
// `on_write`: the chat's writes of messages go through it.
Result<void> start_chat(GuiChatUnderTest& t, std::optional<std::string> contact, bool listening,
                        std::chrono::milliseconds ready_wait = kGuiReadyWait, test::WriteSeam::OnWrite on_write = {}) {
    auto pair = test::local_stream_pair();
    if (!pair) return fail(pair.error());
    t.peer_stream = std::move(pair->first);
    std::shared_ptr<ByteStream> stream = std::move(pair->second);
    if (on_write) stream = std::make_shared<test::WriteSeam>(std::move(stream), std::move(on_write));
    auto states = test::make_ratchets();
    t.peer = std::make_unique<SharedRatchet>(std::move(listening ? states.initiator : states.responder));
    auto [events_tx, events_rx] = make_text_queue();
    auto [texts_tx, texts_rx] = make_text_queue();
    t.texts.emplace(std::move(texts_tx));
    t.events.emplace(std::move(events_rx));
    GuiChatSession session{std::move(stream),
                           std::move(listening ? states.responder : states.initiator),
                           contact ? test::known_contact(*contact) : nullptr,
                           !listening,
                           std::move(events_tx),
                           std::move(texts_rx),
                           ready_wait};
    boost::asio::co_spawn(runtime_executor(), run_gui(std::move(session), &t.run), boost::asio::detached);
    return {};
}

Task<std::string> next_event(GuiChatUnderTest& t) {
    auto e = co_await t.events->receive();
    co_return e.value_or("<closed>");
}

// The listening side: texts typed before the peer's first message wait for
// it and then go, in order; every text is answered; received texts become
// events; a file offer is refused with a word and nothing is written; once
// the peer has gone a text is refused, not written into the dead stream.
Task<Result<int>> listening_side(std::string contact) {
    GuiChatUnderTest t;
    if (auto r = start_chat(t, contact, true); !r) co_return fail(r.error());

    t.texts->send("early");
    t.texts->send("");
    // Nothing is said while the text waits: the first word the page hears
    // is that it went, once the peer has spoken.
    auto kick = co_await test::send_chat_message(*t.peer, *t.peer_stream, {});
    EXPECT_TRUE(kick);
    EXPECT_EQ((co_await test::next_text(*t.peer_stream, *t.peer)).value_or("?"), "early");
    EXPECT_EQ(co_await next_event(t), kSentEvent);

    Bytes hi = encode_text_body("hi");
    hi.push_back(0xff);
    EXPECT_TRUE(co_await test::send_chat_message(*t.peer, *t.peer_stream, hi));
    EXPECT_EQ(co_await next_event(t), "peer\nhi\uFFFD");

    t.texts->send("reply");
    EXPECT_EQ((co_await test::next_text(*t.peer_stream, *t.peer)).value_or("?"), "reply");
    EXPECT_EQ(co_await next_event(t), kSentEvent);
    t.texts->send(std::string(kMaxTextSize + 1, 'l'));
    EXPECT_EQ(co_await next_event(t), kTooLongEvent);

    const Bytes offer = encode_file_offer("page\n.txt", 2);
    const Bytes piece{static_cast<std::uint8_t>(BodyTag::FileChunk), 'o', 'k'};
    const Bytes end{static_cast<std::uint8_t>(BodyTag::FileEnd)};
    EXPECT_TRUE(co_await test::send_chat_message(*t.peer, *t.peer_stream, offer));
    EXPECT_TRUE(co_await test::send_chat_message(*t.peer, *t.peer_stream, piece));
    EXPECT_TRUE(co_await test::send_chat_message(*t.peer, *t.peer_stream, end));
    EXPECT_EQ(co_await next_event(t), file_refused_event("page\n.txt", 2));
    // The sender hears of it too.
    auto refusal = co_await test::next_body(*t.peer_stream, *t.peer);
    auto told = refusal ? decode_file_refused(*refusal) : std::nullopt;
    EXPECT_TRUE(told && told->name == "page\n.txt" && told->reason == kBrowserRefusesFiles);
    t.peer_stream->close();
    EXPECT_EQ(co_await next_event(t), kPeerDisconnectedEvent);

    EXPECT_FALSE(t.run.result);
    t.texts->send("late");
    EXPECT_EQ(co_await next_event(t), kPeerGoneEvent);
    co_await t.run.done.wait();
    EXPECT_TRUE(t.run.result && !*t.run.result);
    EXPECT_FALSE(t.texts->send("later")) << "the page's queue is closed";
    co_return 0;
}

TEST(GuiChat, ListeningSideHoldsTextsAnswersEachAndRecords) {
    const std::string contact = "gui-" + to_hex(random_array<4>());
    test::ScratchDir dir;
    test::CwdScope cwd(dir.path());
    auto r = run_to_completion<int>([&] { return listening_side(contact); });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "an offered file was written";
    EXPECT_EQ(file_refused_event("page\n.txt", 2),
              "sys\n[file not received: 'page\\x0a.txt' (2 bytes) — files can't be received in a browser chat; the "
              "sender was told]");
    const auto rows = load_history(contact).value();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0].sent);
    EXPECT_EQ(rows[0].text, "early");
    EXPECT_FALSE(rows[1].sent);
    EXPECT_EQ(rows[1].text, "hi\uFFFD");
    EXPECT_TRUE(rows[2].sent);
    EXPECT_EQ(rows[2].text, "reply");
}

// A peer that never speaks: a text waits at most the ready time and is then
// given up with a word; the next one goes once the peer has spoken.
Task<Result<int>> silent_peer() {
    GuiChatUnderTest t;
    if (auto r = start_chat(t, std::nullopt, true, std::chrono::milliseconds(150)); !r) co_return fail(r.error());
    t.texts->send("too early");
    EXPECT_EQ(co_await next_event(t), kNotReadyEvent);
    EXPECT_TRUE(co_await test::send_chat_message(*t.peer, *t.peer_stream, {}));
    t.texts->send("now");
    EXPECT_EQ((co_await test::next_text(*t.peer_stream, *t.peer)).value_or("?"), "now");
    EXPECT_EQ(co_await next_event(t), kSentEvent);
    t.texts.reset();
    co_await t.run.done.wait();
    co_return 0;
}

TEST(GuiChat, ATextWaitsForTheRatchetOnlySoLong) {
    auto r = run_to_completion<int>(silent_peer);
    ASSERT_TRUE(r) << r.error().message;
}

// The connecting side: the kick-off first; closing the page's queue ends the
// sender with success and stops the receiver without an event.
Task<Result<int>> connecting_side() {
    GuiChatUnderTest t;
    if (auto r = start_chat(t, std::nullopt, false); !r) co_return fail(r.error());
    auto kick_off = co_await test::next_body(*t.peer_stream, *t.peer);
    EXPECT_TRUE(kick_off && kick_off->empty());
    t.texts->send("one");
    auto one = co_await test::next_text(*t.peer_stream, *t.peer);
    EXPECT_TRUE(one && *one == "one");
    EXPECT_EQ(co_await next_event(t), kSentEvent);
    t.texts.reset();
    co_await t.run.done.wait();
    EXPECT_TRUE(t.run.result && *t.run.result);
    auto closed = co_await test::next_body(*t.peer_stream, *t.peer);
    EXPECT_FALSE(closed);
    // Nothing more for the page, and the chat has let go of its queue.
    EXPECT_EQ(co_await next_event(t), "<closed>");
    co_return 0;
}

TEST(GuiChat, ConnectingSideKicksOffAndEndsWhenThePageGoes) {
    auto r = run_to_completion<int>(connecting_side);
    ASSERT_TRUE(r) << r.error().message;
}

// A peer that answers a text before the write that carried it has returned:
// the history keeps the text ahead of the answer, and the answer before the
// page hears of it (a text sent on seeing it is kept after it). A text whose
// write fails is not kept, and the page hears that it was not sent.
Task<Result<int>> answered_at_once(std::string contact) {
    GuiChatUnderTest t;
    test::AnswerAtOnce how{contact};
    // The far end is in place before the chat starts writing.
    auto on_write = [&](ByteView bytes, ByteStream& inner) {
        return test::answer_at_once(bytes, inner, *t.peer_stream, *t.peer, &how);
    };
    if (auto r = start_chat(t, contact, false, kGuiReadyWait, on_write); !r) co_return fail(r.error());
    t.texts->send("first");
    // The answer and the word that the text went come in either order.
    std::vector<std::string> heard;
    for (int i = 0; i < 2; ++i) {
        heard.push_back(co_await next_event(t));
        if (heard.back() != "peer\nre: first") continue;
        const auto on_hearing = load_history(contact);
        EXPECT_TRUE(on_hearing && on_hearing->size() == 2) << "the page heard of a text the history did not hold yet";
    }
    EXPECT_THAT(heard, ::testing::UnorderedElementsAre("peer\nre: first", std::string(kSentEvent)));
    how.fail_writes.store(true);
    t.texts->send("doomed");
    EXPECT_EQ(co_await next_event(t), std::string(kNotSentPrefix) + ": " + test::kSeamWriteFailure + "]");
    // The receiver runs on until the stream goes.
    t.peer_stream->close();
    co_await t.run.done.wait();
    EXPECT_TRUE(t.run.result && !*t.run.result);
    co_return 0;
}

TEST(GuiChat, ATextIsKeptBeforeAnAnswerThatComesAtOnceAndNotWhenItsWriteFails) {
    const std::string contact = "gui-order-" + to_hex(random_array<4>());
    auto r = run_to_completion<int>([&] { return answered_at_once(contact); });
    ASSERT_TRUE(r) << r.error().message;
    std::vector<std::pair<bool, std::string>> kept;
    const auto rows = load_history(contact).value();
    for (const auto& row : rows) kept.emplace_back(row.sent, row.text);
    const std::vector<std::pair<bool, std::string>> expected{{true, "first"}, {false, "re: first"}};
    EXPECT_EQ(kept, expected);
}

}  // namespace
}  // namespace wendlar
