// The update server's reply as the update check reads it: the bytes made
// UTF-8, the body after the first blank line, and the version, address,
// digest and notes looked up in it. The answer for the page is JSON that
// parses, holds the fields of the body as they were found, and never calls
// a version newer than itself; a body without a version says so.
#include <nlohmann/json.hpp>

#include <string>

#include "base/text.hpp"
#include "fuzz.hpp"
#include "gui/routes.hpp"
#include "gui/update_check.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;
using namespace wendlar::gui;

namespace {

void check_answer(const std::string& body, std::string_view current) {
    const auto answer = update_check_json(body, current);
    const auto version = json_string_field(body, "version");
    if (!answer) {
        FUZZ_CHECK(answer.error().message == kUpdateNoVersion && (!version || version->empty()));
        return;
    }
    FUZZ_CHECK(version && !version->empty());
    const auto json = nlohmann::json::parse(*answer, nullptr, false);
    FUZZ_CHECK(!json.is_discarded() && json.is_object());
    FUZZ_CHECK(json.value("current", "") == current && json.value("latest", "") == *version);
    for (const char* key : {"url", "sha256", "notes"})
        FUZZ_CHECK(json.value(key, "") == json_string_field(body, key).value_or(""));
    FUZZ_CHECK(json["newer"].is_boolean());
    const auto latest = parse_version(*version), ours = parse_version(current);
    FUZZ_CHECK(!latest.empty() && !ours.empty());
    FUZZ_CHECK(!(compare_versions(latest, ours) && compare_versions(ours, latest)));
    if (current == *version) FUZZ_CHECK(json["newer"] == false);
}

}  // namespace

FUZZ_TARGET(data, size) {
    const std::string text = lossy_utf8(as_text(input_view(data, size)));
    const auto header_end = find_header_end(text);
    if (!header_end) return 0;
    FUZZ_CHECK(text.compare(*header_end, 4, "\r\n\r\n") == 0);
    const std::string body = text.substr(*header_end + 4);
    check_answer(body, GUI_VERSION);
    if (const auto version = json_string_field(body, "version")) check_answer(body, *version);
    return 0;
}
