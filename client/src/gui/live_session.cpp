#include "gui/live_session.hpp"

#include <fmt/format.h>

#include "base/env.hpp"
#include "chat/direct.hpp"
#include "dir_client/directory.hpp"
#include "gui/chat_bridge.hpp"
#include "gui/page_watch.hpp"
#include "gui/tor_session.hpp"
#include "relay_client/relay_connect.hpp"
#include "settings/settings.hpp"
#include "store/identity_store.hpp"

namespace wendlar {

namespace {

constexpr std::string_view kDial = "dial ";
constexpr std::string_view kConnect = "connect ";
constexpr std::string_view kListen = "listen";
constexpr std::string_view kListenAt = "listen ";
constexpr std::string_view kTorConnect = "tor-connect ";
constexpr std::string_view kTorListen = "tor-listen";

std::string rest_of(std::string_view command, std::string_view word) {
    return std::string(trim(command.substr(word.size()), true));
}

// Status lines to the page; a socket that cannot take one is noticed later,
// when the chat reads from it.
Task<void> say(PageSender& page, std::string text) { (void)co_await page.send(sys_message(text)); }

// Under WENDLAR_STRICT the direct modes would reveal the user's address to
// the peer: they are refused before anything is bound or dialled, with the
// step's own failure line ("connect failed: …", "listen failed: …").
std::string strict_refusal(std::string_view transport) {
    return fmt::format(
        "{} failed: WENDLAR_STRICT is set: refusing the non-anonymous '{}' transport (fail-closed). "
        "Use the anonymous Tor path instead: tor-listen / tor-connect.",
        transport, transport);
}

// What closes `stream` when the page goes (keeping nothing alive).
std::function<void()> closer_of(const std::shared_ptr<ByteStream>& stream) {
    return [weak = std::weak_ptr<ByteStream>(stream)] {
        if (auto s = weak.lock()) s->close();
    };
}

// Pins the peer, tells the page how, and runs the chat under the contact it
// was pinned as.
Task<void> chat_with(std::shared_ptr<ByteStream> stream, PageSenderPtr page_out, PageReceiverPtr page_in,
                     std::string name, PeerNaming naming, EstablishedSession session, bool kick_off) {
    auto pinned = pin_peer(name, session, naming);
    if (!pinned) {
        co_await say(*page_out, "could not pin the peer: " + pinned.error().message);
        co_return;
    }
    (void)co_await page_out->send(std::move(pinned->status_line));
    ChatBridgeInput input{std::move(stream),       std::move(page_out), std::move(page_in),
                          std::move(pinned->name), std::move(session),  kick_off,
                          std::move(pinned->repin)};
    co_await gui_chat_bridge(std::move(input));
}

// `dialled`: the contact a dial resolved the address of.
Task<void> direct_connect(PageSenderPtr page_out, std::shared_ptr<PageWatch> watch, const Identity& identity,
                          std::string address, std::optional<std::string> dialled) {
    if (strict_mode_on()) {
        co_await say(*page_out, strict_refusal("connect"));
        co_return;
    }
    co_await say(*page_out, fmt::format("connecting to {} …", address));
    std::string target = address;
    auto connected = co_await connect_tcp(std::move(target));
    if (watch->gone()) co_return;
    if (!connected) {
        co_await say(*page_out, "connect failed: " + connected.error().message);
        co_return;
    }
    std::shared_ptr<ByteStream> stream = std::move(*connected);
    auto closes = watch->on_gone(closer_of(stream));
    auto established = co_await handshake_initiator_within_deadline(*stream, identity, GUI_DIRECT_LABEL);
    closes = {};
    // A page that has gone has nobody to chat with: the peer is not pinned.
    if (watch->gone()) co_return;
    if (!established) {
        co_await say(*page_out, "handshake failed: " + established.error().message);
        co_return;
    }
    const PeerNaming naming = dialled ? PeerNaming::AsNamed : PeerNaming::ByKey;
    std::string name = dialled ? std::move(*dialled) : std::move(address);
    // (Named before the call: g++ 12 mishandles class temporaries in a
    // co_await expression.)
    PageReceiverPtr page_in = watch->receiver();
    co_await chat_with(std::move(stream), std::move(page_out), std::move(page_in), std::move(name), naming,
                       std::move(*established), true);
}

// The page's listen, shared by the handling of its peers.
struct PageListen {
    PageSenderPtr page_out;
    std::shared_ptr<PageWatch> watch;
    const Identity* identity = nullptr;
    std::shared_ptr<TcpListener> listener;
    std::optional<Error> failed_accept;
};

// One peer of the page's listen, taken while no other is. A peer that holds
// the handshake up does not end the wait; any other outcome ends the listen:
// the listener is closed, after the chat, while which it stays bound and
// takes no one else.
Task<void> listen_peer(PageListen* listen, ByteStreamPtr accepted) {
    if (listen->watch->gone()) co_return;
    std::shared_ptr<ByteStream> stream = std::move(accepted);
    auto closes = listen->watch->on_gone(closer_of(stream));
    auto established = co_await handshake_responder_within_deadline(*stream, *listen->identity, GUI_DIRECT_LABEL);
    closes = {};
    if (listen->watch->gone()) co_return;
    if (!established && is_handshake_timeout(established.error())) {
        co_await say(*listen->page_out,
                     fmt::format("handshake failed: {} — still waiting for a peer…", established.error().message));
        co_return;
    }
    if (!established) {
        listen->listener->close();
        co_await say(*listen->page_out, "handshake failed: " + established.error().message);
        co_return;
    }
    std::string name = short_fingerprint(established->peer_identity);
    PageReceiverPtr page_in = listen->watch->receiver();
    co_await chat_with(std::move(stream), std::move(listen->page_out), std::move(page_in), std::move(name),
                       PeerNaming::ByKey, std::move(*established), false);
    listen->listener->close();
}

Task<void> direct_listen(PageSenderPtr page_out, std::shared_ptr<PageWatch> watch, const Identity& identity,
                         std::string bind) {
    if (strict_mode_on()) {
        co_await say(*page_out, strict_refusal("listen"));
        co_return;
    }
    co_await say(*page_out, fmt::format("listening on {} — share this address; waiting for a peer…", bind));
    auto bound = co_await TcpListener::bind(bind);
    if (!bound) {
        co_await say(*page_out, "listen failed: " + bound.error().message);
        co_return;
    }
    PageListen listen{std::move(page_out), std::move(watch), &identity,
                      std::make_shared<TcpListener>(std::move(*bound)), std::nullopt};
    // Closed as soon as the page goes, so nobody who comes later is taken.
    auto stops_listening = listen.watch->on_gone([weak = std::weak_ptr<TcpListener>(listen.listener)] {
        if (auto l = weak.lock()) l->close();
    });
    StreamAcceptHandlers handlers;
    handlers.on_stream = [state = &listen](ByteStreamPtr stream, std::string) {
        return listen_peer(state, std::move(stream));
    };
    handlers.on_failure = [state = &listen](const Error& error) {
        if (!state->failed_accept) state->failed_accept = error;
        state->listener->close();
    };
    co_await listen.listener->accept_all(std::move(handlers));
    if (listen.failed_accept && listen.page_out && !listen.watch->gone())
        co_await say(*listen.page_out, "accept failed: " + listen.failed_accept->message);
}

// The dial's lookup; the produced command, or none when the session is over.
Task<std::optional<std::string>> dial(PageSender& page, const PageWatch& watch, std::string name) {
    const std::string relay = relay_address_setting();
    if (relay.empty()) {
        (void)co_await page.send(sys_no_relay_message());
        co_return std::nullopt;
    }
    co_await say(page, fmt::format("resolving '{}' by identity via the relay…", name));
    auto looked_up = co_await dir_lookup(relay, name);
    if (watch.gone()) co_return std::nullopt;
    if (!looked_up) {
        co_await say(page, "resolve failed: " + looked_up.error().message);
        co_return std::nullopt;
    }
    const DirectoryLookup::Found* found = looked_up->found();
    if (found == nullptr) {
        co_await say(page,
                     fmt::format("could not resolve '{}' (unknown contact, no pairwise root, or no record)", name));
        co_return std::nullopt;
    }
    SplitAddresses split = split_addresses(found->record.entries);
    auto command = direct_dial_command(onion_dial_command(std::move(split.onion)), std::move(split.direct));
    if (!command) {
        co_await say(page, fmt::format("resolved '{}', but no usable address for this build", name));
        co_return std::nullopt;
    }
    co_await say(page, fmt::format("resolved '{}' → {}", name, *command));
    co_return command;
}

}  // namespace

std::optional<std::string> recognise_command(std::string_view text) {
    const std::string_view t = trim(text, true);
    const bool known = t.starts_with(kDial) || t.starts_with(kConnect) || t == kListen || t.starts_with(kListenAt) ||
                       t.starts_with(kTorConnect) || t == kTorListen;
    if (!known) return std::nullopt;
    return std::string(t);
}

std::string sys_no_relay_message() { return sys_message("set WENDLAR_RELAY to a relay address to dial by identity"); }

std::optional<std::string> trim_arg(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(trim(*text, true));
}

std::optional<std::string> onion_dial_command(std::optional<std::string> onion) {
    if (!onion) return std::nullopt;
    return std::string(kTorConnect) + *onion;
}

std::optional<std::string> direct_dial_command(std::optional<std::string> onion_command,
                                               std::optional<std::string> direct) {
    if (onion_command) return onion_command;
    if (direct) return std::string(kConnect) + *direct;
    return std::nullopt;
}

std::optional<std::string> tor_onion_argument(std::string_view command) {
    if (!command.starts_with(kTorConnect)) return std::nullopt;
    return trim_arg(command.substr(kTorConnect.size()));
}

Task<void> ws_session(PageSenderPtr page_out, PageReceiverPtr page_in, std::shared_ptr<TaskGroup> background) {
    Identity identity = load_identity();
    std::string command;
    for (;;) {
        PageMessage message = co_await page_in->next();
        if (message.kind == PageMessage::Kind::End) co_return;
        if (message.kind != PageMessage::Kind::Text) continue;
        if (auto recognised = recognise_command(message.text)) {
            command = std::move(*recognised);
            break;
        }
    }

    // From here on the page is watched: a page that goes stops the command.
    auto watch = PageWatch::start(std::move(page_in), *background);
    // The contact a dial was for: whoever answers is checked against its pin.
    std::optional<std::string> dialled;
    if (command.starts_with(kDial)) {
        dialled = rest_of(command, kDial);
        auto produced = co_await dial(*page_out, *watch, *dialled);
        if (!produced) co_return;
        // Run as if the page had sent it; never a second dial.
        command = std::move(*produced);
    }
    if (command.starts_with("tor-")) {
        // (Named before the call: g++ 12 mishandles class temporaries in a
        // co_await expression.)
        std::optional<std::string> onion = tor_onion_argument(command);
        co_await gui_tor_session(std::move(page_out), std::move(watch), std::move(onion), std::move(identity),
                                 std::move(background), std::move(dialled));
    } else if (command.starts_with(kConnect)) {
        co_await direct_connect(std::move(page_out), std::move(watch), identity, rest_of(command, kConnect),
                                std::move(dialled));
    } else if (command.starts_with(kListenAt)) {
        co_await direct_listen(std::move(page_out), std::move(watch), identity, rest_of(command, kListenAt));
    } else {
        co_await direct_listen(std::move(page_out), std::move(watch), identity, std::string(DEFAULT_GUI_LISTEN_BIND));
    }
}

}  // namespace wendlar
