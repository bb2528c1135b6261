/*
 * Drives whole chats from the outside: each session coroutine starts run_terminal_chat() on one
 * end of a local stream pair, types through a pipe and plays the peer on the other end with the
 * matching ratchet. It polls the captured output or reads the peer's end to know how far the chat
 * has come, then ends the chat and checks its result. The TEST bodies prepare history or contacts
 * beforehand and check afterwards what was stored. The chat holds plain pointers to locals of the
 * session, so each session waits for its end before returning.
 */
#include "chat/terminal_chat.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gmock/gmock.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "chat/chat_message.hpp"
#include "histdb/history.hpp"
#include "net/frame.hpp"
#include "store/contact_store.hpp"
#include "store/identity_store.hpp"
#include "testsupport/chat_harness.hpp"
#include "testsupport/stream_pair.hpp"
#include "testsupport/write_seam.hpp"

namespace wendlar {
namespace {

using test::eventually;
using ::testing::HasSubstr;
using ::testing::Not;

// The result stays empty until the chat has returned. It is set before the notification, so
// whoever has waited for done may read it.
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
    // Moves on by one character after a match, so overlapping matches count too: "aa" is found
    // twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The listening side: history replay, lines before the kick-off (each
// answered), commands, a refused long line, the peer leaving.
Task<Result<int>> listener_session(std::string contact) {
    auto pair = test::local_stream_pair();
    if (!pair) co_return fail(pair.error());
    std::shared_ptr<ByteStream> peer_stream = std::move(pair->first);
    auto states = test::make_ratchets();
    // The peer takes the initiator's ratchet and the chat the responder's, which cannot send until
    // the peer's first message has arrived.
    SharedRatchet peer(std::move(states.initiator));
    test::InputPipe input;
    LineReader reader(input.read_fd());
    StringSink out;
    // Searches a fresh copy of the output on every call, since the chat goes on writing while the
    // test polls.
    auto seen = [&](std::string_view what) { return out.text().find(what) != std::string::npos; };

    TerminalChatSession session{std::move(pair->second),
                                std::move(states.responder),
                                contact,
                                std::nullopt,
                                false,
                                PinOutcome{PinOutcome::Kind::Known, false, "", "", false},
                                PublicKey{},
                                Key32()};
    ChatRun run;
    boost::asio::co_spawn(
        runtime_executor(),
        run_chat(std::move(session), ChatIo{.input = &reader, .out = &out, .download_dir = AT_FDCWD}, &run),
        boost::asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return seen(kChatReadyLine); }));
    EXPECT_EQ(out.text(),
              "--- 4 earlier message(s) with this contact ---\n"
              "  [history] you> one\n"
              "  [history] peer> two \\x1b[1m\n"
              "  [history] you> three\n"
              "  [history] peer> [video 17-1 (video/webm)]\n"
              "--- end of history ---\n" +
                  std::string(kChatReadyLine));

    // Every line is answered at once; the chat's own commands work already.
    input.write("early\n\n/help\n");
    // Lines are handled in order, so once the help is shown the two lines before it are done with
    // as well. The single refusal belongs to "early"; the empty line gets no answer.
    EXPECT_TRUE(co_await eventually([&] { return seen(kHelpLines); }));
    EXPECT_EQ(count(out.text(), kNotReadyToSend), 1u);

    Bytes kick_off;
    auto kicked = co_await test::send_chat_message(peer, *peer_stream, kick_off);
    const Bytes hi = encode_text_body("hi");
    auto sent_hi = co_await test::send_chat_message(peer, *peer_stream, hi);
    EXPECT_TRUE(kicked && sent_hi);
    // Frames are handled in order too, so seeing "hi" means that the kick-off has been taken in
    // and the chat may send.
    EXPECT_TRUE(co_await eventually([&] { return seen("peer> hi\n"); }));

    // Commands match exactly: other capitals or a trailing space make the first two lines plain
    // text, which the peer receives. The last two are both a file command without a path.
    input.write("/HELP\n/help \n/file\n/file   \n");
    for (const char* expected : {"/HELP", "/help "}) {
        auto text = co_await test::next_text(*peer_stream, peer);
        EXPECT_TRUE(text && *text == expected) << expected;
    }
    EXPECT_TRUE(co_await eventually([&] { return count(out.text(), "[usage: /file <path>") == 2; }));

