// The `relay` command: the relay server with the settings of this process.
#include "app/commands.hpp"
#include "base/runtime.hpp"
#include "relay_server/relay_server.hpp"
#include "settings/settings.hpp"

namespace wendlar {

CommandResult cmd_relay(const std::string& bind_addr) {
    RelayServerConfig config = relay_server_config(bind_addr);
    return run_to_completion<void>([&config]() { return run_relay_server(std::move(config)); }, kRelayWorkers);
}

}  // namespace wendlar
