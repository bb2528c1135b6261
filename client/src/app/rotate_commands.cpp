// The `rotate` and `rotate-check` commands: one runtime for the operation,
// then its report on standard output.
#include <cstdio>
#include <string>

#include "app/commands.hpp"
#include "base/print.hpp"
#include "base/runtime.hpp"
#include "rotate_client/rotation.hpp"

namespace wendlar {

CommandResult cmd_rotate(const std::string& relay) {
    auto outcome = run_to_completion<RotationOutcome>([&relay]() { return rotate_identity(relay); });
    if (!outcome) return fail(std::move(outcome.error()));
    print_out(rotate_report(*outcome, relay));
    return {};
}

CommandResult cmd_rotate_check(const std::string& relay) {
    auto applied = run_to_completion<std::vector<AppliedRotation>>([&relay]() { return apply_rotations(relay); });
    if (!applied) return fail(std::move(applied.error()));
    print_out(rotate_check_report(*applied));
    return {};
}

}  // namespace wendlar
