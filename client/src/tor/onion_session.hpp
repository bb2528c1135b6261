// The onion-service side and the onion connect of the Tor chat commands, as
// pieces the commands put together with the handshake and the chat.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "net/byte_stream.hpp"
#include "tor/client.hpp"
#include "tor/onion_service.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

inline constexpr std::string_view kOnionNickname = "wendlar-demo";
inline constexpr std::uint32_t ONION_CONNECT_ATTEMPTS = 8;
inline constexpr std::uint32_t ONION_RETRY_SECS = 12;
inline constexpr std::uint32_t ONION_ADDRESS_POLLS = 30;
inline constexpr std::uint32_t ONION_ADDRESS_POLL_MS = 500;

// The error for a nickname the Tor client refuses: "invalid nickname".
Error invalid_nickname_error();

// The box that shows the user their onion address.
std::string onion_address_box(std::string_view address);

// Where the commands' lines go: `print` for standard output, `report` for
// standard error.
struct Console {
    std::function<void(std::string_view)> print;
    std::function<void(std::string_view)> report;
    static Console standard();
};

// Waits for a while; the commands use a timer, tests a fake clock.
using Pause = std::function<Task<void>(std::chrono::milliseconds)>;
Pause timer_pause();

// The listening side up to its first peer: launches the service "wendlar-demo"
// on `client`, shows its address (calling `on_address` with it, for the
// directory auto-publish), announces the publication and waits until peers
// can reach it (or its status stream ends; an error when that is because
// its tor stopped). Take its streams with OnionService::accept_streams().
Task<Result<OnionService>> open_onion_listener(TorClient& client, const Console& console,
                                               std::function<void(const std::string&)> on_address,
                                               Pause pause = timer_pause());

// Opens one stream; the onion connect tries it up to ONION_CONNECT_ATTEMPTS times.
using OnionDial = std::function<Task<Result<ByteStreamPtr>>()>;

// Up to ONION_CONNECT_ATTEMPTS attempts of `dial`, ONION_RETRY_SECS apart,
// with the attempt and retry lines; the last error ends it, and so does a
// `stop` that holds after a failed attempt.
Task<Result<ByteStreamPtr>> connect_onion_with_retries(std::string_view onion, OnionDial dial, const Console& console,
                                                       Pause pause = timer_pause(), std::function<bool()> stop = {});

// The same to port ONION_PORT of `onion` (the address as the user gave it)
// through `client`.
Task<Result<ByteStreamPtr>> connect_onion(TorClient& client, const std::string& onion, const Console& console,
                                          Pause pause = timer_pause());

}  // namespace wendlar
