#include "chat/terminal_session.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "base/print.hpp"
#include "chat/chat_message.hpp"
#include "chat/handshake_driver.hpp"
#include "chat/output.hpp"
#include "net/frame.hpp"
#include "net/stream_deadline.hpp"
#include "store/contact_store.hpp"
#include "store/identity_store.hpp"
#include "wendlar/concurrency/queues.hpp"
#include "wendlar/concurrency/task_group.hpp"

namespace wendlar {

namespace {

// How long a peer that is turned away may take to say its first message
// (which lets the listening side tell it why).
constexpr auto kTurnAwayWait = std::chrono::seconds(10);

// Pins the peer of an established session and runs the terminal chat with
// it. `name` is the name the transport suggests (the address, or the key's
// fingerprint).
Task<Result<void>> pin_and_chat(std::shared_ptr<ByteStream> stream, EstablishedSession session, std::string name,
                                PeerNaming naming, std::optional<std::string> message, bool kick_off, ChatIo io) {
    auto peer = pin_session_peer(name, session.peer_identity, session.pairwise_root, naming);
    if (!peer) co_return fail(std::move(peer.error()));
    // Named, then moved: g++ 12 mishandles a class prvalue handed straight
    // to a coroutine's by-value parameter.
    TerminalChatSession chat_session{
        stream,   std::move(session.ratchet), std::move(peer->name), std::move(message),
        kick_off, std::move(peer->outcome),   session.peer_identity, std::move(session.pairwise_root)};
    co_return co_await run_terminal_chat(std::move(chat_session), io);
}

}  // namespace

void print_own_identity(const Identity& identity) {
    stdout_sink().write(fmt::format("your identity: {}\n", short_fingerprint(identity.public_key())));
}

Task<Result<void>> run_connecting_session(std::shared_ptr<ByteStream> stream, const Identity& identity,
                                          std::string_view label, std::string contact,
                                          std::optional<std::string> message, PeerNaming naming) {
    auto session = co_await handshake_initiator_within_deadline(*stream, identity, label);
    if (!session) {
        stream->close();
        co_return fail(std::move(session.error()));
    }
    auto chat = co_await pin_and_chat(stream, std::move(*session), std::move(contact), naming, std::move(message), true,
                                      ChatIo{});
    stream->close();
    co_return chat;
}

// ---- Connections side by side ---------------------------------------------------

namespace {

// The connections a listener serves now: their number (for the bound) and
// their streams (closed when the listener ends).
struct ServingState {
    Wakeup room;
    std::mutex mutex;
    std::vector<std::weak_ptr<ByteStream>> streams;

    void add(const std::shared_ptr<ByteStream>& stream) {
        std::lock_guard held(mutex);
        std::erase_if(streams, [](const auto& w) { return w.expired(); });
        streams.push_back(stream);
    }
    void close_all() {
        std::vector<std::shared_ptr<ByteStream>> open;
        {
            std::lock_guard held(mutex);
            for (const auto& w : streams)
                if (auto s = w.lock()) open.push_back(std::move(s));
        }
        for (const auto& s : open) s->close();
    }
};

}  // namespace

namespace {

using Serve = std::function<Task<void>(std::shared_ptr<ByteStream>)>;

Task<void> wait_for_room(std::shared_ptr<ServingState> state, const TaskGroup* serving, std::size_t at_once) {
    while (serving->count() >= at_once) co_await state->room.wait();
}

Task<void> start_serving(std::shared_ptr<ServingState> state, TaskGroup* serving, const Serve* serve,
                         ByteStreamPtr next) {
    std::shared_ptr<ByteStream> stream = std::move(next);
    state->add(stream);
    serving->spawn(runtime_executor(), (*serve)(stream), [state] { state->room.notify(); });
    co_return;
}

}  // namespace

Task<void> serve_side_by_side(ListenerSource source, std::size_t at_once, Serve serve) {
    auto state = std::make_shared<ServingState>();
    TaskGroup serving;
    StreamAcceptHandlers handlers;
    handlers.before_accept = [state, group = &serving, at_once] { return wait_for_room(state, group, at_once); };
    handlers.on_stream = [state, group = &serving, serve = &serve](ByteStreamPtr stream, std::string) {
        return start_serving(state, group, serve, std::move(stream));
    };
    co_await source.accept_all(std::move(handlers));
    state->close_all();
    co_await serving.join();
}

// ---- The terminal listener ----------------------------------------------------------

namespace {

// Shared by the listener's tasks; they all end before the listener returns,
// so the identity outlives them.
struct ListenerState {
    const Identity* identity = nullptr;
    TerminalListener setup;
    LineReader* input = nullptr;
    LineSink* out = nullptr;
    int download_dir = AT_FDCWD;

