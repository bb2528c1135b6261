// The local commands over the identity, the contact book and the history:
// whoami, contacts, verify, history, remove. Each reports its own outcome.
// Also the start-up step that obtains the storage key.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "app/commands.hpp"
#include "base/files.hpp"
#include "base/print.hpp"
#include "chat/display.hpp"
#include "histdb/disappear.hpp"
#include "histdb/history.hpp"
#include "oskeystore/storage_key.hpp"
#include "store/contact_store.hpp"
#include "store/identity_store.hpp"

namespace wendlar {

namespace {

Error no_contact(const std::string& contact) {
    return Error(fmt::format("no pinned contact named '{}' (run 'contacts' to list them)", contact));
}

}  // namespace

void cmd_whoami() {
    const Identity me = load_identity();  // wipes its seed when it goes
    print_out(
        fmt::format("profile:         {}\n"
                    "your identity:   {}\n"
                    "full public key: {}\n",
                    profile_name(), short_fingerprint(me.public_key()), to_hex(me.public_key())));
}

void cmd_contacts() {
    const ContactBook book = load_contacts();
    if (book.empty()) {
        print_out(fmt::format("(no pinned contacts for profile '{}')\n", profile_name()));
        return;
    }
    std::string out = fmt::format("pinned contacts (profile '{}'):\n", profile_name());
    for (const auto& [name, c] : book)
        out += fmt::format("  {}  ->  {}  [{}]\n", name, short_fingerprint(c.key),
                           c.verified ? "✓ verified" : "pinned (unverified)");
    print_out(out);
}

CommandResult cmd_verify(const std::string& contact) {
    auto changed = update_contacts([&](ContactBook& book) {
        auto it = book.find(contact);
        if (it == book.end()) return false;
        it->second.verified = true;
        return true;
    });
    if (!changed) return fail(std::move(changed.error()));
    if (!*changed) return fail(no_contact(contact));
    print_out(fmt::format("✓ contact '{}' marked as verified.\n", contact));
    return {};
}

CommandResult cmd_history(const std::string& contact) {
    auto loaded = load_history(contact);
    if (!loaded) return fail(std::move(loaded.error()));
    auto& rows = *loaded;
    // Past the contact's timer a message is gone, whether or not a purge has
    // deleted it yet (this command only reads).
    if (const auto before = expired_before_ms(contact))
        std::erase_if(rows, [&](const HistoryRow& r) { return r.ts_ms < *before; });
    std::string out;
    if (rows.empty()) {
        // Rows stay after a contact is removed only when the removal failed.
        if (!load_contacts().contains(contact)) return fail(no_contact(contact));
        out = fmt::format("(no message history with '{}' for profile '{}')\n", contact, profile_name());
    } else {
        out = fmt::format("conversation with '{}' ({} message(s)):\n", contact, rows.size());
        for (const auto& r : rows)
            out += fmt::format("  [{}] {}> {}\n", format_history_time(r.ts_ms), r.sent ? "you" : "peer",
                               history_text_for_display(r.text));
    }
    print_out(out);
    return {};
}

// The history goes first and the book entry last: whichever step fails, the
// contact is still in the book and the command can be run again. A media
// file that the history of another contact with the same key still names
// stays: both records stand for one person, whose chats may share it.
CommandResult cmd_remove(const std::string& contact) {
    std::optional<std::set<std::string, std::less<>>> shared_media;
    {
        const ContactBook book = load_contacts();
        const auto it = book.find(contact);
        if (it == book.end()) return fail(no_contact(contact));
        shared_media = media_ids_in_history(other_contacts_with_key(book, it->second.key, contact));
    }

    HistoryDb& db = open_history_db();
    Result<void> history_gone;
    const std::string legacy = legacy_history_path(contact);
    if (::unlink(legacy.c_str()) != 0 && errno != ENOENT)
        history_gone = fail(Error::last_os().wrap(fmt::format("could not delete {}", legacy)));
    auto deletion = db.delete_messages(contact, std::nullopt);
    // A sharing history that cannot be read may name any of them: all stay.
    if (shared_media) delete_media_of(deletion.texts, *shared_media);
    if (history_gone && !deletion.outcome) history_gone = std::move(deletion.outcome);
    if (!history_gone)
        return fail(fmt::format("could not delete the message history of '{}' ({}); the contact was kept", contact,
                                history_gone.error().chain()));

    auto removed = update_contacts([&](ContactBook& book) { return book.erase(contact) > 0; });
    if (!removed) return fail(std::move(removed.error()));
    if (!*removed) return fail(no_contact(contact));
    print_out(fmt::format("removed contact '{}' and its message history.\n", contact));
    return {};
}

void init_storage_key() { (void)storage_key(); }

}  // namespace wendlar
