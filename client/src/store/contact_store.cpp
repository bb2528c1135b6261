#include "store/contact_store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/print.hpp"
#include "main/files.hpp"
#include "oskeystore/storage_key.hpp"
#include "store/identity_store.hpp"

namespace wendlar {

namespace {

std::mutex g_contacts_lock;

std::string contacts_path() { return profile_file_path("contacts"); }

Result<void> save_contacts(const ContactBook& book) {
    const std::string path = contacts_path();
    auto sealed = seal_contacts(book, storage_key());
    if (!sealed) return fail(fmt::format("could not save the contact book {}: {}", path, sealed.error().chain()));
    if (auto w = write_atomic(path, *sealed); !w)
        return fail(fmt::format("could not save the contact book {}: {}", path, w.error().chain()));
    return {};
}

}  // namespace

ContactBook load_contacts() {
    const std::string path = contacts_path();
    auto file = read_file(path);
    if (!file) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
        throw Fatal(fmt::format("contact book {} exists but cannot be read: {}", path, file.error().chain()));
    }
    auto book = open_contacts(storage_key(), *file);
    if (!book)
        throw Fatal(fmt::format("contact book {} does not open under the storage key (wrong key or damaged file); "
                                "it was left as it is",
                                path));
    return std::move(*book);
}

Result<bool> update_contacts(const std::function<bool(ContactBook&)>& change) {
    // The mutex orders this process's threads; the file lock orders every
    // process of the profile, across the whole load, change and save.
    std::lock_guard held(g_contacts_lock);
    auto file_lock = lock_file_for(contacts_path());
    if (!file_lock) return fail(file_lock.error().wrap("could not save the contact book"));
    ContactBook book = load_contacts();
    if (!change(book)) return false;
    if (auto s = save_contacts(book); !s) return fail(std::move(s.error()));
    return true;
}

Result<PinOutcome> pin_contact(std::string_view name, const PublicKey& key, const Key32& root) {
    Result<PinResult> pinned;
    bool verified = false;
    auto saved = update_contacts([&](ContactBook& book) {
        pinned = pin_identity_key(book, name, key);
        if (!pinned || pinned->status == PinResult::Status::KeyChanged) return false;
        Contact& c = book.find(name)->second;
        verified = c.verified;
        // A recorded root is never replaced here.
        const bool record_root = !c.has_root;
        if (record_root) {
            c.has_root = true;
            c.root = root;
        }
        return pinned->status == PinResult::Status::Added || record_root;
    });
    if (!pinned) return fail(fmt::format("cannot pin '{}': {}", name, pinned.error().chain()));
    if (!saved) return fail(std::move(saved.error()));

    PinOutcome out;
    switch (pinned->status) {
        case PinResult::Status::Added:
            out.kind = PinOutcome::Kind::New;
            print_out(fmt::format("📌 new contact '{}' pinned (trust-on-first-use, NOT yet verified)\n"
                                  "    compare the safety emoji out-of-band, then run: wendlar-client verify \"{}\"\n",
                                  name, name));
            break;
        case PinResult::Status::Unchanged:
            out.kind = PinOutcome::Kind::Known;
            out.verified = verified;
            if (verified)
                print_out(fmt::format("✅ known contact '{}' — identity matches your VERIFIED pin\n", name));
            else
                print_out(
                    fmt::format("✓ known contact '{}' — identity matches the pin (not yet verified)\n"
                                "    to verify: compare the safety emoji, then run: wendlar-client verify \"{}\"\n",
                                name, name));
            break;
        case PinResult::Status::KeyChanged:
            out.kind = PinOutcome::Kind::Changed;
            out.previous = short_fingerprint(pinned->stored_key);
            out.presented = short_fingerprint(key);
            out.was_verified = pinned->stored_verified;
            print_out(fmt::format("⚠️  WARNING: identity for '{}' has CHANGED since you pinned it!\n"
                                  "     previously pinned: {}\n"
                                  "     now presenting:    {}\n"
                                  "{}",
                                  name, out.previous, out.presented,
                                  out.was_verified
                                      ? "     You had VERIFIED this contact — this change is HIGH RISK. Sending is "
                                        "gated until you re-verify or explicitly accept the new identity.\n"
                                      : "     This is a key reset — or a man-in-the-middle. Verify out-of-band "
                                        "before trusting.\n"));
            break;
    }
    return out;
}

Result<bool> repin_contact(std::string_view name, const PublicKey& key, const Key32& root) {
    return update_contacts([&](ContactBook& book) {
        auto it = book.find(name);
        if (it == book.end()) return false;
        it->second.key = key;
        it->second.has_root = true;
        it->second.root = root;
        it->second.verified = false;
        return true;
    });
}

}  // namespace wendlar
