// A browser chat over Tor: the socket's "tor-connect" (reach a peer's onion
// service) or "tor-listen" (run ours until one peer comes). A Tor client of
// its own is started for the one chat; each step of the slow set-up is told
// to the page as it happens, then the peer is pinned and the chat runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "chat/handshake_driver.hpp"
#include "gui/page_socket.hpp"
#include "gui/page_watch.hpp"
#include "tor/onion_session.hpp"
#include "wendlar/concurrency/queues.hpp"
#include "wendlar/concurrency/task_group.hpp"
#include "wendlar/core/identity.hpp"

namespace wendlar {

inline constexpr std::string_view GUI_TOR_LABEL = kTorGuiLabel;

inline constexpr const char* kOnionUnreachable = "could not reach the onion after 8 attempts";
inline constexpr const char* kOnionServiceClosed = "onion service closed before a peer connected";

// With `onion`: the connect role to that address; without: the listen role.
// `dialled`: the contact a dial resolved `onion` for, whose pin the peer is
// checked against. Returns when the set-up has failed or the chat has ended,
// or soon after the page has gone during the set-up (no peer is pinned then).
// What may outlive it (the publishing of the listener's address) is a task
// of `background`, which the caller joins.
Task<void> gui_tor_session(PageSenderPtr page_out, std::shared_ptr<PageWatch> page, std::optional<std::string> onion,
                           Identity identity, std::shared_ptr<TaskGroup> background,
                           std::optional<std::string> dialled = std::nullopt);

// Up to ONION_CONNECT_ATTEMPTS tries of `dial`, ONION_RETRY_SECS apart; each
// failure is a line on `status`. A `stop` that holds after a failed attempt
// ends the tries.
Task<Result<ByteStreamPtr>> reach_onion(const TextSender& status, OnionDial dial, Pause pause,
                                        std::function<bool()> stop = {});

}  // namespace wendlar
