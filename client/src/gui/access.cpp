/*
 * Guards the browser interface with one 32-byte key per port, from which the cookie and the proof
 * are derived. write_interface_files stores the raw key and an HTML form that holds it in hex;
 * posting that form leads to sign_in_reply, which compares the key and sets the cookie. From then
 * on the check that interface_gate installs recomputes the cookie value and looks for it in the
 * request's headers. read_interface_key loads a stored key again, and proof_reply answers a nonce
 * with an HMAC under the key. No session is recorded, so a new key makes the cookies of the old
 * one worthless.
 */
#include "gui/access.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar::gui {

namespace {

// The labels separate the two uses of one HMAC key: their inputs already differ after "gui-", so a
// proof handed out on request cannot serve as the cookie value. Changing the cookie label refuses
// cookies that browsers already hold.
constexpr std::string_view kCookieLabel = "wendlar/v1/gui-cookie";
constexpr std::string_view kProofLabel = "wendlar/v1/gui-proof";
// A sign-in body is one short form field.
constexpr std::size_t kSignInBodyLimit = 4096;

// Text for an HTML attribute or element.
std::string html_escaped(std::string_view text) {
    std::string out;
    // Each input character is looked at once, so the ampersand of an entity just written is not
    // escaped again: a&"b becomes a&amp;&quot;b. Both kinds of quote are covered because the
    // result may stand inside an attribute.
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The page the browser opens from the data directory: its form posts the
// key to the interface (so the key is on no command line and in no
// address the browser keeps), by itself where scripts run, else at a click.
std::string sign_in_page(const InterfaceKey& key, std::string_view url) {
    // The hex has a name so that it can be wiped once it is formatted into the page. The page
    // still contains the key, so wiping the returned string falls to the caller.
    std::string hex = to_hex(key.bytes());
    std::string page = fmt::format(
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"referrer\" "
        "content=\"no-referrer\"><title>wendlar</title></head>\n<body><form method=\"post\" action=\"{}{}\">"
        "<input type=\"hidden\" name=\"key\" value=\"{}\"><button type=\"submit\">Open wendlar</button></form>\n"
        "<script>document.forms[0].submit();</script></body></html>\n",
        html_escaped(url), kSignInPath, hex);
    wipe(hex);
    return page;
}

// The value of the field `name` of a form body ("a=1&b=2"), as it stands.
std::optional<std::string_view> form_field(std::string_view body, std::string_view name) {
    while (!body.empty()) {
        const auto amp = body.find('&');
        // Without a further '&', find gives npos, substr takes all that is left and body becomes
        // empty, which ends the loop.
        const std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        // The length test must come first, since it keeps pair[name.size()] in range. For the name
        // "key", "key=" yields an empty value, while "key" and "keys=1" are passed over. The first
        // match wins, and the view returned points into the caller's body.
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
            return pair.substr(name.size() + 1);
    }
    return std::nullopt;
}

}  // namespace

InterfaceKey InterfaceKey::generate(std::uint16_t port) { return InterfaceKey(random_secret<32>(), port); }

std::optional<InterfaceKey> InterfaceKey::from_bytes(ByteView bytes, std::uint16_t port) {
    // A file that is cut short or too long is turned away here, before Key32::from_view sees it.
    if (bytes.size() != Key32::kSize) return std::nullopt;
    return InterfaceKey(Key32::from_view(bytes), port);
}

std::string InterfaceKey::cookie_name() const { return fmt::format("wendlar-{}", port_); }

// The port is not part of this HMAC: one key used on two ports gives the same value under two
// cookie names. The 32-byte MAC becomes 64 hex digits.
std::string InterfaceKey::cookie_value() const {
    auto mac = hmac_sha256(key_.view(), {as_bytes(kCookieLabel)});
    std::string hex = to_hex(mac);
    wipe(mac);
    return hex;
}

bool InterfaceKey::admits(const HttpRequest& req) const {
    const std::string name = cookie_name();
    std::string want = cookie_value();
    // The scan goes on after a match and past wrong values, so a stale cookie of the same name
    // ahead of the right one does not shut the browser out. It also leaves a single exit, where
    // the expected value is wiped.
    bool found = false;
    for (const auto& h : req.headers) {
        if (!iequals(h.name, "Cookie")) continue;
        std::string_view rest = h.value;
        while (!rest.empty()) {
            const auto semi = rest.find(';');
            // Browsers join cookies with "; ", so without the trim each name after the first would
            // begin with a space and never match.
            std::string_view pair = trim(rest.substr(0, semi), false);
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            const auto eq = pair.find('=');
            if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
            if (equal_ct(as_bytes(pair.substr(eq + 1)), as_bytes(want))) found = true;
        }
    }
    wipe(want);
    return found;
}

bool InterfaceKey::is_spelled_by(std::string_view hex) const {
    // The comparison is made on decoded bytes. Text that is not hex ends here, a shorter key
    // decodes but compares unequal, and the decoded copy is wiped whether or not it matched.
    auto bytes = from_hex(hex);
    if (!bytes) return false;
    const bool same = equal_ct(*bytes, key_.view());
    wipe(*bytes);
    return same;
}

std::string InterfaceKey::proof(ByteView nonce) const {
    // The port goes in as two bytes, high byte first: 8090 is 0x1f9a, giving 0x1f and 0x9a. The
    // fixed width keeps the boundary between port and nonce unambiguous. The nonce's length is not
    // checked here but in proof_reply.
    const std::uint8_t port[2] = {static_cast<std::uint8_t>(port_ >> 8), static_cast<std::uint8_t>(port_ & 0xff)};
    auto mac = hmac_sha256(key_.view(), {as_bytes(kProofLabel), ByteView(port, 2), nonce});
    std::string hex = to_hex(mac);
    wipe(mac);
    return hex;
}

HttpResponse sign_in_reply(const InterfaceKey& key, std::string_view body) {
    const auto given = form_field(body, "key");
    // A missing field and a wrong key get the same refusal, so the reply does not tell them apart.
    if (!given || !key.is_spelled_by(*given)) return key_refusal();
    HttpResponse r;
    // The cookie has neither Max-Age nor Expires, so it lasts for the browser's session, and
    // HttpOnly hides it from page scripts. The no-store header keeps this reply, which carries the
    // cookie, out of caches.
    r.headers = {{"Content-Type", "text/html; charset=utf-8"},
                 {"Cache-Control", "no-store"},
                 {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"},
                 {"Set-Cookie", key.cookie_name() + "=" + key.cookie_value() + "; Path=/; HttpOnly; SameSite=Strict"}};
    // A navigation of the interface's own page, so that the strict cookie goes with it.
    r.body =
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" "
        "content=\"0;url=/\"><title>wendlar</title></head><body><a href=\"/\">Open wendlar</a></body></html>\n";
    return r;
}

HttpResponse proof_reply(const InterfaceKey& key, const HttpRequest& req) {
    const auto nonce_hex = req.query_param("nonce");
    // A missing parameter and malformed hex both end up as an empty optional, so one test below
    // covers them along with a wrong length. "abcd" decodes to 2 bytes and is refused; 64 digits
    // are needed.
    const auto nonce = nonce_hex ? from_hex(*nonce_hex) : std::nullopt;
    if (!nonce || nonce->size() != kProofNonceBytes) return api_error("need a nonce of 32 bytes in hex");
    return json_response("{\"proof\":" + json_quote(key.proof(*nonce)) + "}");
}

RouteGate interface_gate(std::shared_ptr<const InterfaceKey> key) {
    RouteGate gate;
    // The handlers capture the shared pointer by value, which keeps the key alive as long as the
    // gate's functions exist. It must not be null, as they dereference it unchecked. A valid body
    // is "key=" and 64 digits, 68 bytes, well under the limit.
    gate.open_routes.push_back(Route{"POST", std::string(kSignInPath), sync_handler([key](const HttpRequest& req) {
                                         return sign_in_reply(*key, req.body);
                                     }),
                                     BodyKind::Text, kSignInBodyLimit});
    gate.open_routes.push_back(Route{"GET", std::string(kProofPath),
                                     sync_handler([key](const HttpRequest& req) { return proof_reply(*key, req); }),
                                     BodyKind::Ignored, kBodyLimit});
    gate.admits = [key](const HttpRequest& req) { return key->admits(req); };
    return gate;
}

std::string interface_key_path(std::uint16_t port) { return profile_file_path(fmt::format("gui-key-{}", port)); }

std::string sign_in_page_path(std::uint16_t port) {
    return data_file_path(fmt::format("wendlar-{}-open-{}.html", profile_name(), port));
}

Result<void> write_interface_files(const InterfaceKey& key, std::string_view url) {
    // The key goes first: if that write fails, the page is not touched. If only the page fails,
    // the new key file stays behind.
    if (auto w = write_atomic(interface_key_path(key.port()), key.bytes()); !w)
        return fail(w.error().wrap("writing the interface's key"));
    std::string page = sign_in_page(key, url);
    auto w = write_atomic(sign_in_page_path(key.port()), as_bytes(page));
    // Wiped before the result is looked at, so that the failure path clears the page text too.
    wipe(page);
    if (!w) return fail(w.error().wrap("writing the page that opens the interface"));
    return {};
}

std::optional<InterfaceKey> read_interface_key(std::uint16_t port) {
    auto bytes = read_file(interface_key_path(port));
    if (!bytes) return std::nullopt;
    // The key must be built before the buffer is wiped. Callers get the same empty result for an
    // unreadable file and for one of the wrong length.
    auto key = InterfaceKey::from_bytes(*bytes, port);
    wipe(*bytes);
    return key;
}

}  // namespace wendlar::gui
