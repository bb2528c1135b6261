// The direct terminal commands: `listen` and `connect`.
#include <optional>
#include <string>

#include "app/commands.hpp"
#include "chat/direct.hpp"
#include "chat/handshake_driver.hpp"
#include "chat/terminal_session.hpp"
#include "store/identity_store.hpp"

namespace wendlar {

// The strict mode check comes before the identity is loaded. The identity stays in this frame
// because the session's lambda refers to it.
CommandResult cmd_listen(const std::string& bind_addr) {
    strict_mode_check("listen");
    const Identity identity = load_identity();
    print_own_identity(identity);
    return run_session_command([&]() { return listen_loop(bind_addr, identity); });
}

CommandResult cmd_connect(const std::string& peer_addr, const std::string& message,
                          const std::optional<std::string>& dialled) {
    strict_mode_check("connect");
    std::optional<std::string> text;
    // An empty message becomes no message, which is how cmd_dial, passing "", opens a chat without
    // a first line of its own.
    if (!message.empty()) text = message;
    const Identity identity = load_identity();
    print_own_identity(identity);
    return run_session_command([&]() { return connect_session(peer_addr, text, identity, dialled); });
}

}  // namespace wendlar
