// The bodies of the terminal commands `offline-send` and `offline-poll`.
#pragma once

#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "offline_client/offline_poll.hpp"
#include "offline_client/offline_send.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

// Sends one text and prints how many queued messages reached the relay; a
// send that found no one-time prekey fails with advice to force it, and one
// whose messages all stayed queued because the relay did not take them
// fails with that and the number waiting.
Task<Result<void>> print_offline_send(std::string relay, std::string contact, std::string message, bool force);

// The line of a send that reached the relay (with the failure and the
// count still queued when some deposits failed).
std::string offline_send_report(const OfflineSendResult& sent, std::string_view contact);

// Polls and prints each new message as "[contact] text" (a photo as
// "📷 [photo]"), then the count; messages that did not open, contacts that
// could not be polled and failed requests are reported on standard error,
// and progress once the poll takes longer than a second. Fails when no
// relay request succeeded or a contact could not be polled.
Task<Result<void>> print_offline_poll(std::string relay);

// The line printed for one polled message, control characters made visible.
std::string offline_poll_line(const PolledMessage& message);

// The standard-error lines of a poll that succeeded: lost messages, items
// discarded, contacts left out, failed requests.
std::string offline_poll_warnings(const OfflinePollResult& polled);

}  // namespace wendlar
