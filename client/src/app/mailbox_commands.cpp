// The passphrase mailbox commands: `send` and `recv`.
#include <string>

#include "app/commands.hpp"
#include "base/runtime.hpp"
#include "net/relay_wire.hpp"
#include "relay_client/passphrase_mailbox.hpp"
#include "relay_client/relay_client.hpp"

namespace wendlar {

// The lambda moves the MailboxRelay into the task, so it can serve for one call only.
CommandResult cmd_send(const std::string& relay, const std::string& passphrase, const std::string& message) {
    MailboxRelay to = mailbox_relay(relay, passphrase);
    return run_to_completion<void>(
        [&]() { return mailbox_send(message, std::move(to), relay_unix_now(), stdout_sink()); });
}

// Builds its MailboxRelay from the same two inputs as cmd_send and through the same function. Here
// too the lambda gives it away and must run once.
CommandResult cmd_recv(const std::string& relay, const std::string& passphrase) {
    MailboxRelay from = mailbox_relay(relay, passphrase);
    return run_to_completion<void>([&]() { return mailbox_recv(std::move(from), relay_unix_now(), stdout_sink()); });
}

}  // namespace wendlar
