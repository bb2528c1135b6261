#include "gui/tor_session.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <memory>

#include "dir_client/auto_publish.hpp"
#include "gui/chat_bridge.hpp"
#include "settings/settings.hpp"
#include "store/identity_store.hpp"
#include "tor/client.hpp"
#include "tor/onion_address.hpp"
#include "tor/onion_service.hpp"

namespace wendlar {

namespace asio = boost::asio;

namespace {

constexpr const char* kBootstrapping = "bootstrapping Tor … (30–90s on first run)";
constexpr const char* kPageGone = "the page has gone";
// How often a pause looks whether the page is still there.
constexpr auto kPauseStep = std::chrono::milliseconds(200);

// What the set-up work leaves for the session. The Tor client (and, when
// listening, the onion service) is kept for the chat: the data stream runs
// through it.
struct TorSetup {
    std::shared_ptr<ByteStream> stream;
    std::optional<EstablishedSession> session;
    std::shared_ptr<void> keep;
    std::optional<Error> error;
};

struct ListenHold {
    TorClient client;
    OnionService service;
};

// (Every argument is named before the call: g++ 12 mishandles class
// temporaries in a co_await expression.)
Task<Result<TorClient>> role_client(std::string role) {
    std::optional<std::string> bridge = tor_bridge_setting();
    BootstrapOptions options;
    co_return co_await bootstrapped_client(std::move(role), std::move(bridge), options);
}

std::function<void()> closer_of(const std::shared_ptr<ByteStream>& stream) {
    return [weak = std::weak_ptr<ByteStream>(stream)] {
        if (auto s = weak.lock()) s->close();
    };
}

// A pause that ends early when the page goes.
Task<void> pause_while_there(std::shared_ptr<PageWatch> page, std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    Pause step = timer_pause();
    for (auto now = std::chrono::steady_clock::now(); !page->gone() && now < until;
         now = std::chrono::steady_clock::now())
        co_await step(std::min(kPauseStep, std::chrono::duration_cast<std::chrono::milliseconds>(until - now)));
}

Task<Result<void>> connect_work(const TextSender& status, std::string onion, const Identity& identity,
                                std::shared_ptr<PageWatch> page, TorSetup& out) {
    // Anything else would go to a Tor exit as a host name.
    if (auto checked = check_onion_address(onion); !checked) co_return fail(std::move(checked.error()));
    status.send(kBootstrapping);
    auto client = co_await role_client("connect");
    if (page->gone()) co_return fail(kPageGone);
    if (!client) co_return fail(std::move(client.error()));
    status.send("Tor ready; reaching the onion (rendezvous can take a moment)…");
    TorClient* tor = &*client;
    OnionDial dial = [tor, onion]() { return tor->connect(onion, ONION_PORT); };
    // (Every argument is named before the call: g++ 12 mishandles class
    // temporaries in a co_await expression.)
    Pause pause = [page](std::chrono::milliseconds d) { return pause_while_there(page, d); };
    std::function<bool()> stop = [page] { return page->gone(); };
    auto stream = co_await reach_onion(status, std::move(dial), std::move(pause), std::move(stop));
    if (page->gone()) co_return fail(kPageGone);
    if (!stream) co_return fail(std::move(stream.error()));
    std::shared_ptr<ByteStream> shared = std::move(*stream);
    auto closes = page->on_gone(closer_of(shared));
    auto established = co_await handshake_initiator_within_deadline(*shared, identity, GUI_TOR_LABEL);
    if (page->gone()) co_return fail(kPageGone);
    if (!established) co_return fail(std::move(established.error()));
    out.stream = std::move(shared);
    out.session.emplace(std::move(*established));
    out.keep = std::make_shared<TorClient>(std::move(*client));
    co_return Result<void>{};
}

// The onion listen's wait for its peer, shared by the handling of each
// stream that comes.
struct OnionListen {
    const TextSender* status = nullptr;
    const Identity* identity = nullptr;
    std::shared_ptr<PageWatch> page;
    std::shared_ptr<ListenHold> hold;
    std::shared_ptr<ByteStream> stream;
    std::optional<EstablishedSession> session;
    std::optional<Error> failure;
};

// One stream of the onion listen, taken while no other is. A peer that
// holds the handshake up does not end the wait; any other outcome (a session
// or a failure) ends the accepting.
Task<void> take_onion_peer(OnionListen* listen, ByteStreamPtr accepted) {
    if (listen->page->gone()) co_return;
    std::shared_ptr<ByteStream> stream = std::move(accepted);
    auto closes = listen->page->on_gone(closer_of(stream));
    auto established = co_await handshake_responder_within_deadline(*stream, *listen->identity, GUI_TOR_LABEL);
    if (listen->page->gone()) co_return;
    if (!established && is_handshake_timeout(established.error())) {
        // A peer that holds the handshake up does not end the wait.
        listen->status->send(
            fmt::format("handshake failed: {} — still waiting for a peer…", established.error().message));
        co_return;
    }
    if (established) {
        listen->stream = std::move(stream);
        listen->session.emplace(std::move(*established));
    } else {
        listen->failure = std::move(established.error());
    }
    listen->hold->service.close();
}

// The address is published by a task of `background`.
Task<Result<void>> listen_work(const TextSender& status, const Identity& identity, std::shared_ptr<PageWatch> page,
                               TorSetup& out, TaskGroup& background) {
    status.send(kBootstrapping);
    auto client = co_await role_client("listen");
    if (page->gone()) co_return fail(kPageGone);
    if (!client) co_return fail(std::move(client.error()));
    if (!is_valid_onion_nickname(kOnionNickname)) co_return fail(invalid_nickname_error());
    auto launched = co_await client->launch_onion_service(std::string(kOnionNickname));
    if (!launched) co_return fail(launched.error().wrap("launching onion service"));
    auto hold = std::make_shared<ListenHold>(ListenHold{std::move(*client), std::move(*launched)});
    OnionService& service = hold->service;
    // The waits below end as soon as the page goes; the service and its tor
    // go with `hold`.
    auto stops_waiting = page->on_gone([weak = std::weak_ptr<ListenHold>(hold)] {
        if (auto h = weak.lock()) h->service.close();
    });

    Pause pause = timer_pause();
    for (std::uint32_t i = 0; i < ONION_ADDRESS_POLLS; ++i) {
        if (auto address = service.onion_address()) {
            status.send(fmt::format("your address (share it once — it never changes): {}", *address));
            spawn_auto_publish(background, *address, std::nullopt);
            break;
        }
        co_await pause(std::chrono::milliseconds(ONION_ADDRESS_POLL_MS));
    }
    status.send("publishing to the Tor directory (the slow 1–3 min part)…");
    for (;;) {
        auto changed = co_await service.next_status();
        if (!changed || changed->ready()) break;
    }
    if (page->gone()) co_return fail(kPageGone);
    status.send("✓ reachable — waiting for a peer to connect…");

    OnionListen listen;
    listen.status = &status;
    listen.identity = &identity;
    listen.page = page;
    listen.hold = hold;
    StreamAcceptHandlers handlers;
    handlers.on_stream = [state = &listen](ByteStreamPtr stream, std::string) {
        return take_onion_peer(state, std::move(stream));
    };
    co_await service.accept_streams(std::move(handlers));
    if (page->gone()) co_return fail(kPageGone);
    if (listen.failure) co_return fail(std::move(*listen.failure));
    if (!listen.session) co_return fail(kOnionServiceClosed);
    out.stream = std::move(listen.stream);
    out.session = std::move(listen.session);
    out.keep = std::move(hold);
    co_return Result<void>{};
}

// The set-up as a task of its own; its status queue ends when it does.
Task<void> setup_task(TextSender status, std::optional<std::string> onion, std::shared_ptr<const Identity> identity,
                      std::shared_ptr<PageWatch> page, std::shared_ptr<TorSetup> out,
                      std::shared_ptr<TaskGroup> background) {
    Result<void> done;
    if (onion)
        done = co_await connect_work(status, *onion, *identity, page, *out);
    else
        done = co_await listen_work(status, *identity, page, *out, *background);
    if (!done) out->error = std::move(done.error());
}

}  // namespace

Task<Result<ByteStreamPtr>> reach_onion(const TextSender& status, OnionDial dial, Pause pause,
                                        std::function<bool()> stop) {
    for (std::uint32_t n = 1; n <= ONION_CONNECT_ATTEMPTS; ++n) {
        auto stream = co_await dial();
        if (stream) co_return stream;
        if (stop && stop()) co_return fail(std::move(stream.error()));
        status.send(fmt::format("attempt {}/{} failed: {}", n, ONION_CONNECT_ATTEMPTS, stream.error().chain()));
        if (n < ONION_CONNECT_ATTEMPTS) co_await pause(std::chrono::seconds(ONION_RETRY_SECS));
    }
    co_return fail(kOnionUnreachable);
}

Task<void> gui_tor_session(PageSenderPtr page_out, std::shared_ptr<PageWatch> page, std::optional<std::string> onion,
                           Identity identity, std::shared_ptr<TaskGroup> background,
                           std::optional<std::string> dialled) {
    auto owned = std::make_shared<const Identity>(std::move(identity));
    auto setup = std::make_shared<TorSetup>();
    auto status = make_text_queue();
    TaskGroup setting_up;
    setting_up.spawn(runtime_executor(), setup_task(std::move(status.first), onion, owned, page, setup, background));
    // Lines go out as they come; the queue ends once the set-up has, with
    // every line it put ahead of the outcome.
    for (;;) {
        auto line = co_await status.second.receive();
        if (!line) break;
        if (!page->gone()) (void)co_await page_out->send(sys_message(*line));
    }
    // What the set-up threw ends the session here.
    co_await setting_up.join();
    // A page that has gone has nobody to chat with: the peer is not pinned,
    // and the stream, the service and the client go with `setup`.
    if (page->gone()) co_return;
    if (setup->error || !setup->session) {
        const std::string why = setup->error ? setup->error->message : std::string("no session");
        (void)co_await page_out->send(sys_message("tor session failed: " + why));
        co_return;
    }

    const bool connecting = onion.has_value();
    const PeerNaming naming = dialled ? PeerNaming::AsNamed : PeerNaming::ByKey;
    std::string name = dialled ? *dialled : connecting ? *onion : short_fingerprint(setup->session->peer_identity);
    auto pinned = pin_peer(name, *setup->session, naming);
    if (!pinned) {
        (void)co_await page_out->send(sys_message("tor session failed: " + pinned.error().message));
        co_return;
    }
    (void)co_await page_out->send(std::move(pinned->status_line));
    ChatBridgeInput input{setup->stream,           std::move(page_out),        page->receiver(),
                          std::move(pinned->name), std::move(*setup->session), connecting,
                          std::move(pinned->repin)};
    co_await gui_chat_bridge(std::move(input));
    // The chat is over: the stream, then the onion service and the client.
    setup.reset();
}

}  // namespace wendlar
