// The browser page, its script modules and its icon, compiled into the
// program from gui/page_assets. The page is stamped with a fresh script nonce
// on every request; its one inline script imports the modules, which the
// browser fetches under that nonce.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "gui/http.hpp"

namespace wendlar::gui {

// The whole page, UTF-8; it holds kPageNoncePlaceholder once, as the nonce
// of its only script element.
extern const std::string_view EMBEDDED_PAGE;
// The interface's icon, an SVG image.
extern const std::string_view FAVICON_SVG;

// One script module of the page, served at kScriptPathPrefix and its name.
struct EmbeddedScript {
    std::string_view name;  // its file name in gui/page_assets, "shell.js"
    std::string_view text;  // UTF-8
};
// Every module the page imports, by name.
extern const std::span<const EmbeddedScript> EMBEDDED_SCRIPTS;
inline constexpr std::string_view kScriptPathPrefix = "/page/";

inline constexpr std::string_view kPageNoncePlaceholder = "__CSP_NONCE__";
inline constexpr std::size_t kScriptNonceBytes = 16;

// 32 lower-case hex digits from the OS random source; a failing source
// throws Fatal("OS CSPRNG: ...").
std::string make_script_nonce();

// The Content-Security-Policy that lets only the nonce-bearing script run.
std::string page_security_policy(std::string_view nonce);

// EMBEDDED_PAGE with every placeholder replaced by `nonce`.
std::string stamp_page(std::string_view nonce);

// GET "/": the page under a fresh nonce and its policy, never cached.
HttpResponse serve_page(const HttpRequest& req);
// GET "/favicon.svg": the icon, cacheable.
HttpResponse serve_favicon(const HttpRequest& req);
// GET "/page/{name}": that module as JavaScript, never cached (a page and its
// modules always come from one build); 404 for a name that is none.
HttpResponse serve_script(const HttpRequest& req);

}  // namespace wendlar::gui