    // One byte over the limit. That "after" is the next text to arrive and still decrypts shows
    // that the refused line was not sent and left the ratchet in step.
    input.write(std::string(kMaxTextSize + 1, 'l') + "\nafter\n");
    auto after = co_await test::next_text(*peer_stream, peer);
    EXPECT_TRUE(after && *after == "after");
    EXPECT_THAT(out.text(), HasSubstr("[message too long]\n"));

    peer_stream->close();
    // The chat uses the reader, the sink and the run record until it ends, so they must not go out
    // of scope before this.
    co_await run.done.wait();
    EXPECT_TRUE(run.result && *run.result);
    EXPECT_THAT(out.text(), HasSubstr("\n[peer disconnected]\n"));
    co_return 0;
}

TEST(TerminalChat, ListenerLinesAndCommands) {
    // The random suffix gives each run a history of its own, so rows left by an earlier run do not
    // upset the counts.
    const std::string contact = "term-" + to_hex(random_array<4>());
    record_message(contact, true, 1, "one");
    // Stored with the raw escape character; the replay must print it as visible text and not pass
    // it to the terminal.
    record_message(contact, false, 2, "two \x1b[1m");
    record_message(contact, true, 2, "three");
    // The literal is split because a hex escape takes in every hex digit that follows: joined,
    // "\x02" and "17" would be read as one escape. The second needs no split, as "v" is not a hex
    // digit.
    record_message(contact, false, 3,
                   "\x02"
                   "17-1\x02video/webm");
    auto r = run_to_completion<int>([&] { return listener_session(contact); });
    ASSERT_TRUE(r) << r.error().message;
    const auto rows = load_history(contact).value();
    // Four rows from above and four from the session. Neither "early", the commands nor the line
    // that was too long may appear, and the new rows start at index 4.
    ASSERT_EQ(rows.size(), 8u);
    const std::pair<bool, const char*> recorded[] = {{false, "hi"}, {true, "/HELP"}, {true, "/help "}, {true, "after"}};
    for (std::size_t i = 0; i < std::size(recorded); ++i) {
        EXPECT_EQ(rows[4 + i].sent, recorded[i].first);
        EXPECT_EQ(rows[4 + i].text, recorded[i].second);
    }
}