    std::mutex mutex;
    bool chatting = false;                                      // under mutex
    bool chat_ending = false;                                   // under mutex: its peer has gone
    PublicKey chat_peer{};                                      // under mutex: whom it is with
    std::weak_ptr<ByteStream> chat_stream;                      // under mutex: its connection
    std::vector<std::shared_ptr<Wakeup>> after_the_chat;        // under mutex: peers waiting for its end
    bool stopped = false;                                       // under mutex
    std::optional<Error> failure;                               // under mutex: what ends the listener
    std::shared_ptr<Wakeup> idle = std::make_shared<Wakeup>();  // the idle input's

    enum class Begin : std::uint8_t { Started, Busy, AfterTheChat };
    // Whether the chat of `peer` on `stream` may begin. A chat whose peer
    // has gone only winds down, and one whose peer connects again is over
    // for it (its connection is closed here): the newcomer waits for its end
    // (on `after`), so that a peer who hung up, or whose old connection
    // still lingers, and came straight back is not told the user is busy.
    Begin begin_chat(const PublicKey& peer, const std::shared_ptr<ByteStream>& stream, std::shared_ptr<Wakeup>& after) {
        std::shared_ptr<ByteStream> replaced;
        {
            std::lock_guard held(mutex);
            if (stopped) return Begin::Busy;
            if (!chatting) {
                chatting = true;
                chat_ending = false;
                chat_peer = peer;
                chat_stream = stream;
                return Begin::Started;
            }
            if (!chat_ending && chat_peer != peer) return Begin::Busy;
            if (!chat_ending) replaced = chat_stream.lock();
            after = std::make_shared<Wakeup>();
            after_the_chat.push_back(after);
        }
        if (replaced) replaced->close();
        return Begin::AfterTheChat;
    }
    void chat_peer_gone() {
        std::lock_guard held(mutex);
        if (chatting) chat_ending = true;
    }
    void end_chat() {
        std::vector<std::shared_ptr<Wakeup>> waiting;
        {
            std::lock_guard held(mutex);
            chatting = false;
            chat_ending = false;
            waiting.swap(after_the_chat);
        }
        idle->notify();
        for (const auto& w : waiting) w->notify();
    }
    bool is_chatting() {
        std::lock_guard held(mutex);
        return chatting;
    }
    // Ends the listener, with `error` when it is a failure.
    void stop(std::optional<Error> error) {
        std::vector<std::shared_ptr<Wakeup>> waiting;
        {
            std::lock_guard held(mutex);
            if (!stopped && error) failure = std::move(error);
            stopped = true;
            waiting.swap(after_the_chat);
        }
        idle->notify();
        for (const auto& w : waiting) w->notify();
        setup.source.close();
    }
};

// A peer that came while another chat runs: once its first message lets
// this side send, it is told that the user is busy, and the connection goes.
Task<void> turn_away(std::shared_ptr<ListenerState> st, std::shared_ptr<ByteStream> stream,
                     EstablishedSession session) {
    st->out->write(fmt::format("[{} connected while you are in another chat; it was told you are busy]\n",
                               short_fingerprint(session.peer_identity)));
    auto ratchet = std::make_shared<SharedRatchet>(std::move(session.ratchet));
    ChatWriter writer(stream, ratchet);
    StreamDeadline deadline(*stream);
    deadline.arm(kTurnAwayWait);
    FrameReader frames(*stream);
    while (!ratchet->can_send()) {
        auto frame = co_await frames.next();
        if (!frame) break;
        (void)receive_chat_frame(*ratchet, *frame);
    }
    if (ratchet->can_send()) {
        Bytes busy = encode_busy();
        (void)co_await writer.send(std::move(busy));
    }
    deadline.disarm();
    stream->close();
}

Task<void> serve_listener_peer(std::shared_ptr<ListenerState> st, std::shared_ptr<ByteStream> stream) {
    // The announcement waits for the chat: a peer turned away is not one.
    StringSink announcement;
    auto session = co_await handshake_responder_within_deadline(*stream, *st->identity, st->setup.label, announcement);
    if (!session) {
        print_err(fmt::format("handshake error: {}\n", session.error().message));
        stream->close();
        if (!st->is_chatting()) st->out->write(st->setup.waiting_line);
        co_return;
    }
    for (;;) {
        std::shared_ptr<Wakeup> after;
        const auto begun = st->begin_chat(session->peer_identity, stream, after);
        if (begun == ListenerState::Begin::Started) break;
        if (begun == ListenerState::Begin::Busy) {
            co_await turn_away(st, stream, std::move(*session));
            co_return;
        }
        co_await after->wait();
    }
    st->out->write(announcement.text());
    std::string name = short_fingerprint(session->peer_identity);
    ChatIo io{st->input, st->out, st->download_dir, [st] { st->chat_peer_gone(); }};
    auto chat = co_await pin_and_chat(stream, std::move(*session), std::move(name), PeerNaming::ByKey, std::nullopt,
                                      false, io);
    stream->close();
    if (!chat) print_err(fmt::format("chat ended: {}\n", chat.error().message));
    std::optional<Error> failed;
    if (st->setup.after_chat) failed = co_await st->setup.after_chat();
    if (failed) {
        st->stop(std::move(failed));
    } else {
        st->out->write(st->setup.waiting_line);
    }
    st->end_chat();
}

// While no chat runs, each line typed is answered at once: it goes nowhere.
Task<void> answer_idle_lines(std::shared_ptr<ListenerState> st) {
    for (;;) {
        bool ended_input = false;
        {
            std::lock_guard held(st->mutex);
            if (st->stopped) co_return;
            if (!st->chatting) {
                // Taken under the lock: no chat starts between the test and
                // the take, so a line typed for a chat is that chat's.
                st->input->set_listener(st->idle);
                while (auto item = st->input->take()) {
                    if (item->kind != InputItem::Kind::Line) {
                        ended_input = true;
                        break;
                    }
                    if (!item->line.empty()) st->out->write(fmt::format("{}\n", kNoPeerConnected));
                }
            }
        }
        // The end of input stays for every chat to see; nothing more to answer.
        if (ended_input) co_return;
        co_await st->idle->wait();
    }
}

}  // namespace

Task<Result<void>> serve_terminal_listener(TerminalListener listener, const Identity& identity, ChatIo io) {
    auto st = std::make_shared<ListenerState>();
    st->identity = &identity;
    st->setup = std::move(listener);
    st->input = io.input != nullptr ? io.input : &stdin_lines();
    st->out = io.out != nullptr ? io.out : &stdout_sink();
    st->download_dir = io.download_dir;

    TaskGroup idle;
    idle.spawn(runtime_executor(), answer_idle_lines(st));
    std::function<Task<void>(std::shared_ptr<ByteStream>)> serve = [st](std::shared_ptr<ByteStream> stream) {
        return serve_listener_peer(st, std::move(stream));
    };
    ListenerSource source = st->setup.source;
    co_await serve_side_by_side(std::move(source), kMaxConnectionsAtOnce, std::move(serve));

    std::optional<Error> failure;
    {
        std::lock_guard held(st->mutex);
        failure = st->failure;
    }
    st->stop(std::nullopt);
    co_await idle.join();
    if (failure) co_return fail(std::move(*failure));
    if (st->setup.at_end) co_return co_await st->setup.at_end();
    co_return Result<void>{};
}

Result<void> run_session_command(std::function<Task<Result<void>>()> op) {
    auto result = run_to_completion<void>(std::move(op));
    if (!result) return fail(Error(result.error().chain()));
    return {};
}

}  // namespace wendlar
