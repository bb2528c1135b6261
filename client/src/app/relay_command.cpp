// The `relay` command: the relay server with the settings of this process.
#include "mailbox/relay_server.hpp"
#include "mailbox/settings.hpp"
#include "main/commands.hpp"
#include "main/runtime.hpp"

namespace wendlar {

CommandResult cmd_relay(const std::string& bind_addr) {
    RelayServerConfig config = relay_server_config(bind_addr);
    return run_to_completion<void>([&config]() { return run_relay_server(std::move(config)); });
}

}  // namespace wendlar
