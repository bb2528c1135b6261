// Commands whose modules are not part of this build yet. Each answers with
// the same error until its module defines it (and its line here goes).
#include "main/commands.hpp"

#include <cstdio>

namespace wendlar {

std::unexpected<Error> not_available(const char* word) {
    return fail(Error(std::string("'") + word + "' is not available in this build yet"));
}

namespace {
void report_not_available(const char* word) {
    std::fprintf(stderr, "error: '%s' is not available in this build yet\n", word);
    std::fflush(stderr);
    std::exit(1);
}
}  // namespace

CommandResult cmd_gui(const std::string&) { return not_available("gui"); }
void cmd_invite_create() { report_not_available("invite-create"); }
CommandResult cmd_invite_request(const std::string&, const std::string&, const std::string&) {
    return not_available("invite-request");
}
CommandResult cmd_invite_accept(const std::string&) { return not_available("invite-accept"); }
CommandResult cmd_rotate(const std::string&) { return not_available("rotate"); }
CommandResult cmd_rotate_check(const std::string&) { return not_available("rotate-check"); }

}  // namespace wendlar
