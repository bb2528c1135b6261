// The terminal commands `offline-send` and `offline-poll`.
#include "app/offline_commands.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "app/commands.hpp"
#include "base/print.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "offline_client/offline_poll.hpp"
#include "offline_client/offline_send.hpp"

namespace wendlar {

namespace {

// Once the poll has run for a second: how far it got, every second, on
// standard error (one line rewritten in place on a terminal). Runs until
// the poll completes and cancels it.
Task<void> show_poll_progress(std::shared_ptr<OfflinePollProgress> progress, std::shared_ptr<bool> shown) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    for (;;) {
        // Waiting before the first print keeps a poll that ends within a second silent.
        timer.expires_after(std::chrono::seconds(1));
        // The loop has no exit of its own: when the poll wins the race, the pending wait is
        // cancelled and throws out of here.
        co_await timer.async_wait(boost::asio::use_awaitable);
        const std::string line = fmt::format("polling the relay: {} of {} request(s) done…", progress->done.load(),
                                             progress->total.load());
        print_err(terminal ? "\r" + line : line + "\n");
        *shown = true;
    }
}

// The poll's outcome, or what it threw: the race below waits for an
// operation that succeeds, so an exception must not leave the poll.
struct PollOutcome {
    // Stays empty when the poll threw, so failure has to be looked at before value is
    // dereferenced.
    std::optional<Result<OfflinePollResult>> value;
    std::exception_ptr failure;
};

Task<PollOutcome> poll_keeping_failure(std::string relay, std::shared_ptr<OfflinePollProgress> progress) {
    PollOutcome out;
    try {
        // offline_poll gets a bare pointer; this coroutine's own shared_ptr parameter keeps the
        // counters alive until the poll returns.
        out.value.emplace(co_await offline_poll(std::move(relay), progress.get()));
    } catch (...) {
        out.failure = std::current_exception();
    }
    co_return out;
}

}  // namespace

std::string offline_send_report(const OfflineSendResult& sent, std::string_view contact) {
    const std::string name = escape_controls(contact);
    if (sent.relay_failure.empty())
        return fmt::format("✓ {} message(s) deposited for '{}' (delivered when they next poll).\n", sent.delivered,
                           name);
    return fmt::format(
        "✓ {} message(s) deposited for '{}'; the relay did not take the rest ({}): {} message(s) stay "
        "queued and go out with the next send or poll.\n",
        sent.delivered, name, sent.relay_failure, sent.queued);
}

Task<Result<void>> print_offline_send(std::string relay, std::string contact, std::string message, bool force) {
    // The contact is passed without a move because the messages below still need it.
    auto sent = co_await offline_send_and_record(std::move(relay), contact, std::move(message), force);
    if (!sent) {
        // The missing prekey is recognised by the start of the error text, so the prefix constant
        // and the text of that error have to change together.
        if (sent.error().message.starts_with(kNoPrekeyErrorPrefix))
            co_return fail(
                fmt::format("no one-time prekey available for '{}' — post-compromise security cannot be "
                            "guaranteed. Ask them to come online, or re-run with --force-no-pcs.",
                            contact));
        co_return fail(std::move(sent.error()));
    }
    // Nothing reached the relay: the message waits in the outbox, and the
    // command says so as its error.
    if (sent->delivered == 0 && !sent->relay_failure.empty())
        co_return fail(
            fmt::format("the relay could not be reached ({}); {} message(s) for '{}' stay queued and go out "
                        "with the next send or poll",
                        sent->relay_failure, sent->queued, escape_controls(contact)));
    // A partly delivered send also ends here and counts as a success: with 2 delivered, 1 queued
    // and a relay failure, the report gives both numbers and the reason.
    print_out(offline_send_report(*sent, contact));
    co_return Result<void>{};
}

std::string offline_poll_line(const PolledMessage& m) {
    // A photo arrives as text that starts with the byte 0x02; what follows the marker is not
    // shown. The check has to look at the raw text, because escaping first would turn the marker
    // into visible characters.
    const std::string text = !m.text.empty() && m.text[0] == '\x02' ? std::string("📷 [photo]") : m.text;
    return fmt::format("[{}] {}\n", escape_controls(m.contact), escape_controls(text));
}

