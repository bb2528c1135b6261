// The terminal commands `offline-send` and `offline-poll`.
#include <cstdio>

#include <fmt/format.h>

#include "chat/display.hpp"
#include "main/commands.hpp"
#include "main/runtime.hpp"
#include "offline_client/offline_commands.hpp"
#include "offline_client/offline_poll.hpp"
#include "offline_client/offline_send.hpp"

namespace wendlar {

namespace {

void print_out(const std::string& text) {
    // Written by length and not as a format string, so percent signs and zero bytes in a message
    // come out as they are; the flush shows the text at once even when stdout is a pipe.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

Task<Result<void>> print_offline_send(std::string relay, std::string contact, std::string message, bool force) {
    // The contact is not moved, since the messages below still print it.
    auto sent = co_await offline_send_and_record(std::move(relay), contact, std::move(message), force);
    if (!sent) {
        // This failure is told apart by the start of its text, so kNoPrekeyErrorPrefix must stay
        // in step with what the send reports. Other errors pass through unchanged.
        if (sent.error().message.starts_with(kNoPrekeyErrorPrefix))
            co_return fail(fmt::format("no one-time prekey available for '{}' — post-compromise security cannot be "
                                       "guaranteed. Ask them to come online, or re-run with --force-no-pcs.",
                                       contact));
        co_return fail(std::move(sent.error()));
    }
    print_out(fmt::format("✓ {} message(s) deposited for '{}' (delivered when they next poll).\n", sent->delivered,
                          escape_controls(contact)));
    co_return Result<void>{};
}

std::string offline_poll_line(const PolledMessage& m) {
    // A first byte of 0x02 marks a photo, and the label replaces the whole text. The emptiness
    // test must come first, as it guards the index.
    const std::string text = !m.text.empty() && m.text[0] == '\x02' ? std::string("📷 [photo]") : m.text;
    return fmt::format("[{}] {}\n", escape_controls(m.contact), escape_controls(text));
}

Task<Result<void>> print_offline_poll(std::string relay) {
    auto polled = co_await offline_poll(std::move(relay));
    if (!polled) co_return fail(std::move(polled.error()));
    // Lines and count are gathered first and written in one go; a failed poll prints nothing here.
    std::string out;
    for (const auto& m : *polled) out += offline_poll_line(m);
    out += polled->empty() ? std::string("no new messages.\n") : fmt::format("✓ {} new message(s).\n", polled->size());
    print_out(out);
    co_return Result<void>{};
}

CommandResult cmd_offline_send(const std::string& relay, const std::string& contact, const std::string& message,
                               bool force) {
    // The lambda captures by reference, but the coroutine takes its parameters by value, so its
    // frame holds its own copies.
    return run_to_completion<void>(
        [&]() { return print_offline_send(relay, contact, message, force); });
}

CommandResult cmd_offline_poll(const std::string& relay) {
    return run_to_completion<void>([&]() { return print_offline_poll(relay); });
}

}  // namespace wendlar