// A peer that presents another key than the contact's pin: the kick-off
// goes out, nothing the user passes or types does (each says why), and
// what it says is shown as the changed key's and kept nowhere, until the
// user accepts the key. Foreign frames are ignored without a word.
Task<Result<int>> changed_key_session(std::string contact, PublicKey presented) {
    auto pair = test::local_stream_pair();
    if (!pair) co_return fail(pair.error());
    std::shared_ptr<ByteStream> peer_stream = std::move(pair->first);
    auto states = test::make_ratchets();
    // The roles are swapped here: the chat is the connecting side, so it could send at once and
    // only the changed key holds it back.
    SharedRatchet peer(std::move(states.responder));
    test::InputPipe input;
    LineReader reader(input.read_fd());
    StringSink out;
    auto seen = [&](std::string_view what) { return out.text().find(what) != std::string::npos; };
    TerminalChatSession session{std::move(pair->second),
                                std::move(states.initiator),
                                contact,
                                std::string("secret"),
                                true,
                                PinOutcome{PinOutcome::Kind::Changed, false, "aaaa", "bbbb", false},
                                presented,
                                random_secret<32>()};
    ChatRun run;
    boost::asio::co_spawn(
        runtime_executor(),
        run_chat(std::move(session), ChatIo{.input = &reader, .out = &out, .download_dir = AT_FDCWD}, &run),
        boost::asio::detached);
    // The empty body shows that the kick-off is not held, though the one-shot message passed with
    // it is.
    auto kick_off = co_await test::next_body(*peer_stream, peer);
    EXPECT_TRUE(kick_off && kick_off->empty());

    input.write("typed\n/file /etc/hostname\n");
    const Bytes auth_sized(1216, 0);
    const Bytes short_chat(39, 0);
    const Bytes garbage(40, 0);
    const Bytes incoming = encode_text_body("incoming");
    // The real message goes between frames that hold none, so it must still decrypt after the two
    // that precede it.
    auto w1 = co_await write_frame(*peer_stream, 5, auth_sized);
    auto w2 = co_await write_frame(*peer_stream, 4, short_chat);
    auto w3 = co_await test::send_chat_message(peer, *peer_stream, incoming);
    auto w4 = co_await write_frame(*peer_stream, 4, garbage);
    EXPECT_TRUE(w1 && w2 && w3 && w4);
    EXPECT_TRUE(co_await eventually([&] { return seen("[undecryptable"); }));
    // Two refusals, one for the typed text and one for the file command; the one-shot message has
    // a wording of its own, checked below.
    EXPECT_TRUE(co_await eventually([&] { return count(out.text(), "[not sent: sending is held") == 2; }));
    const std::string changed = "peer [changed key " + short_fingerprint(presented) + "]> incoming\n";
    EXPECT_THAT(out.text(), HasSubstr(changed));
    EXPECT_THAT(out.text(), HasSubstr("[your message was not sent: sending is held until you accept the new key"));

    // Accepted, the key is the contact's: lines go and are kept.
    input.write("/accept\nnow\n");
    // The next text the peer gets is "now", so neither "secret" nor "typed" was sent, and
    // accepting the key does not send them late.
    auto now = co_await test::next_text(*peer_stream, peer);
    EXPECT_TRUE(now && *now == "now");
    EXPECT_THAT(out.text(), HasSubstr("✓ '" + contact + "' is now pinned to the new key "));
    // The line was kept before it went out.
    auto kept = load_history(contact);
    // Only "now" is there: what the peer said while its key was not accepted left no row.
    EXPECT_TRUE(kept && kept->size() == 1);
    const Bytes later = encode_text_body("later");
    EXPECT_TRUE(co_await test::send_chat_message(peer, *peer_stream, later));
    // With the key accepted, the plain "peer>" label is back in place of the one that names the
    // changed key.
    EXPECT_TRUE(co_await eventually([&] { return seen("\npeer> later\n") || out.text().starts_with("peer> later"); }));
    // Ends the chat from the input side this time, which must count as success just like a peer
    // that leaves.
    input.close_write();
    co_await run.done.wait();
    EXPECT_TRUE(run.result && *run.result);
    co_return 0;
}

TEST(TerminalChat, AChangedKeyGetsNothingAndSpeaksForNobodyUntilAccepted) {
    const std::string contact = "changed-" + to_hex(random_array<4>());
    const PublicKey pinned = generate_identity().public_key(), presented = generate_identity().public_key();
    // The contact has to be in the book with the old key beforehand, since /accept can only pin a
    // contact that is still there.
    ASSERT_TRUE(update_contacts([&](ContactBook& book) {
        Contact c;
        c.key = pinned;
        book[contact] = c;
        return true;
    }));
    auto r = run_to_completion<int>([&] { return changed_key_session(contact, presented); });
    ASSERT_TRUE(r) << r.error().message;
    // The acceptance has to reach the stored book, not just the running chat.
    EXPECT_EQ(load_contacts().at(contact).key, presented);
    const auto rows = load_history(contact).value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].sent);
    EXPECT_EQ(rows[0].text, "now");
    EXPECT_FALSE(rows[1].sent);
    EXPECT_EQ(rows[1].text, "later");
}

// Keeps what is written, and notes each text of the peer's that was shown
// before the history held it.
class KeptBeforeShown final : public LineSink {
public:
    explicit KeptBeforeShown(std::string contact) : contact_(std::move(contact)) {}
    void write(std::string_view text) override {
        constexpr std::string_view kPeer = "peer> ";
        if (text.starts_with(kPeer) && text.ends_with('\n')) {
            // Takes off the label and the line feed, so "peer> re: first\n" is looked up as "re:
            // first". Lines with any other label are not checked.
            const std::string shown(text.substr(kPeer.size(), text.size() - kPeer.size() - 1));
            const auto rows = load_history(contact_);
            // A history that cannot be loaded counts as not holding the text. The look-up comes
            // before the text is passed on, so a row added after the showing cannot hide a wrong
            // order.
            if (!rows || std::ranges::none_of(*rows, [&](const HistoryRow& r) { return !r.sent && r.text == shown; })) {
                // Held only for the list, not during the history look-up; out_ has a lock of its
                // own.
                std::lock_guard held(mutex_);
                unkept_.push_back(shown);
            }
        }
        out_.write(text);
    }
    std::string text() const { return out_.text(); }
    std::vector<std::string> unkept() const {
        std::lock_guard held(mutex_);
        return unkept_;
    }

private:
    std::string contact_;
    StringSink out_;
    mutable std::mutex mutex_;
    std::vector<std::string> unkept_;
};

