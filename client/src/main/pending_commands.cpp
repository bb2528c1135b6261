// Commands whose modules are not part of this build yet. Each answers with
// the same error until its module defines it (and its line here goes).
#include "main/commands.hpp"

#include <cstdio>

namespace wendlar {

std::unexpected<Error> not_available(const char* word) {
    return fail(Error(std::string("'") + word + "' is not available in this build yet"));
}

CommandResult cmd_offline_send(const std::string&, const std::string&, const std::string&, bool) {
    return not_available("offline-send");
}
CommandResult cmd_offline_poll(const std::string&) { return not_available("offline-poll"); }

}  // namespace wendlar
