/*
 * Brings both sides of a Tor chat to the point where a stream can flow. The listening side
 * launches the service, prints its address and reads statuses until one is ready; the connecting
 * side dials repeatedly with pauses in between. Output, waiting and dialling are passed in as
 * functions, so the same steps run with a real timer or with recorded calls. connect_onion only
 * supplies the dial and the stop test; the loop is in connect_onion_with_retries.
 */
#include "tor/onion_session.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstdio>

#include "base/print.hpp"

namespace wendlar {

namespace asio = boost::asio;

Error invalid_nickname_error() { return Error("invalid nickname"); }

std::string onion_address_box(std::string_view address) {
    std::string out = "\n  ┌─ your onion address (give this to your peer out-of-band) ─┐\n";
    out += "    ";
    out += address;
    out += "\n  └";
    // Appended as strings because this dash takes three bytes in UTF-8, which a repeated single
    // char cannot give.
    for (int i = 0; i < 58; ++i) out += "─";
    out += "┘\n\n";
    return out;
}

Console Console::standard() {
    return Console{[](std::string_view t) { print_out(t); },
                   [](std::string_view t) {
                       // Sends out what is still buffered for standard output first, so that on a
                       // shared terminal the error line appears after the lines printed before it.
                       std::fflush(stdout);
                       print_err(t);
                   }};
}

Pause timer_pause() {
    return [](std::chrono::milliseconds d) -> Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        // A cancelled timer just ends the pause early instead of throwing.
        boost::system::error_code ignored;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    };
}

Task<Result<OnionService>> open_onion_listener(TorClient& client, const Console& console,
                                               std::function<void(const std::string&)> on_address, Pause pause) {
    // launch_onion_service checks this as well, but its error would come back wrapped; here the
    // caller gets the plain one.
    if (!is_valid_onion_nickname(kOnionNickname)) co_return fail(invalid_nickname_error());
    auto launched = co_await client.launch_onion_service(std::string(kOnionNickname));
    if (!launched) co_return fail(launched.error().wrap("launching onion service"));
    OnionService service = std::move(*launched);

    std::optional<std::string> address;
    // Waits at most 30 * 500 ms = 15 s. A successful launch has already set the service id, so the
    // first pass finds the address without a pause.
    for (std::uint32_t i = 0; i < ONION_ADDRESS_POLLS; ++i) {
        address = service.onion_address();
        if (address) break;
        co_await pause(std::chrono::milliseconds(ONION_ADDRESS_POLL_MS));
    }
    if (address) {
        console.print(onion_address_box(*address));
        if (on_address) on_address(*address);
    } else {
        console.print("warning: onion address not available yet (keystore?) — check the state dir\n");
    }

    console.print("publishing descriptor (building introduction points + uploading to the Tor directory);\n");
    console.print("the address above is NOT connectable yet — this is the slow 1–3 min part...\n");
    // Statuses that are not ready are passed over: bootstrapping, then introduction points
    // running, then both parts running, which ends the wait.
    for (;;) {
        auto status = co_await service.next_status();
        if (status && status->ready()) break;
        if (!status) {
            // The statuses end with the service's tor: then nobody can reach it.
            if (auto stopped = co_await client.stopped()) co_return fail(std::move(*stopped));
            break;
        }
    }
    console.print("\n  ✓ READY — onion service is reachable. Your peer can connect NOW.\n\n");
    console.print("waiting for a peer to connect...\n");
    co_return service;
}

Task<Result<ByteStreamPtr>> connect_onion_with_retries(std::string_view onion, OnionDial dial, const Console& console,
                                                       Pause pause, std::function<bool()> stop) {
    // Eight attempts have seven pauses between them, so a full run of failures waits 7 * 12 = 84 s
    // besides the dialling itself.
    for (std::uint32_t n = 1; n <= ONION_CONNECT_ATTEMPTS; ++n) {
        console.print(fmt::format("connecting to {}:{} over Tor (attempt {}/{}; rendezvous can take a moment)...\n",
                                  onion, ONION_PORT, n, ONION_CONNECT_ATTEMPTS));
        auto stream = co_await dial();
        if (stream) co_return stream;
        console.report(fmt::format("  attempt {} failed: {}\n", n, stream.error().chain()));
        // Asked only after a failure, so a stream that did open is still returned. The caller then
        // gets this attempt's own error instead of the summary below; an empty `stop` never ends
        // the loop.
        if (stop && stop()) co_return fail(std::move(stream.error()));
        if (n < ONION_CONNECT_ATTEMPTS) {
            console.print(
                fmt::format("  descriptor may still be propagating — retrying in {}s...\n", ONION_RETRY_SECS));
            co_await pause(std::chrono::seconds(ONION_RETRY_SECS));
        }
    }
    co_return fail(Error(fmt::format(
        "could not reach the onion after {} attempts (is the listener still showing READY?)", ONION_CONNECT_ATTEMPTS)));
}

Task<Result<ByteStreamPtr>> connect_onion(TorClient& client, const std::string& onion, const Console& console,
                                          Pause pause) {
    // `client` is held by reference in both functions, so it has to live until the returned task
    // is done.
    OnionDial dial = [&client, onion]() { return client.connect(onion, ONION_PORT); };
    // No attempt can succeed once the client's tor has stopped.
    std::function<bool()> stop = [&client]() { return !client.running(); };
    co_return co_await connect_onion_with_retries(onion, std::move(dial), console, std::move(pause), std::move(stop));
}

}  // namespace wendlar
