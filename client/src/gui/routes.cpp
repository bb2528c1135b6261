// The route table of the browser interface, in the order the routes are
// matched. "/ws" is handed over to the WebSocket session (gui/ws_session.hpp).
#include "gui/routes.hpp"

#include "gui/page.hpp"
#include "gui/server.hpp"
#include "gui/update_check.hpp"

namespace wendlar::gui {

Router build_router() {
    Router r;
    // POST routes take their bodies as text (the media upload's aside), also
    // where the handler does not read it: a body that is not UTF-8 is
    // refused before anything runs.
    const auto s = [](HttpResponse (*f)(const HttpRequest&)) { return sync_handler(f); };
    // The page, its script modules and its icon.
    r.get("/", s(serve_page));
    r.get(std::string(kScriptPathPrefix) + "{name}", s(serve_script));
    r.get("/favicon.svg", s(serve_favicon));
    r.get("/api/whoami", s(api_whoami));
    r.get("/api/firstrun", s(api_firstrun));
    r.post("/api/firstrun/ack", s(api_firstrun_ack));
    r.get("/api/poll-delay", s(api_poll_delay));
    r.get("/api/config", s(api_config));
    r.get("/api/ui-status", s(api_ui_status));
    r.get("/api/tor-status", s(api_tor_status));
    r.post("/api/config/relay", s(api_config_relay));
    // The update check.
    r.get("/api/update-check", api_update_check);
    r.get("/api/contacts", s(api_contacts));
    // Invites and their QR code.
    r.post("/api/invite/create", s(api_invite_create));
    r.get("/api/invite/qr", s(api_invite_qr));
    r.post("/api/invite/request", api_invite_request);
    r.post("/api/invite/accept", api_invite_accept);
    // Offline messages.
    r.post("/api/offline/send", api_offline_send);
    r.post("/api/offline/poll", api_offline_poll);
    // Media.
    r.post("/api/media/send", api_media_send, BodyKind::Bytes, kMediaBodyLimit);
    r.get("/api/media/{id}", s(api_media_get));
    r.post("/api/history", s(api_history));
    r.post("/api/feed", s(api_feed));
    r.post("/api/search", s(api_search));
    r.post("/api/message/delete", s(api_message_delete));
    r.post("/api/window", s(api_window));
    r.post("/api/sas", s(api_sas));
    r.post("/api/verify", s(api_verify));
    r.post("/api/contact/remove", s(api_contact_remove));
    r.post("/api/disappear/get", s(api_disappear_get));
    r.post("/api/disappear/set", s(api_disappear_set));
    // Identity rotation.
    r.post("/api/rotate", api_rotate);
    r.post("/api/rotate/check", api_rotate_check);
    r.websocket("/ws");
    return r;
}

}  // namespace wendlar::gui
