#include "chat/terminal_chat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "chat/chat_message.hpp"
#include "histdb/history.hpp"
#include "net/frame.hpp"
#include "testsupport/chat_harness.hpp"

namespace wendlar {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test::eventually;

constexpr const char* kHelpLines =
    "  commands:  /file <path>  — send a file     /help — this help\n"
    "  anything else is sent as a text message. Ctrl-C to quit.\n";

struct ChatRun {
    std::optional<Result<void>> result;
    Wakeup done;
};

Task<void> run_chat(TerminalChatSession session, ChatIo io, ChatRun* run) {
    run->result = co_await run_terminal_chat(std::move(session), io);
    run->done.notify();
}

std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The listening side: history replay, lines before the kick-off, commands,
// a refused long line, the peer leaving; then a line typed after that chat
// is there for the next one.
Task<Result<int>> listener_session(std::string contact) {
    auto pair = local_stream_pair();
    if (!pair) co_return fail(pair.error());
    std::shared_ptr<ByteStream> peer_stream = std::move(pair->first);
    auto states = test::make_ratchets();
    SharedRatchet peer(std::move(states.initiator));
    test::InputPipe input;
    LineReader reader(input.read_fd());
    StringSink out;
    auto seen = [&](std::string_view what) { return out.text().find(what) != std::string::npos; };

    TerminalChatSession session{std::move(pair->second), std::move(states.responder), contact, std::nullopt, false,
                                PinOutcome{PinOutcome::Kind::Known, false, "", "", false}};
    ChatRun run;
    boost::asio::co_spawn(runtime_executor(), run_chat(std::move(session), ChatIo{&reader, &out, AT_FDCWD}, &run),
                          boost::asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return seen(kChatReadyLine); }));
    EXPECT_EQ(out.text(),
              "--- 3 earlier message(s) with this contact ---\n"
              "  [history] you> one\n"
              "  [history] peer> two \\x1b[1m\n"
              "  [history] you> three\n"
              "--- end of history ---\n" +
                  std::string(kChatReadyLine));

    input.write("early\n\n/help\n");
    EXPECT_TRUE(co_await eventually([&] { return count(out.text(), kNotReadyToSend) == 2; }));

    auto kick_off = co_await send_chat_message(peer, *peer_stream, {});
    const Bytes hi = encode_text_body("hi");
    auto sent_hi = co_await send_chat_message(peer, *peer_stream, hi);
    EXPECT_TRUE(kick_off && sent_hi);
    EXPECT_TRUE(co_await eventually([&] { return seen("peer> hi\n"); }));

    input.write("/help\n/HELP\n/help \n/file\n");
    EXPECT_TRUE(co_await eventually([&] { return seen(kHelpLines); }));
    for (const char* expected : {"/HELP", "/help ", "/file"}) {
        auto text = co_await test::next_text(*peer_stream, peer);
        EXPECT_TRUE(text && *text == expected) << expected;
    }

    input.write("/file   \n" + std::string(kMaxTextSize + 1, 'l') + "\nafter\n");
    auto after = co_await test::next_text(*peer_stream, peer);
    EXPECT_TRUE(after && *after == "after");
    EXPECT_THAT(out.text(), HasSubstr("[can't read '': No such file or directory (os error 2)]\n[message too long]\n"));

    peer_stream->close();
    co_await run.done.wait();
    EXPECT_TRUE(run.result && *run.result);
    EXPECT_THAT(out.text(), HasSubstr("\n[peer disconnected]\n"));
    EXPECT_EQ(count(out.text(), kNotReadyToSend), 2u);

    // The next chat of the same process gets the line typed in between.
    input.write("for the next peer\n");
    auto next_pair = local_stream_pair();
    if (!next_pair) co_return fail(next_pair.error());
    std::shared_ptr<ByteStream> next_peer_stream = std::move(next_pair->first);
    auto next_states = test::make_ratchets();
    SharedRatchet next_peer(std::move(next_states.responder));
    TerminalChatSession next{std::move(next_pair->second), std::move(next_states.initiator), std::nullopt,
                             std::nullopt, true, PinOutcome{}};
    ChatRun next_run;
    StringSink next_out;
    boost::asio::co_spawn(runtime_executor(),
                          run_chat(std::move(next), ChatIo{&reader, &next_out, AT_FDCWD}, &next_run),
                          boost::asio::detached);
    auto line = co_await test::next_text(*next_peer_stream, next_peer);
    EXPECT_TRUE(line && *line == "for the next peer");
    input.close_write();
    co_await next_run.done.wait();
    EXPECT_TRUE(next_run.result && *next_run.result);
    co_return 0;
}

