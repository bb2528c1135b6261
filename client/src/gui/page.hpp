// The browser page and its icon: the page is compiled into the program from
// gui/page_assets and stamped with a fresh script nonce on every request.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "gui/http.hpp"

namespace wendlar::gui {

// The whole page, UTF-8; it holds PAGE_NONCE_PLACEHOLDER once, as the nonce
// of its only script element.
extern const std::string_view EMBEDDED_PAGE;
// The interface's icon, an SVG image.
extern const std::string_view FAVICON_SVG;

inline constexpr std::string_view PAGE_NONCE_PLACEHOLDER = "__CSP_NONCE__";
inline constexpr std::size_t SCRIPT_NONCE_BYTES = 16;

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

}  // namespace wendlar::gui