// A peer that answers each text before the write that carried it has
// returned: the history keeps every line ahead of its answer, the one-shot
// message and typed lines alike, and each answer before it is shown (a line
// typed on seeing it is kept after it). A line whose write fails is not
// kept, and the chat ends with the failure.
Task<Result<int>> answered_at_once_session(std::string contact) {
    auto pair = test::local_stream_pair();
    if (!pair) co_return fail(pair.error());
    auto states = test::make_ratchets();
    std::shared_ptr<ByteStream> peer_stream = std::move(pair->first);
    SharedRatchet peer(std::move(states.responder));
    test::AnswerAtOnce how{contact};
    // Wraps the chat's end of the pair so that the answer is made inside the chat's own write. The
    // callback refers to locals of this coroutine, which therefore have to outlive the chat.
    auto stream = std::make_shared<test::WriteSeam>(std::move(pair->second), [&](ByteView bytes, ByteStream& inner) {
        return test::answer_at_once(bytes, inner, *peer_stream, peer, &how);
    });
    test::InputPipe input;
    LineReader reader(input.read_fd());
    KeptBeforeShown out(contact);
    TerminalChatSession session{stream,      std::move(states.initiator),
                                contact,     std::string("first"),
                                true,        PinOutcome{PinOutcome::Kind::Known, false, "", "", false},
                                PublicKey{}, Key32()};
    ChatRun run;
    boost::asio::co_spawn(
        runtime_executor(),
        run_chat(std::move(session), ChatIo{.input = &reader, .out = &out, .download_dir = AT_FDCWD}, &run),
        boost::asio::detached);
    // May be queued before the chat has set its listener; the input loop must find it all the
    // same.
    input.write("second\n");
    std::function<bool()> answered = [&] {
        auto rows = load_history(contact);
        // Two lines and an answer to each. Waiting for all four keeps the failure below from
        // hitting a write that should succeed.
        return rows && rows->size() == 4;
    };
    EXPECT_TRUE(co_await eventually(std::move(answered)));
    // Set before the line is typed, so that the write carrying "doomed" is certain to see it.
    how.fail_writes.store(true);
    input.write("doomed\n");
    co_await run.done.wait();
    // The peer is still connected, so the failed write must come back as the chat's error and not
    // be taken for the peer's leaving.
    EXPECT_TRUE(run.result && !*run.result && run.result->error().message == test::kSeamWriteFailure);
    EXPECT_THAT(out.text(), HasSubstr("you> first\n"));
    EXPECT_THAT(out.text(), HasSubstr("peer> re: second\n"));
    EXPECT_EQ(out.unkept(), std::vector<std::string>{}) << "shown before they were kept";
    co_return 0;
}

TEST(TerminalChat, ALineIsKeptBeforeAnAnswerThatComesAtOnceAndNotWhenItsWriteFails) {
    const std::string contact = "order-" + to_hex(random_array<4>());
    auto r = run_to_completion<int>([&] { return answered_at_once_session(contact); });
    ASSERT_TRUE(r) << r.error().message;
    std::vector<std::pair<bool, std::string>> kept;
    const auto rows = load_history(contact).value();
    for (const auto& row : rows) kept.emplace_back(row.sent, row.text);
    // Compared as a whole, so the order counts as well as the content, and a row for "doomed"
    // would make the lists differ.
    const std::vector<std::pair<bool, std::string>> expected{{true, "first"},
                                                             {false, "re: first"},
                                                             {true, "second"},
                                                             {false, "re: second"}};
    EXPECT_EQ(kept, expected);
}

}  // namespace
}  // namespace wendlar
