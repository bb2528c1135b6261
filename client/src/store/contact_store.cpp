/*
 * Keeps the contact book sealed on disk and decides what a presented identity key means against
 * the pins in it. Changes pass through update_contacts, which holds a mutex and then a file lock
 * while it loads the book, lets a callback edit it and saves it when the callback returns true.
 * Pinning, choosing a session's contact and re-pinning are such callbacks, so they decide on the
 * same copy that gets saved. The pin report is printed after the save has succeeded and the locks
 * are released.
 */
#include "store/contact_store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/files.hpp"
#include "base/print.hpp"
#include "oskeystore/storage_key.hpp"
#include "store/identity_store.hpp"

namespace wendlar {

namespace {

// Not recursive: a `change` callback that called update_contacts again on the same thread would
// lock it twice, which is undefined and usually hangs.
std::mutex g_contacts_lock;

std::string contacts_path() { return profile_file_path("contacts"); }

// The caller must already hold both locks, since nothing here checks whether the file has changed
// since `book` was loaded. Sealing comes first, so a failure to seal leaves the file untouched.
Result<void> save_contacts(const ContactBook& book) {
    const std::string path = contacts_path();
    auto sealed = seal_contacts(book, storage_key());
    if (!sealed) return fail(fmt::format("could not save the contact book {}: {}", path, sealed.error().chain()));
    if (auto w = write_atomic(path, *sealed); !w)
        return fail(fmt::format("could not save the contact book {}: {}", path, w.error().chain()));
    return {};
}

}  // namespace

Result<ContactBook> read_contacts() {
    const std::string path = contacts_path();
    auto file = read_file(path);
    // A failed read has two meanings, and lstat separates them: with no entry at the path this is
    // a first use and the book is empty, while anything else is an error. Treating both as empty
    // would let the next save replace existing pins.
    if (!file) {
        struct stat st {};
        // lstat does not follow a link, so a link whose target is gone still counts as an existing
        // book and gives the error, not an empty book.
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return ContactBook{};
        return fail(fmt::format("contact book {} exists but cannot be read: {}", path, file.error().chain()));
    }
    auto book = open_contacts(storage_key(), *file);
    if (!book)
        return fail(
            fmt::format("contact book {} does not open under the storage key (wrong key or damaged file); "
                        "it was left as it is",
                        path));
    return std::move(*book);
}

// Turns the returned error into an exception. update_contacts loads through here, so an unreadable
// book leaves it, and the pin functions above it, as a throw and not as an error Result.
ContactBook load_contacts() {
    auto book = read_contacts();
    if (!book) throw FileFailure(book.error().chain());
    return std::move(*book);
}

Result<bool> update_contacts(const std::function<bool(ContactBook&)>& change) {
    // The mutex orders this process's threads; the file lock orders every
    // process of the profile, across the whole load, change and save.
    std::lock_guard held(g_contacts_lock);
    auto file_lock = lock_file_for(contacts_path());
    if (!file_lock) return fail(file_lock.error().wrap("could not save the contact book"));
    // The load must come after both locks are held. If two writers loaded first, the second save
    // would write back a book without the first one's change.
    ContactBook book = load_contacts();
    // On false the edited copy is dropped, so whatever `change` did to it before returning false
    // never reaches the file.
    if (!change(book)) return false;
    if (auto s = save_contacts(book); !s) return fail(std::move(s.error()));
    return true;
}

// One pass over the book. A contact named `preferred` that holds the key ends the search at once,
// even when a higher-ranked one was met earlier; otherwise the best rank seen so far is kept.
std::optional<std::string> contact_for_key(const ContactBook& book, const PublicKey& key, std::string_view preferred) {
    const Contact* best = nullptr;
    const std::string* best_name = nullptr;
    // Verified beats unverified, a root beats none; ties go to name order.
    auto rank = [](const Contact& c) { return (c.verified ? 2 : 0) + (c.has_root ? 1 : 0); };
    for (const auto& [name, c] : book) {
        if (c.key != key) continue;
        if (name == preferred) return name;
        // The comparison is strict so that an equal rank does not displace the earlier name; with
        // >= the last of the tied names would win.
        if (best == nullptr || rank(c) > rank(*best)) {
            best = &c;
            best_name = &name;
        }
    }
    if (best_name == nullptr) return std::nullopt;
    return *best_name;
}

std::vector<std::string> other_contacts_with_key(const ContactBook& book, const PublicKey& key, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [other, c] : book)
        if (other != name && c.key == key) out.push_back(other);
    return out;
}

