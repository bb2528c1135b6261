#include "chat/gui_chat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "chat/chat_message.hpp"
#include "histdb/history.hpp"
#include "main/files.hpp"
#include "testsupport/chat_harness.hpp"

// g++ 12 takes the frame allocation of some coroutines for a mismatched
// new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wendlar {
namespace {

using ::testing::HasSubstr;

struct GuiRun {
    std::optional<Result<void>> result;
    Wakeup done;
};

Task<void> run_gui(GuiChatSession session, GuiChatIo io, GuiRun* run) {
    run->result = co_await run_gui_chat(std::move(session), io);
    run->done.notify();
}

// The listening side: texts before the peer's first message are not sent
// and the page is told; received texts become events; files are saved
// without an event; the peer leaving is one event.
Task<Result<int>> listening_side(std::string contact, int dir_fd, StringSink* out) {
    auto pair = local_stream_pair();
    if (!pair) co_return fail(pair.error());
    std::shared_ptr<ByteStream> peer_stream = std::move(pair->first);
    auto states = test::make_ratchets();
    SharedRatchet peer(std::move(states.initiator));
    auto [events_tx, events_rx] = make_text_queue();
    auto [texts_tx, texts_rx] = make_text_queue();
    std::optional<TextSender> texts(std::move(texts_tx));
    GuiChatSession session{std::move(pair->second), std::move(states.responder), contact, false,
                           std::move(events_tx), std::move(texts_rx)};
    GuiRun run;
    boost::asio::co_spawn(runtime_executor(), run_gui(std::move(session), GuiChatIo{out, dir_fd}, &run),
                          boost::asio::detached);

    texts->send("early");
    texts->send("");
    auto e1 = co_await events_rx.receive();
    EXPECT_EQ(e1, std::optional<std::string>(kNotReadyEvent));

    Bytes hi = encode_text_body("hi");
    hi.push_back(0xff);
    auto w1 = co_await send_chat_message(peer, *peer_stream, {});
    auto w2 = co_await send_chat_message(peer, *peer_stream, hi);
    EXPECT_TRUE(w1 && w2);
    auto e2 = co_await events_rx.receive();
    EXPECT_EQ(e2, std::optional<std::string>("peer\nhi\uFFFD"));

    texts->send("reply");
    auto reply = co_await test::next_text(*peer_stream, peer);
    EXPECT_TRUE(reply && *reply == "reply");
    texts->send(std::string(kMaxTextSize + 1, 'l'));
    auto e3 = co_await events_rx.receive();
    EXPECT_EQ(e3, std::optional<std::string>(kTooLongEvent));

    const Bytes offer = encode_file_offer("page.txt", 2);
    const Bytes piece{static_cast<std::uint8_t>(BodyTag::FileChunk), 'o', 'k'};
    const Bytes end{static_cast<std::uint8_t>(BodyTag::FileEnd)};
    auto w3 = co_await send_chat_message(peer, *peer_stream, offer);
    auto w4 = co_await send_chat_message(peer, *peer_stream, piece);
    auto w5 = co_await send_chat_message(peer, *peer_stream, end);
    EXPECT_TRUE(w3 && w4 && w5);
    peer_stream->close();
    // The file made no event: the next one is the disconnection.
    auto e4 = co_await events_rx.receive();
    EXPECT_EQ(e4, std::optional<std::string>(kPeerDisconnectedEvent));

    // The sender runs on until the page closes its queue.
    EXPECT_FALSE(run.result);
    texts.reset();
    co_await run.done.wait();
    EXPECT_TRUE(run.result && *run.result);
    EXPECT_FALSE(events_rx.try_receive());
    co_return 0;
}

TEST(GuiChat, ListeningSideTellsThePageAndRecords) {
    const std::string contact = "gui-" + to_hex(random_array<4>());
    test::ScratchDir dir;
    StringSink out;
    auto r = run_to_completion<int>([&] { return listening_side(contact, dir.fd(), &out); });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(dir / "recv-page.txt").value(), to_bytes("ok"));
    EXPECT_THAT(out.text(), HasSubstr("✓ received file 'page.txt' (2 bytes) -> recv-page.txt\n"));
    const auto rows = load_history(contact);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FALSE(rows[0].sent);
    EXPECT_EQ(rows[0].text, "hi\uFFFD");
    EXPECT_TRUE(rows[1].sent);
    EXPECT_EQ(rows[1].text, "reply");
}

// The connecting side: the kick-off first; closing the page's queue ends the
// sender with success and stops the receiver without an event.
Task<Result<int>> connecting_side() {
    auto pair = local_stream_pair();
    if (!pair) co_return fail(pair.error());
    std::shared_ptr<ByteStream> peer_stream = std::move(pair->first);
    auto states = test::make_ratchets();
    SharedRatchet peer(std::move(states.responder));
    auto [events_tx, events_rx] = make_text_queue();
    auto [texts_tx, texts_rx] = make_text_queue();
    std::optional<TextSender> texts(std::move(texts_tx));
    NullSink out;
    GuiChatSession session{std::move(pair->second), std::move(states.initiator), std::nullopt, true,
                           std::move(events_tx), std::move(texts_rx)};
    GuiRun run;
    boost::asio::co_spawn(runtime_executor(), run_gui(std::move(session), GuiChatIo{&out, AT_FDCWD}, &run),
                          boost::asio::detached);
    auto kick_off = co_await test::next_body(*peer_stream, peer);
    EXPECT_TRUE(kick_off && kick_off->empty());
    texts->send("one");
    auto one = co_await test::next_text(*peer_stream, peer);
    EXPECT_TRUE(one && *one == "one");
    texts.reset();
    co_await run.done.wait();
    EXPECT_TRUE(run.result && *run.result);
    auto closed = co_await test::next_body(*peer_stream, peer);
    EXPECT_FALSE(closed);
    EXPECT_FALSE(events_rx.try_receive());
    co_return 0;
}

TEST(GuiChat, ConnectingSideKicksOffAndEndsWhenThePageGoes) {
    auto r = run_to_completion<int>(connecting_side);
    ASSERT_TRUE(r) << r.error().message;
}

}  // namespace
}  // namespace wendlar
