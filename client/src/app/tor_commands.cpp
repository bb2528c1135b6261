#include "app/tor_commands.hpp"

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "app/commands.hpp"
#include "chat/handshake_driver.hpp"
#include "chat/terminal_session.hpp"
#include "dir_client/auto_publish.hpp"
#include "settings/settings.hpp"
#include "store/identity_store.hpp"
#include "tor/client.hpp"
#include "tor/onion_address.hpp"
#include "tor/onion_session.hpp"
#include "tor/tor_log.hpp"

namespace wendlar {

namespace {

// The role's client, routed through the configured bridge if there is one.
// (Every argument is named before the call: g++ 12 mishandles class
// temporaries in a co_await expression.)
Task<Result<TorClient>> role_client(std::string role) {
    std::optional<std::string> bridge = tor_bridge_setting();
    BootstrapOptions options;
    co_return co_await bootstrapped_client(std::move(role), std::move(bridge), options);
}

// The service's peers, each announced; a stream that could not be accepted
// is reported, and accepting goes on until the service stops.
Task<void> accept_onion_peers(std::shared_ptr<OnionService> onion, Console console, StreamAcceptHandlers handlers) {
    handlers.on_stream = [print = console.print, take = std::move(handlers.on_stream)](ByteStreamPtr stream,
                                                                                       std::string from) {
        print("peer connected over the onion service\n");
        return take(std::move(stream), std::move(from));
    };
    handlers.on_failure = [report = console.report](const Error& error) {
        report(fmt::format("stream accept failed: {}\n", error.message));
    };
    co_await onion->accept_streams(std::move(handlers));
}

Task<std::optional<Error>> tor_stopped(std::shared_ptr<TorClient> tor) { co_return co_await tor->stopped(); }

Task<Result<void>> tor_end(std::shared_ptr<TorClient> tor) {
    if (auto stopped = co_await tor->stopped()) co_return fail(std::move(*stopped));
    co_return Result<void>{};
}

// The listen itself; the address is published by a task of `publishing`.
Task<Result<void>> listen_on_onion(TaskGroup& publishing) {
    const Identity identity = load_identity();
    print_own_identity(identity);
    std::string role = "listen";
    auto client = co_await role_client(std::move(role));
    if (!client) co_return fail(std::move(client.error()));

    const Console console = Console::standard();
    std::function<void(const std::string&)> on_address = [&publishing](const std::string& onion) {
        spawn_auto_publish(publishing, onion, std::nullopt);
    };
    Pause pause = timer_pause();
    auto service = co_await open_onion_listener(*client, console, std::move(on_address), std::move(pause));
    if (!service) co_return fail(std::move(service.error()));

    // The service goes before its client.
    auto tor = std::make_shared<TorClient>(std::move(*client));
    auto onion = std::make_shared<OnionService>(std::move(*service));
    TerminalListener setup;
    setup.source.accept_all = [onion, console](StreamAcceptHandlers handlers) {
        return accept_onion_peers(onion, console, std::move(handlers));
    };
    setup.source.close = [onion] { onion->close(); };
    setup.label = std::string(kTorLabel);
    setup.waiting_line = "\n--- waiting for the next peer on the same .onion (Ctrl-C to stop) ---\n";
    // A chat that ended because tor did is no peer's leaving; and the
    // service ends only with its tor: that is no normal end either.
    setup.after_chat = [tor] { return tor_stopped(tor); };
    setup.at_end = [tor] { return tor_end(tor); };
    co_return co_await serve_terminal_listener(std::move(setup), identity);
}

}  // namespace

Task<Result<void>> tor_listen() {
    TaskGroup publishing;
    Result<void> result;
    std::exception_ptr failure;
    try {
        result = co_await listen_on_onion(publishing);
    } catch (...) {
        failure = std::current_exception();
    }
    // A publish still under way is let finish before the runtime ends.
    co_await publishing.wait();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

Task<Result<void>> tor_connect_session(std::string onion, std::string message, std::optional<std::string> dialled) {
    const Identity identity = load_identity();
    print_own_identity(identity);
    std::string role = "connect";
    auto client = co_await role_client(std::move(role));
    if (!client) co_return fail(std::move(client.error()));

    const Console console = Console::standard();
    Pause pause = timer_pause();
    auto stream = co_await connect_onion(*client, onion, console, std::move(pause));
    if (!stream) {
        if (auto stopped = co_await client->stopped()) co_return fail(std::move(*stopped));
        co_return fail(std::move(stream.error()));
    }
    console.print("connected to peer's onion service\n");

    std::shared_ptr<ByteStream> shared = std::move(*stream);
    std::optional<std::string> text;
    if (!message.empty()) text = std::move(message);
    // The stream is gone when this returns; the client (and its tor) after it.
    const PeerNaming naming = dialled ? PeerNaming::AsNamed : PeerNaming::ByKey;
    std::string name = dialled ? std::move(*dialled) : std::move(onion);
    auto chat = co_await run_connecting_session(std::move(shared), identity, kTorLabel, std::move(name),
                                                std::move(text), naming);
    // A chat that ended because tor did is no peer's leaving.
    if (auto stopped = co_await client->stopped()) co_return fail(std::move(*stopped));
    co_return chat;
}

CommandResult cmd_tor_listen() {
    install_tor_diagnostics();
    return run_session_command([]() { return tor_listen(); });
}

CommandResult cmd_tor_connect(const std::string& onion_addr, const std::string& message,
                              const std::optional<std::string>& dialled) {
    // Anything else would go to a Tor exit as a host name: refused before Tor starts.
    if (auto checked = check_onion_address(onion_addr); !checked) return fail(std::move(checked.error()));
    install_tor_diagnostics();
    return run_session_command([&]() { return tor_connect_session(onion_addr, message, dialled); });
}

}  // namespace wendlar
