// The terminal's invite commands: invite-create, invite-request and
// invite-accept.
#include <fmt/format.h>

#include <cstdio>

#include "app/commands.hpp"
#include "base/print.hpp"
#include "invite_client/friend_request.hpp"
#include "invite_client/invite_text.hpp"

namespace wendlar {

namespace {

// The relay is taken by value so that the coroutine still owns it after it suspends.
Task<Result<void>> print_invite_accept(std::string relay) {
    auto accepted = co_await accept_friend_requests(std::move(relay));
    if (!accepted) co_return std::unexpected(std::move(accepted.error()));
    // Finding no request is a normal outcome: one line is printed and the command succeeds.
    if (accepted->empty()) {
        print_out("no pending friend requests found.\n");
        co_return Result<void>{};
    }
    // All lines are gathered and printed in one call; two accepted requests give three lines, the
    // last being the count.
    std::string out;
    for (const auto& a : *accepted) out += fmt::format("✓ accepted '{}' — safety number: {}\n", a.name, a.safety_emoji);
    out += fmt::format("--- {} new contact(s) added ---\n", accepted->size());
    print_out(out);
    co_return Result<void>{};
}

}  // namespace

CommandResult cmd_invite_create() {
    auto text = create_invite();
    if (!text) return fail(std::move(text.error()));
    // The note brings its own blank line, so an invite without a relay key leaves no gap in the
    // output.
    const std::string key_note = invite_carries_relay_key(*text) ? "\n\n" + std::string(kInviteKeyNote) : "";
    print_out("Share this single-use invite with ONE person (out-of-band — QR/link):\n\n" + *text + key_note +
              "\n\nThen run:  wendlar-client invite-accept <relay>   (after they send a request)\n");
    // Has to follow the print, which still reads this string.
    wipe(*text);
    return {};
}

CommandResult cmd_invite_request(const std::string& relay, const std::string& invite, const std::string& name) {
    return run_to_completion<void>([&]() { return send_invite_request(relay, invite, name); });
}

CommandResult cmd_invite_accept(const std::string& relay) {
    // Checked before the relay is contacted: without a pending invite the command ends here, with
    // success.
    if (load_pending_invites().empty()) {
        print_out("no pending invites for this profile (run 'invite-create' first).\n");
        return {};
    }
    return run_to_completion<void>([&]() { return print_invite_accept(relay); });
}

}  // namespace wendlar
