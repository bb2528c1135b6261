/*
 * Answers the requests for the page, its icon and its script modules from data built into the
 * program. For the page, one nonce is drawn per request and goes both into the policy header and
 * into the script tag; the browser runs the script only if the two agree, so they must come from
 * the same make_script_nonce call.
 */
#include "gui/page.hpp"

#include <fmt/format.h>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar::gui {

std::string make_script_nonce() {
    const auto bytes = random_array<kScriptNonceBytes>();
    return to_hex(bytes);
}

std::string page_security_policy(std::string_view nonce) {
    return fmt::format(
        "default-src 'none'; script-src 'nonce-{}'; style-src 'unsafe-inline'; connect-src 'self'; "
        "img-src 'self' blob:; media-src 'self' blob:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
        nonce);
}

std::string stamp_page(std::string_view nonce) {
    const std::string_view page = EMBEDDED_PAGE;
    std::string out;
    // Enough for one placeholder: 32 digits replace 13 characters, so the result is 19 longer than
    // the page.
    out.reserve(page.size() + nonce.size());
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = page.find(kPageNoncePlaceholder, from);
        if (at == std::string_view::npos) break;
        out.append(page.substr(from, at - from));
        out.append(nonce);
        // The search goes on behind the placeholder in the source, so inserted text is never
        // searched.
        from = at + kPageNoncePlaceholder.size();
    }
    out.append(page.substr(from));
    return out;
}

HttpResponse serve_page(const HttpRequest&) {
    const std::string nonce = make_script_nonce();
    HttpResponse r;
    r.headers = {{"Content-Type", "text/html; charset=utf-8"},
                 {"Cache-Control", "no-store"},
                 {"Content-Security-Policy", page_security_policy(nonce)}};
    r.body = stamp_page(nonce);
    return r;
}

HttpResponse serve_favicon(const HttpRequest&) {
    HttpResponse r;
    r.headers = {{"Content-Type", "image/svg+xml"}};
    r.body = std::string(FAVICON_SVG);
    return r;
}

HttpResponse serve_script(const HttpRequest& req) {
    HttpResponse r;
    const auto name = req.params.find("name");
    for (const auto& script : EMBEDDED_SCRIPTS) {
        // The missing parameter is tested first, since end() must not be dereferenced. Names are
        // compared whole, never used as a path.
        if (name == req.params.end() || script.name != name->second) continue;
        r.headers = {{"Content-Type", "text/javascript; charset=utf-8"}, {"Cache-Control", "no-store"}};
        r.body = std::string(script.text);
        return r;
    }
    // As for any path the interface does not serve.
    r.status = 404;
    return r;
}

}  // namespace wendlar::gui
