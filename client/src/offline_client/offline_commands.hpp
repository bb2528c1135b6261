// The bodies of the terminal commands `offline-send` and `offline-poll`.
#pragma once

#include <string>

#include "main/runtime.hpp"
#include "offline_client/offline_poll.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

// Sends one text and prints how many queued messages reached the relay; a
// send that found no one-time prekey fails with advice to force it.
Task<Result<void>> print_offline_send(std::string relay, std::string contact, std::string message, bool force);

// Polls and prints each new message as "[contact] text" (a photo as
// "📷 [photo]"), then the count.
Task<Result<void>> print_offline_poll(std::string relay);

// The line printed for one polled message, control characters made visible.
std::string offline_poll_line(const PolledMessage& message);

}  // namespace wendlar
