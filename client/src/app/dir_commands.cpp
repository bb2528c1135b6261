/*
 * Turns directory lookups and publishes into terminal text and, for a dial, into a running chat.
 * Both lookup commands fetch a DirectoryLookup, fail for a name that is no contact, and hand other
 * outcomes to a function that only builds text or a plan. Wording and the choice of road thus stay
 * apart from network and output. A contact without a root or a current record is no error: the
 * text says so and the command succeeds.
 */
#include "app/dir_commands.hpp"

#include <fmt/format.h>

#include <optional>
#include <variant>

#include "app/commands.hpp"
#include "base/text.hpp"
#include "settings/settings.hpp"
#include "store/identity_store.hpp"
#include "tor/onion_address.hpp"

namespace wendlar {

namespace {

// From this many proof-of-work bits on, a publish says that it is working.
constexpr std::uint8_t kPowNoticeBits = 16;

// For lookups without a record. Two outcomes are tested by type, and whatever else remains is
// reported as having no current record.
std::string not_found_line(const std::string& contact, const DirectoryLookup& lookup) {
    if (std::holds_alternative<DirectoryLookup::UnknownContact>(lookup.outcome))
        return fmt::format("no pinned contact named '{}' (run 'contacts' to list them).\n", contact);
    if (std::holds_alternative<DirectoryLookup::NoPairwiseRoot>(lookup.outcome))
        return fmt::format("no pairwise root for '{}' yet — connect to them once (handshake) before resolving.\n",
                           contact);
    return fmt::format("(no current directory record for '{}' — have they published one?)\n", contact);
}

// A name that is no contact is an error of the command.
std::optional<Error> unknown_contact(const std::string& contact, const DirectoryLookup& lookup) {
    // The commands call this before they build any report, so for them an unknown name leaves as
    // an error and not as printed text.
    if (!std::holds_alternative<DirectoryLookup::UnknownContact>(lookup.outcome)) return std::nullopt;
    return Error(fmt::format("no pinned contact named '{}' (run 'contacts' to list them)", contact));
}

}  // namespace

std::string lookup_report(const std::string& contact, const DirectoryLookup& lookup) {
    const auto* found = lookup.found();
    if (found == nullptr) return not_found_line(contact, lookup);
    std::string out = fmt::format("📇 '{}' ({}) — current address(es):\n", contact, short_fingerprint(found->key));
    // The addresses are the contact's own text: shown, never obeyed.
    for (const DirectoryEntry& e : found->record.entries) {
        const std::string address = escape_controls(e.address);
        if (e.kind == DirectoryEntryKind::Onion)
            out += fmt::format("   onion:  {}\n", address);
        else
            out += fmt::format("   direct: {}  (calls — reveals IP to you)\n", address);
    }
    return out;
}

// The onion address wins: a record with both kinds gives Road::Tor, and the direct address is not
// tried. The plan carries the address as the record has it; only the copy inside the text is
// escaped.
DialPlan dial_plan(const std::string& contact, const DirectoryLookup& lookup) {
    const auto* found = lookup.found();
    if (found == nullptr) return {DialPlan::Road::None, {}, not_found_line(contact, lookup)};
    const SplitAddresses split = split_addresses(found->record.entries);
    if (split.onion)
        return {DialPlan::Road::Tor, *split.onion,
                fmt::format("dialing '{}' by identity over Tor → {}\n", contact, escape_controls(*split.onion))};
    if (split.direct)
        return {DialPlan::Road::Direct, *split.direct,
                fmt::format("dialing '{}' by identity over a direct connection → {}\n", contact,
                            escape_controls(*split.direct))};
    return {DialPlan::Road::None, {}, fmt::format("'{}' has no usable address in their record.\n", contact)};
}

std::vector<DirectoryEntry> publish_entries(const std::string& onion, const std::optional<std::string>& direct) {
    // An empty onion argument publishes no onion address: a blank one would
    // be preferred to the direct address and lead every dial nowhere.
    std::vector<DirectoryEntry> entries;
    // With an empty onion and a direct address the list has one Direct entry; with neither it is
    // empty.
    if (!onion.empty()) entries.push_back({DirectoryEntryKind::Onion, onion});
    if (direct) entries.push_back({DirectoryEntryKind::Direct, *direct});
    return entries;
}

// The relay and the entries are taken by value, so the coroutine owns them across its suspensions.
// The sink is a reference and must outlive the task.
Task<Result<void>> print_dir_publish(std::string relay, std::vector<DirectoryEntry> entries, LineSink& out) {
    const std::uint8_t bits = relay_pow_bits_setting();
    if (bits >= kPowNoticeBits) out.write(fmt::format("computing proof of work ({} bits per contact)…\n", bits));
    auto counts = co_await dir_publish(std::move(relay), std::move(entries));
    if (!counts) co_return fail(std::move(counts.error()));
    // Nobody to publish to is still a success, with a hint in place of the count.
    if (counts->published == 0) {
        out.write("no contacts with an established pairwise root yet — connect to someone once, then re-run.\n");
        co_return Result<void>{};
    }
    // With 3 published and 1 skipped the line reads "to 3 contact(s) (1 skipped: no root yet)";
    // with none skipped the bracket is left out.
    const std::string skipped = counts->skipped >= 1 ? fmt::format(" ({} skipped: no root yet)", counts->skipped)
                                                     : std::string();
    out.write(fmt::format("✓ published your address to {} contact(s){} — they can now find you by identity.\n",
                          counts->published, skipped));
    co_return Result<void>{};
}

CommandResult cmd_dir_publish(const std::string& relay, const std::string& onion,
                              const std::optional<std::string>& direct) {
    // What a contact's dial would refuse is refused here already.
    if (!onion.empty())
        if (auto checked = check_onion_address(onion); !checked) return fail(std::move(checked.error()));
    return run_to_completion<void>(
        [&]() { return print_dir_publish(relay, publish_entries(onion, direct), stdout_sink()); });
}

CommandResult cmd_dir_lookup(const std::string& relay, const std::string& contact) {
    auto lookup = run_dir_lookup(relay, contact);
    if (!lookup) return fail(std::move(lookup.error()));
    // The lookup's own error must be ruled out first, since this line reads its value.
    if (auto unknown = unknown_contact(contact, *lookup)) return fail(std::move(*unknown));
    stdout_sink().write(lookup_report(contact, *lookup));
    return {};
}

CommandResult cmd_dial(const std::string& relay, const std::string& contact) {
    // Declared outside the block because it has to survive the lookup; it holds its own strings
    // and points at nothing in the record.
    DialPlan plan;
    {
        auto lookup = run_dir_lookup(relay, contact);  // its runtime is gone before the chat's starts
        if (!lookup) return fail(std::move(lookup.error()));
        if (auto unknown = unknown_contact(contact, *lookup)) return fail(std::move(*unknown));
        plan = dial_plan(contact, *lookup);
    }
    // Printed for every road; for None this text is the command's whole result.
    stdout_sink().write(plan.text);
    switch (plan.road) {
        // Whoever answers is checked against the dialled contact's pin.
        case DialPlan::Road::Tor:
            return cmd_tor_connect(plan.address, "", contact);
        case DialPlan::Road::Direct:
            // cmd_connect takes the empty message as no message at all.
            return cmd_connect(plan.address, "", contact);
        case DialPlan::Road::None:
            break;
    }
    return {};
}

}  // namespace wendlar
