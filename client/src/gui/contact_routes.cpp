// The contact book as the page sees it: the list, a contact's safety emoji,
// marking a contact verified, forgetting a contact with everything stored
// about it, and the disappearing-message timer.
#include <fmt/format.h>
#include <unistd.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "gui/routes.hpp"
#include "histdb/disappear.hpp"
#include "histdb/history.hpp"
#include "histdb/media_files.hpp"
#include "store/contact_store.hpp"
#include "store/identity_store.hpp"
#include "wendlar/core/handshake.hpp"

namespace wendlar::gui {

namespace {

constexpr std::string_view kNeedContact = "need a contact";
constexpr std::string_view kCouldNotRemove =
    "couldn't remove — the contact is unknown, or the contacts file couldn't be saved";

std::string_view json_bool(bool b) { return b ? "true" : "false"; }

std::string without_spaces(std::string text) {
    std::erase(text, ' ');
    return text;
}

// The contact's offline channel file (it also holds the queue of messages
// not yet delivered): named by the own and the contact's fingerprints.
std::string offline_channel_file(const PublicKey& own, const PublicKey& contact) {
    return profile_file_path(fmt::format("offline-{}-{}", without_spaces(short_fingerprint(own)),
                                         without_spaces(short_fingerprint(contact))));
}

// Deletes the media files the texts name, except those in `keep`.
// `keep` absent: a history that may name any of them could not be read, and
// every file stays.
void delete_media_named_by(const std::vector<std::string>& texts,
                           const std::optional<std::set<std::string, std::less<>>>& keep) {
    if (!keep) return;
    for (const auto& text : texts)
        if (auto id = media_id_of(text); id && !keep->contains(*id)) (void)::unlink(media_path(*id).c_str());
}

}  // namespace

std::string_view contact_name_of(std::string_view body) { return trim(body, true); }

HttpResponse api_contacts(const HttpRequest&) {
    std::string out = "{\"contacts\":[";
    bool first = true;
    for (const auto& [name, c] : load_contacts()) {
        if (!first) out += ',';
        first = false;
        out += fmt::format("{{\"name\":{},\"fp\":{},\"verified\":{},\"ready\":{}}}", json_quote(name),
                           json_quote(short_fingerprint(c.key)), json_bool(c.verified), json_bool(c.has_root));
    }
    out += "]}";
    return plain_json(std::move(out));
}

HttpResponse api_sas(const HttpRequest& req) {
    const std::string_view name = contact_name_of(req.body);
    if (name.empty()) return api_error(kNeedContact);
    const ContactBook book = load_contacts();
    const auto it = book.find(name);
    if (it == book.end() || !it->second.has_root) return api_error("no shared key with this contact yet");
    return plain_json(fmt::format("{{\"sas\":{},\"verified\":{}}}", json_quote(derive_safety_emoji(it->second.root)),
                                  json_bool(it->second.verified)));
}

HttpResponse api_verify(const HttpRequest& req) {
    const std::string_view name = contact_name_of(req.body);
    if (name.empty()) return api_error(kNeedContact);
    bool known = false;
    auto saved = update_contacts([&](ContactBook& book) {
        auto it = book.find(name);
        if (it == book.end()) return false;
        known = true;
        it->second.verified = true;
        return true;
    });
    if (!saved) return api_error(saved.error().message);
    if (!known) return api_error("unknown contact");
    return plain_json("{\"verified\":true}");
}

HttpResponse api_contact_remove(const HttpRequest& req) {
    const std::string name(contact_name_of(req.body));
    if (name.empty()) return api_error(kNeedContact);

    // Two records of one key stand for one person: the offline channel is
    // named by the key, and their chats may name the same media. What another
    // contact with the key still uses stays.
    std::vector<std::string> sharing;
    {
        const ContactBook book = load_contacts();
        if (auto it = book.find(name); it != book.end()) sharing = other_contacts_with_key(book, it->second.key, name);
    }

    // Media files and the timer go first, whether or not the name is in the book.
    std::vector<std::string> texts;
    // A history that cannot be read lists nothing here; the deletion below
    // names the media of the rows it takes.
    if (auto rows = load_history(name))
        for (auto& row : *rows) texts.push_back(std::move(row.text));
    delete_media_named_by(texts, media_ids_in_history(sharing));
    (void)write_disappear_secs(name, 0);

    // Decided on the book that is saved: the key the entry held, and who
    // else holds it now.
    std::optional<PublicKey> pinned;
    auto removed = update_contacts([&](ContactBook& book) {
        const auto it = book.find(name);
        if (it == book.end()) return false;
        pinned = it->second.key;
        book.erase(it);
        sharing = other_contacts_with_key(book, *pinned, name);
        return true;
    });
    if (!removed || !*removed) return api_error(kCouldNotRemove);

    // Rows recorded since the listing above name their media too.
    delete_media_named_by(open_history_db().delete_messages(name, std::nullopt).texts, media_ids_in_history(sharing));
    (void)::unlink(legacy_history_path(name).c_str());
    if (pinned && sharing.empty()) (void)::unlink(offline_channel_file(load_identity().public_key(), *pinned).c_str());
    return plain_json("{\"removed\":true}");
}

HttpResponse api_disappear_get(const HttpRequest& req) {
    const std::string_view name = contact_name_of(req.body);
    if (name.empty()) return api_error(kNeedContact);
    return plain_json(fmt::format("{{\"ttl\":{}}}", read_disappear_secs(name)));
}

HttpResponse api_disappear_set(const HttpRequest& req) {
    const std::string_view body = req.body;
    const auto nl = body.find('\n');
    const std::string_view name = trim(body.substr(0, nl), true);
    const std::string_view secs_text = nl == std::string_view::npos ? "0" : trim(body.substr(nl + 1), true);
    const std::uint64_t secs = parse_decimal(secs_text).value_or(0);
    if (name.empty()) return api_error(kNeedContact);
    if (auto stored = write_disappear_secs(name, secs); !stored) return api_error(stored.error().message);
    purge_expired_messages(name);
    return plain_json(fmt::format("{{\"ttl\":{}}}", secs));
}

}  // namespace wendlar::gui
