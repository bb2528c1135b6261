// The local commands over the identity and the contact book: whoami,
// contacts, verify. Each reports its own outcome.
#include <fmt/format.h>

#include <cstdio>

#include "base/print.hpp"
#include "main/commands.hpp"
#include "main/files.hpp"
#include "store/contact_store.hpp"
#include "store/identity_store.hpp"

namespace wendlar {

namespace {

// Standard output is flushed first so that, when both streams go to the same place, earlier output
// appears before the error line.
void report_error(const Error& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "error: %s\n", e.message.c_str());
    std::fflush(stderr);
}

}  // namespace

void cmd_whoami() {
    const Identity me = load_identity();  // wipes its seed when it goes
    print_out(fmt::format("profile:         {}\n"
                          "your identity:   {}\n"
                          "full public key: {}\n",
                          profile_name(), short_fingerprint(me.public_key()), to_hex(me.public_key())));
}

// A book that exists but cannot be opened throws from load_contacts, so it is not shown as an
// empty list.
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

// The callback's flag means "found", not "was unverified": verifying a contact twice saves the
// book again and reports success again.
void cmd_verify(const std::string& contact) {
    auto changed = update_contacts([&](ContactBook& book) {
        auto it = book.find(contact);
        if (it == book.end()) return false;
        it->second.verified = true;
        return true;
    });
    // The error has to be handled before the flag is read, since a failed save holds no flag.
    // Success is therefore printed only for a mark that reached the file.
    if (!changed) return report_error(changed.error());
    if (*changed)
        print_out(fmt::format("✓ contact '{}' marked as verified.\n", contact));
    else
        print_out(fmt::format("no pinned contact named '{}' (run 'contacts' to list them).\n", contact));
}

}  // namespace wendlar
