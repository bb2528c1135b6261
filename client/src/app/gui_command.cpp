// The `gui` command: the browser interface on a loopback address.
#include <string>

#include "app/commands.hpp"
#include "base/runtime.hpp"
#include "gui/server.hpp"

namespace wendlar {

CommandResult cmd_gui(const std::string& bind_addr) {
    auto served = run_to_completion<void>([bind_addr]() { return gui::gui_serve(bind_addr); });
    if (!served) return fail(Error(served.error().chain()));
    return {};
}

}  // namespace wendlar
