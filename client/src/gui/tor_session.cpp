#include "gui/tor_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <exception>
#include <memory>

#include "dir_client/auto_publish.hpp"
#include "gui/chat_bridge.hpp"
#include "mailbox/settings.hpp"
#include "store/identity_store.hpp"
#include "tor/client.hpp"
#include "tor/onion_service.hpp"

namespace wendlar {

namespace asio = boost::asio;

namespace {

constexpr const char* kBootstrapping = "bootstrapping Tor … (30–90s on first run)";

// What the set-up work leaves for the session. The Tor client (and, when
// listening, the onion service) is kept for the chat: the data stream runs
// through it.
struct TorSetup {
    std::shared_ptr<ByteStream> stream;
    std::optional<EstablishedSession> session;
    std::shared_ptr<void> keep;
    std::optional<Error> error;
    std::exception_ptr failure;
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

Task<Result<void>> connect_work(const TextSender& status, std::string onion, const Identity& identity,
                                TorSetup& out) {
    status.send(kBootstrapping);
    auto client = co_await role_client("connect");
    if (!client) co_return fail(std::move(client.error()));
    status.send("Tor ready; reaching the onion (rendezvous can take a moment)…");
    TorClient* tor = &*client;
    OnionDial dial = [tor, onion]() { return tor->connect(onion, ONION_PORT); };
    auto stream = co_await reach_onion(status, std::move(dial), timer_pause());
    if (!stream) co_return fail(std::move(stream.error()));
    std::shared_ptr<ByteStream> shared = std::move(*stream);
    auto established = co_await handshake_initiator(*shared, identity, GUI_TOR_LABEL);
    if (!established) co_return fail(std::move(established.error()));
    out.stream = std::move(shared);
    out.session.emplace(std::move(*established));
    out.keep = std::make_shared<TorClient>(std::move(*client));
    co_return Result<void>{};
}

Task<Result<void>> listen_work(const TextSender& status, const Identity& identity, TorSetup& out) {
    status.send(kBootstrapping);
    auto client = co_await role_client("listen");
    if (!client) co_return fail(std::move(client.error()));
    if (!is_valid_onion_nickname(ONION_NICKNAME)) co_return fail(invalid_nickname_error());
    auto launched = co_await client->launch_onion_service(std::string(ONION_NICKNAME));
    if (!launched) co_return fail(launched.error().wrap("launching onion service"));
    auto hold = std::make_shared<ListenHold>(ListenHold{std::move(*client), std::move(*launched)});
    OnionService& service = hold->service;

    Pause pause = timer_pause();
    for (std::uint32_t i = 0; i < ONION_ADDRESS_POLLS; ++i) {
        if (auto address = service.onion_address()) {
            status.send(fmt::format("your address (share it once — it never changes): {}", *address));
            spawn_auto_publish(*address, std::nullopt);
            break;
        }
        co_await pause(std::chrono::milliseconds(ONION_ADDRESS_POLL_MS));
    }
    status.send("publishing to the Tor directory (the slow 1–3 min part)…");
    for (;;) {
        auto changed = co_await service.next_status();
        if (!changed || changed->ready()) break;
    }
    status.send("✓ reachable — waiting for a peer to connect…");

    std::shared_ptr<ByteStream> stream;
    for (;;) {
        auto next = co_await service.next_stream();
        if (!next) co_return fail(kOnionServiceClosed);
        if (!*next) continue;  // that stream could not be accepted: wait for the next
        stream = std::move(**next);
        break;
    }
    auto established = co_await handshake_responder(*stream, identity, GUI_TOR_LABEL);
    if (!established) co_return fail(std::move(established.error()));
    out.stream = std::move(stream);
    out.session.emplace(std::move(*established));
    out.keep = std::move(hold);
    co_return Result<void>{};
}

// The set-up as a task of its own; its status queue ends when it does.
Task<void> setup_task(TextSender status, std::optional<std::string> onion, std::shared_ptr<const Identity> identity,
                      std::shared_ptr<TorSetup> out) {
    try {
        Result<void> done;
        if (onion) done = co_await connect_work(status, *onion, *identity, *out);
        else done = co_await listen_work(status, *identity, *out);
        if (!done) out->error = std::move(done.error());
    } catch (...) {
        out->failure = std::current_exception();
    }
}

}  // namespace

Task<Result<ByteStreamPtr>> reach_onion(const TextSender& status, OnionDial dial, Pause pause) {
    for (std::uint32_t n = 1; n <= ONION_CONNECT_ATTEMPTS; ++n) {
        auto stream = co_await dial();
        if (stream) co_return stream;
        status.send(fmt::format("attempt {}/{} failed: {}", n, ONION_CONNECT_ATTEMPTS, stream.error().chain()));
        if (n < ONION_CONNECT_ATTEMPTS) co_await pause(std::chrono::seconds(ONION_RETRY_SECS));
    }
    co_return fail(kOnionUnreachable);
}

Task<void> gui_tor_session(PageSenderPtr page_out, PageReceiverPtr page_in, std::optional<std::string> onion,
                           Identity identity, std::optional<std::string> dialled) {
    auto owned = std::make_shared<const Identity>(std::move(identity));
    auto setup = std::make_shared<TorSetup>();
    auto status = make_text_queue();
    asio::co_spawn(runtime_executor(), setup_task(std::move(status.first), onion, owned, setup), asio::detached);
    // Lines go out as they come; the queue ends once the set-up has, with
    // every line it put ahead of the outcome.
    for (;;) {
        auto line = co_await status.second.receive();
        if (!line) break;
        (void)co_await page_out->send(sys_message(*line));
    }
    if (setup->failure) std::rethrow_exception(setup->failure);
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
    ChatBridgeInput input{setup->stream,           std::move(page_out),          std::move(page_in),
                          std::move(pinned->name), std::move(*setup->session),    connecting,
                          std::move(pinned->repin)};
    co_await gui_chat_bridge(std::move(input));
    // The chat is over: the stream, then the onion service and the client.
    setup.reset();
}

}  // namespace wendlar
