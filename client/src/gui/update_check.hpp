// The update check: one plain HTTP/1.0 GET of a small version file, read
// with a string-field lookup, and the comparison with the running version.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "gui/http.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar::gui {

// The version file used when WENDLAR_UPDATE_URL names none.
inline constexpr std::string_view kUpdateDefaultUrl = "http://updates.wendlar.invalid/version.json";
inline constexpr std::chrono::seconds kUpdateTimeout{8};
// The whole check, from resolving the name to the last byte read: a server
// that answers a byte at a time never holds it longer.
inline constexpr std::chrono::seconds kUpdateDeadline{30};
inline constexpr std::size_t kUpdateReadLimit = 65'536;

inline constexpr std::string_view kUpdateUnreachable = "could not reach the update server";
inline constexpr std::string_view kUpdateNoVersion = "no version info from the update server";

// Host, port and path of an "http://" address; absent for any other scheme
// or an invalid port.
struct UpdateAddress {
    std::string host;  // as written, brackets of an IPv6 literal included
    std::uint16_t port = 80;
    std::string path;  // "/" when the address has none
};
std::optional<UpdateAddress> parse_update_address(std::string_view address);

// Fetches `address` and returns the text after the first blank line, whatever
// the status; absent on every failure. Blocking; each connect, write and read
// waits at most `timeout`, and the whole fetch ends by `deadline` from its
// start.
std::optional<std::string> fetch_update_info(std::string_view address,
                                             std::chrono::milliseconds timeout = kUpdateTimeout,
                                             std::chrono::milliseconds deadline = kUpdateDeadline);

// Position of the first "\r\n\r\n", or absent.
std::optional<std::size_t> find_header_end(std::string_view response);

// The string value after the first `"key"` and the next ':', with its JSON
// escapes decoded (a value whose escapes are not valid JSON stands as it
// is written).
std::optional<std::string> json_string_field(std::string_view text, std::string_view key);

// "1.2.3" -> {1, 2, 3}; surrounding white space and leading 'v's are
// dropped, and a component that is not a plain decimal number counts as 0.
std::vector<std::uint64_t> parse_version(std::string_view text);
// One dot-separated component: its decimal value (optional leading '+'),
// else 0.
std::uint64_t next_version_number(std::string_view piece);

// Whether `latest` is newer than `current`; missing components count as 0.
bool compare_versions(const std::vector<std::uint64_t>& latest, const std::vector<std::uint64_t>& current);

// The reply's JSON for a fetched body (absent: the fetch failed), compared
// with `current`; the error text when there is nothing to report.
Result<std::string> update_check_json(const std::optional<std::string>& body, std::string_view current);

// The address to fetch: WENDLAR_UPDATE_URL when set, valid and non-empty.
std::string update_address();

// GET "/api/update-check": the fetch runs on the pool for blocking work.
Task<HttpResponse> api_update_check(HttpRequest req);

}  // namespace wendlar::gui