// Lines marked as errors come from the two lists that make print_offline_poll fail; the warnings
// leave its result alone.
std::string offline_poll_warnings(const OfflinePollResult& polled) {
    std::string out;
    for (const auto& l : polled.lost)
        out += fmt::format("warning: {} message(s) from '{}' could not be opened and are lost\n", l.count,
                           escape_controls(l.contact));
    for (const auto& d : polled.discarded)
        out += fmt::format(
            "warning: {} unreadable item(s) in the mailbox of '{}' were discarded (not sealed by them "
            "for this profile: damaged, or left there by someone else)\n",
            d.count, escape_controls(d.contact));
    for (const auto& r : polled.refused)
        out += fmt::format("error: '{}' was not polled: {}\n", escape_controls(r.contact), r.error);
    for (const auto& name : polled.incomplete)
        out += fmt::format(
            "error: the relay did not answer for every hour of '{}'; those hours are read again at the "
            "next poll\n",
            escape_controls(name));
    // Speaks up only for a partial failure: 3 of 10 gives the line, 0 of 10 and 10 of 10 do not.
    // The caller deals with a poll that got no answer at all before it asks for these lines.
    if (polled.failed > 0 && polled.failed < polled.requests)
        out += fmt::format(
            "warning: {} of {} relay request(s) failed ({}); the hours they missed are pulled again at "
            "the next poll\n",
            polled.failed, polled.requests, polled.first_failure);
    return out;
}

Task<Result<void>> print_offline_poll(std::string relay) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto progress = std::make_shared<OfflinePollProgress>();
    auto shown = std::make_shared<bool>(false);
    // The progress loop never returns normally, so the race is decided by the poll and index 0
    // holds its outcome. The counters and the flag are shared because both sides of the race or
    // this function use them.
    auto raced = co_await (poll_keeping_failure(std::move(relay), progress) || show_poll_progress(progress, shown));
    // On a terminal the progress line was left without a line end, so the next output would
    // otherwise continue on it.
    if (*shown && ::isatty(STDERR_FILENO) == 1) print_err("\n");
    PollOutcome outcome = std::move(std::get<0>(raced));
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    auto polled = std::move(*outcome.value);
    if (!polled) co_return fail(std::move(polled.error()));
    // Checked before anything is printed, so that an unreachable relay is not reported as "no new
    // messages".
    if (auto unreachable = poll_unreachable_error(*polled)) co_return fail(std::move(*unreachable));
    std::string out;
    for (const auto& m : polled->messages) out += offline_poll_line(m);
    out += polled->messages.empty() ? std::string("no new messages.\n")
                                    : fmt::format("✓ {} new message(s).\n", polled->messages.size());
    if (polled->more_waiting) out += "more messages are waiting on the relay; poll again to fetch them.\n";
    // Fetched messages go out before the warnings and before the failure below, so a poll that
    // missed one contact still shows what it got from the others.
    print_out(out);
    if (const std::string warnings = offline_poll_warnings(*polled); !warnings.empty()) print_err(warnings);
    // A contact left out, or one whose mailboxes could not all be read, is
    // a poll that did not do its work.
    if (const std::size_t missed = polled->refused.size() + polled->incomplete.size(); missed > 0)
        co_return fail(fmt::format("{} contact(s) could not be polled", missed));
    co_return Result<void>{};
}

CommandResult cmd_offline_send(const std::string& relay, const std::string& contact, const std::string& message,
                               bool force) {
    // The lambda is no coroutine itself. It only calls print_offline_send, whose by-value
    // parameters copy the strings, so the running task does not depend on the captured references.
    return run_to_completion<void>([&]() { return print_offline_send(relay, contact, message, force); });
}

CommandResult cmd_offline_poll(const std::string& relay) {
    return run_to_completion<void>([&]() { return print_offline_poll(relay); });
}

}  // namespace wendlar
