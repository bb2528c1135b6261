// The route handlers of the browser interface's status, settings, contact
// and history routes. Each takes the request as the router hands it over
// (body read whole, text bodies valid UTF-8) and returns the whole reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "gui/http.hpp"
#include "wendlar/core/offline.hpp"

namespace wendlar::gui {

// The version reported to the page and compared by the update check.
inline constexpr std::string_view GUI_VERSION = "0.1.48";

// The longest text the page sends by the relay: an offline envelope with a
// one-time prekey holds it together with its message id (room for 64 bytes)
// and kind. The page learns it from "/api/config".
inline constexpr std::size_t kOfflineTextMaxBytes = 64000;
static_assert(kOfflineTextMaxBytes + 64 + 2 <= kMaxAsyncPlaintextWithPrekeySize);

// Unix seconds of the latest GET "/api/config"; 0 before the first one.
extern std::atomic<std::uint64_t> LAST_UI_SEEN;

// Status and settings.
HttpResponse api_whoami(const HttpRequest& req);
HttpResponse api_firstrun(const HttpRequest& req);
HttpResponse api_firstrun_ack(const HttpRequest& req);
HttpResponse api_poll_delay(const HttpRequest& req);
HttpResponse api_config(const HttpRequest& req);
HttpResponse api_ui_status(const HttpRequest& req);
HttpResponse api_tor_status(const HttpRequest& req);
HttpResponse api_config_relay(const HttpRequest& req);
HttpResponse api_window(const HttpRequest& req);

// Contacts.
HttpResponse api_contacts(const HttpRequest& req);
HttpResponse api_sas(const HttpRequest& req);
HttpResponse api_verify(const HttpRequest& req);
HttpResponse api_contact_remove(const HttpRequest& req);
HttpResponse api_disappear_get(const HttpRequest& req);
HttpResponse api_disappear_set(const HttpRequest& req);

// History.
HttpResponse api_history(const HttpRequest& req);
// Every stored message after a row id, of every contact, in the order
// stored: how each open page shows each message once, whoever polled or
// sent it.
HttpResponse api_feed(const HttpRequest& req);
HttpResponse api_search(const HttpRequest& req);
HttpResponse api_message_delete(const HttpRequest& req);

// Invites and their QR code.
HttpResponse api_invite_create(const HttpRequest& req);
HttpResponse api_invite_qr(const HttpRequest& req);
Task<HttpResponse> api_invite_request(HttpRequest req);
Task<HttpResponse> api_invite_accept(HttpRequest req);
// Offline messages and identity rotation; each runs the operation on the
// serving runtime.
Task<HttpResponse> api_offline_send(HttpRequest req);
Task<HttpResponse> api_offline_poll(HttpRequest req);
Task<HttpResponse> api_rotate(HttpRequest req);
Task<HttpResponse> api_rotate_check(HttpRequest req);

// Media: one upload sent as an offline media message, and the stored items.
Task<HttpResponse> api_media_send(HttpRequest req);
HttpResponse api_media_get(const HttpRequest& req);

// The replies the offline and media sends share: {"id":..,"delivered":N}, and
// the one that asks the user to send again with reduced security.
HttpResponse sent_reply(std::string_view id, std::uint64_t delivered);
HttpResponse need_force_reply(std::string_view contact);
// Whether a send's error means the contact has no fresh one-time prekey.
bool is_no_prekey(std::string_view message);

// The contact name a request names: its body without surrounding Unicode
// white space.
std::string_view contact_name_of(std::string_view body);

}  // namespace wendlar::gui