TEST(TerminalChat, ListenerLinesCommandsAndTheNextPeer) {
    const std::string contact = "term-" + to_hex(random_array<4>());
    record_message(contact, true, 1, "one");
    record_message(contact, false, 2, "two \x1b[1m");
    record_message(contact, true, 2, "three");
    auto r = run_to_completion<int>([&] { return listener_session(contact); });
    ASSERT_TRUE(r) << r.error().message;
    const auto rows = load_history(contact).value();
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[1].text, "two \x1b[1m");
    const std::pair<bool, const char*> recorded[] = {{false, "hi"}, {true, "/HELP"}, {true, "/help "}, {true, "/file"},
                                                     {true, "after"}};
    for (std::size_t i = 0; i < std::size(recorded); ++i) {
        EXPECT_EQ(rows[3 + i].sent, recorded[i].first);
        EXPECT_EQ(rows[3 + i].text, recorded[i].second);
    }
}

// A gated session: the kick-off goes out, nothing the user passes or types
// does; receiving goes on. Foreign frames are ignored without a word.
Task<Result<int>> gated_session() {
    auto pair = local_stream_pair();
    if (!pair) co_return fail(pair.error());
    std::shared_ptr<ByteStream> peer_stream = std::move(pair->first);
    auto states = test::make_ratchets();
    SharedRatchet peer(std::move(states.responder));
    test::InputPipe input;
    LineReader reader(input.read_fd());
    StringSink out;
    TerminalChatSession session{std::move(pair->second), std::move(states.initiator), std::nullopt,
                                std::string("secret"), true,
                                PinOutcome{PinOutcome::Kind::Changed, false, "aaaa", "bbbb", true}};
    ChatRun run;
    boost::asio::co_spawn(runtime_executor(), run_chat(std::move(session), ChatIo{&reader, &out, AT_FDCWD}, &run),
                          boost::asio::detached);
    auto kick_off = co_await test::next_body(*peer_stream, peer);
    EXPECT_TRUE(kick_off && kick_off->empty());

    input.write("typed\n/help\n/file /etc/hostname\n");
    const Bytes auth_sized(1216, 0);
    const Bytes short_chat(39, 0);
    const Bytes garbage(40, 0);
    const Bytes incoming = encode_text_body("incoming");
    auto w1 = co_await write_frame(*peer_stream, 5, auth_sized);
    auto w2 = co_await write_frame(*peer_stream, 4, short_chat);
    auto w3 = co_await send_chat_message(peer, *peer_stream, incoming);
    auto w4 = co_await write_frame(*peer_stream, 4, garbage);
    EXPECT_TRUE(w1 && w2 && w3 && w4);
    EXPECT_TRUE(co_await eventually([&] { return out.text().find("[undecryptable") != std::string::npos; }));
    EXPECT_TRUE(co_await eventually([&] { return out.text().find(kHelpLines) != std::string::npos; }));
    input.close_write();
    co_await run.done.wait();
    EXPECT_TRUE(run.result && *run.result);
    // The receiver's lines and the loop's may come in either order.
    EXPECT_EQ(out.text().size(), std::string(kChatReadyLine).size() + std::string(kHelpLines).size() +
                                     std::string("peer> incoming\n[undecryptable message dropped]\n").size());
    EXPECT_THAT(out.text(), HasSubstr("peer> incoming\n"));
    EXPECT_THAT(out.text(), HasSubstr("[undecryptable message dropped]\n"));
    EXPECT_THAT(out.text(), HasSubstr(kHelpLines));
    // Nothing else came: the next read finds the stream closed.
    auto after = co_await test::next_body(*peer_stream, peer);
    EXPECT_FALSE(after);
    co_return 0;
}

TEST(TerminalChat, AGatedSessionSendsNothingTheUserPasses) {
    auto r = run_to_completion<int>(gated_session);
    ASSERT_TRUE(r) << r.error().message;
}

}  // namespace
}  // namespace wendlar