namespace {

// The emoji of one session are compared while both are connected: they
// differ from session to session. `live`: the pin is that of a live chat.
std::string verify_hint(std::string_view name, bool live) {
    if (!live)
        return fmt::format(
            "    in a live chat with them, compare that session's safety emoji while you are both "
            "connected, then run: wendlar-client verify \"{}\"\n",
            name);
    return fmt::format(
        "    compare this session's safety emoji with your peer while you are both connected (they "
        "change every session), then type /verify, or run later: wendlar-client verify \"{}\"\n",
        name);
}

// `live` selects the wording of the hint and, for a changed key, adds the lines about the chat
// commands, which have no use outside a chat. A verified match prints no hint, as nothing is left
// to compare.
void report_pin(std::string_view name, const PinOutcome& out, bool live) {
    switch (out.kind) {
        case PinOutcome::Kind::New:
            print_out(fmt::format("📌 new contact '{}' pinned (trust-on-first-use, NOT yet verified)\n{}", name,
                                  verify_hint(name, live)));
            break;
        case PinOutcome::Kind::Known:
            if (out.verified)
                print_out(fmt::format("✅ known contact '{}' — identity matches your VERIFIED pin\n", name));
            else
                print_out(fmt::format("✓ known contact '{}' — identity matches the pin (not yet verified)\n{}", name,
                                      verify_hint(name, live)));
            break;
        case PinOutcome::Kind::Changed:
            print_out(fmt::format(
                "⚠️  WARNING: identity for '{}' has CHANGED since you pinned it!\n"
                "     previously pinned: {}\n"
                "     now presenting:    {}\n"
                "{}",
                name, out.previous, out.presented,
                out.was_verified ? "     You had VERIFIED this contact — this change is HIGH RISK. Sending is "
                                   "gated until you re-verify or explicitly accept the new identity.\n"
                                 : "     This is a key reset — or a man-in-the-middle. Verify out-of-band "
                                   "before trusting.\n"));
            if (live)
                print_out(
                    fmt::format("     Nothing you type goes to this key, and nothing it says is kept as '{}', until "
                                "you decide: in the chat, type /verify once you have compared this session's "
                                "safety emoji with your peer, or /accept to pin the new key unverified.\n",
                                name));
            break;
    }
}

// Pins under the name that `choose` picks from the freshly loaded book, all
// in one hold of the book's locks, then prints the report.
Result<SessionPeer> pin_chosen(std::string_view proposed, const PublicKey& key, const Key32& root, bool live,
                               const std::function<std::string(const ContactBook&)>& choose) {
    // These are filled in by the callback because update_contacts hands back just a flag, and the
    // book itself is gone once it returns.
    Result<PinResult> pinned;
    bool verified = false;
    std::string name(proposed);
    auto saved = update_contacts([&](ContactBook& book) {
        // The name is chosen from the locked copy, so no other writer can add or re-pin a contact
        // between the choice and the pin.
        name = choose(book);
        pinned = pin_identity_key(book, name, key);
        // A refused name and a changed key both leave without a save. They are told apart later by
        // `pinned`, which holds an error in the first case and a status in the second.
        if (!pinned || pinned->status == PinResult::Status::KeyChanged) return false;
        // The lookup is not checked because a key that was just added or found unchanged has an
        // entry under this name.
        Contact& c = book.find(name)->second;
        verified = c.verified;
        // A recorded root is never replaced here.
        const bool record_root = !c.has_root;
        if (record_root) {
            c.has_root = true;
            c.root = root;
        }
        // A new contact is saved, and so is a known one that has just received its first root. A
        // known contact that already had a root returns false, so repeated sessions do not rewrite
        // the file.
        return pinned->status == PinResult::Status::Added || record_root;
    });
    // The save error is tested before the pin's own result: a pin that succeeded in memory but was
    // not written must come back as a failure, without a report.
    if (!saved) return fail(std::move(saved.error()));
    if (!pinned) return fail(fmt::format("cannot pin '{}': {}", name, pinned.error().chain()));

    SessionPeer out;
    switch (pinned->status) {
        case PinResult::Status::Added:
            out.outcome.kind = PinOutcome::Kind::New;
            break;
        case PinResult::Status::Unchanged:
            out.outcome.kind = PinOutcome::Kind::Known;
            out.outcome.verified = verified;
            break;
        // The old fingerprint and flag come from the pin result. The contact keeps its old key,
        // and moving it to the new one takes a call to repin_contact.
        case PinResult::Status::KeyChanged:
            out.outcome.kind = PinOutcome::Kind::Changed;
            out.outcome.previous = short_fingerprint(pinned->stored_key);
            out.outcome.presented = short_fingerprint(key);
            out.outcome.was_verified = pinned->stored_verified;
            break;
    }
    report_pin(name, out.outcome, live);
    out.name = std::move(name);
    return out;
}

}  // namespace

// The chooser ignores the book, so the name given is the name pinned, even when another contact
// already holds the same key.
Result<PinOutcome> pin_contact(std::string_view name, const PublicKey& key, const Key32& root) {
    auto pinned = pin_chosen(name, key, root, false, [&](const ContactBook&) { return std::string(name); });
    if (!pinned) return fail(std::move(pinned.error()));
    return std::move(pinned->outcome);
}

Result<SessionPeer> pin_session_peer(std::string_view name, const PublicKey& key, const Key32& root,
                                     PeerNaming naming) {
    return pin_chosen(name, key, root, true, [&](const ContactBook& book) {
        // If "erin" holds the key and the transport proposes another name, the session becomes
        // "erin". An unknown key, or AsNamed, falls through to the proposed name, where a
        // different pinned key then shows up as Changed.
        if (naming == PeerNaming::ByKey)
            if (auto known = contact_for_key(book, key, name)) return std::move(*known);
        return std::string(name);
    });
}

// Does not create a contact: an unknown name returns false and nothing is written. Unlike pinning,
// it overwrites a recorded root, because the new root has to go with the new key.
Result<bool> repin_contact(std::string_view name, const PublicKey& key, const Key32& root, bool verified) {
    return update_contacts([&](ContactBook& book) {
        auto it = book.find(name);
        if (it == book.end()) return false;
        it->second.key = key;
        it->second.has_root = true;
        it->second.root = root;
        // Assigned outright and not merged with the old flag, so a verification given to the
        // previous key does not carry over to the new one.
        it->second.verified = verified;
        return true;
    });
}

}  // namespace wendlar
