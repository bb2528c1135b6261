// The page's way into offline messaging and identity rotation: thin
// adapters that read the plain-text body, call one offline or rotation
// operation and write its result as JSON.
#include <fmt/format.h>

#include "base/env.hpp"
#include "gui/routes.hpp"
#include "offline_client/offline_poll.hpp"
#include "offline_client/offline_send.hpp"
#include "rotate_client/rotation.hpp"
#include "settings/settings.hpp"

namespace wendlar::gui {

namespace {

constexpr std::string_view kNoRelay = "no relay configured";
constexpr std::string_view kNeedContactAndMessage = "need a contact and a message";
constexpr std::string_view kNeedRelayAddress = "need a relay address";

// The views point into the body handed to parse_offline_send, so a parsed request is good only
// while that body lives. In api_offline_send it does: the request is a by-value parameter, kept in
// the coroutine's frame across the wait.
struct OfflineSendRequest {
    std::string_view contact;
    bool force = false;
    std::string_view text;
};

// Contact name and force flag on the first two lines (trimmed), the text
// after the second line break exactly as sent; absent without a name or
// without a non-empty text.
std::optional<OfflineSendRequest> parse_offline_send(std::string_view body) {
    OfflineSendRequest out;
    const auto first = body.find('\n');
    out.contact = trim(body.substr(0, first), true);
    // This has to come before the cut below: npos + 1 wraps to 0, and the name line would then be
    // read again as the flag.
    if (first == std::string_view::npos) return std::nullopt;
    body.remove_prefix(first + 1);
    const auto second = body.find('\n');
    // Only "1" forces, with blanks around it allowed; an empty line, "yes" or "true" leaves force
    // off.
    out.force = trim(body.substr(0, second), true) == "1";
    if (second == std::string_view::npos) return std::nullopt;
    // For "bob\n1\n" the rest is "1\n" with its break at 1, so this is substr(2) of two
    // characters: valid and empty, and refused on the next line.
    out.text = body.substr(second + 1);
    if (out.contact.empty() || out.text.empty()) return std::nullopt;
    return out;
}

}  // namespace

// An answer the page can act on, not an error: the status is 200, and the same send with the flag
// "1" goes ahead. json_quote adds the quotation marks itself, and doubled braces are fmt's way to
// write one.
HttpResponse need_force_reply(std::string_view contact) {
    return plain_json(fmt::format("{{\"need_pcs\":true,\"contact\":{}}}", json_quote(contact)));
}

// The case is known only by how the error text begins, so the text and kNoPrekeyErrorPrefix must
// change together, or the question turns into a plain error.
bool is_no_prekey(std::string_view message) { return message.starts_with(kNoPrekeyErrorPrefix); }

HttpResponse sent_reply(std::string_view id, std::uint64_t delivered) {
    return plain_json(fmt::format("{{\"id\":{},\"delivered\":{}}}", json_quote(id), delivered));
}

Task<HttpResponse> api_offline_send(HttpRequest req) {
    std::string relay = relay_address_setting();
    if (relay.empty()) co_return api_error(kNoRelay);
    const auto parsed = parse_offline_send(req.body);
    if (!parsed) co_return api_error(kNeedContactAndMessage);
    // Refused before anything else, with the numbers: a text that cannot go
    // never asks for reduced security first.
    if (parsed->text.size() > kOfflineTextMaxBytes)
        co_return api_error(fmt::format("message too long: {} bytes, and a message holds at most {} bytes",
                                        parsed->text.size(), kOfflineTextMaxBytes));
    // A copy of its own, because the name is needed again after the wait for the need_pcs reply.
    std::string contact(parsed->contact);
    auto sent = co_await offline_send_and_record(std::move(relay), contact, std::string(parsed->text), parsed->force);
    if (sent) co_return sent_reply(sent->id, sent->delivered);
    // Tested before the general error below, which would otherwise answer 400 and never offer the
    // forced send.
    if (is_no_prekey(sent.error().message)) co_return need_force_reply(contact);
    co_return api_error(sent.error().message);
}

Task<HttpResponse> api_offline_poll(HttpRequest) {
    std::string relay = relay_address_setting();
    if (relay.empty()) co_return api_error(kNoRelay);
    auto polled = co_await offline_poll(std::move(relay));
    if (!polled) co_return api_error(polled.error().message);
    // A poll that returned a value can still be answered as an error; this is settled before any
    // JSON is built.
    if (auto unreachable = poll_unreachable_error(*polled)) co_return api_error(*unreachable);
    std::string out = "{\"messages\":[";
    bool first = true;
    for (const auto& m : polled->messages) {
        // The comma goes before each item but the first, so an empty list comes out as [] and none
        // ends in a comma.
        if (!first) out += ',';
        first = false;
        out += fmt::format("{{\"contact\":{},\"id\":{},\"text\":{}}}", json_quote(m.contact), json_quote(m.id),
                           json_quote(m.text));
    }
    // Messages lost, unreadable items discarded, and contacts that could not
    // be polled: never dropped without a word.
    std::uint64_t lost = 0;
    // Entries carry their own counts, and the page gets just the sum: counts of 2 and 3 give
    // "lost":5.
    for (const auto& l : polled->lost) lost += l.count;
    std::uint64_t discarded = 0;
    for (const auto& d : polled->discarded) discarded += d.count;
    // Closes the messages array and leaves "incomplete" open for the loop below.
    out += fmt::format("],\"lost\":{},\"discarded\":{},\"more_waiting\":{},\"incomplete\":[", lost, discarded,
                       polled->more_waiting ? "true" : "false");
    first = true;
    for (const auto& name : polled->incomplete) {
        if (!first) out += ',';
        first = false;
        out += json_quote(name);
    }
    out += "],\"errors\":[";
    first = true;
    for (const auto& r : polled->refused) {
        if (!first) out += ',';
        first = false;
        // Quoted after formatting, so that a quotation mark in the name or the error is escaped
        // with the rest of the sentence.
        out += json_quote(fmt::format("'{}' was not polled: {}", r.contact, r.error));
    }
    out += "]}";
    co_return plain_json(std::move(out));
}

Task<HttpResponse> api_rotate(HttpRequest req) {
    // The relay comes from the body here and in api_rotate_check; the relay setting that the
    // offline routes use is not consulted.
    const std::string_view relay = trim(req.body, true);
    if (relay.empty()) co_return api_error(kNeedRelayAddress);
    auto rotated = co_await rotate_identity(std::string(relay));
    if (!rotated) co_return api_error(rotated.error().message);
    co_return plain_json(
        fmt::format("{{\"new\":{},\"notified\":{}}}", json_quote(rotated->new_fingerprint), rotated->notified));
}

Task<HttpResponse> api_rotate_check(HttpRequest req) {
    const std::string_view relay = trim(req.body, true);
    if (relay.empty()) co_return api_error(kNeedRelayAddress);
    auto applied = co_await apply_rotations(std::string(relay));
    if (!applied) co_return api_error(applied.error().message);
    std::string out = "{\"applied\":[";
    bool first = true;
    // Nothing to apply is a success with an empty list: a second check right after a first one
    // answers {"applied":[]}.
    for (const auto& a : *applied) {
        if (!first) out += ',';
        first = false;
        out += fmt::format("{{\"name\":{},\"new\":{}}}", json_quote(a.name), json_quote(a.new_fingerprint));
    }
    out += "]}";
    co_return plain_json(std::move(out));
}

}  // namespace wendlar::gui
