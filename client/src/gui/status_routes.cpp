// Who the user is, which relay and version are in use, how the relay
// connection stands, the first-launch state, the poll pacing, pasted relay
// settings and the window geometry.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include "base/env.hpp"
#include "base/files.hpp"
#include "gui/routes.hpp"
#include "relay_client/relay_connect.hpp"
#include "settings/settings.hpp"
#include "store/identity_store.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar::gui {

std::atomic<std::uint64_t> LAST_UI_SEEN{0};

namespace {

constexpr std::uint64_t kPollDelayMinMs = 4000;
constexpr std::uint64_t kPollDelaySpanMs = 8001;  // up to 12000 inclusive
constexpr std::uint64_t kUiOpenSecs = 7;
constexpr std::int64_t kWindowSizeMin = 320;
constexpr std::int64_t kWindowSizeMax = 10000;
constexpr std::int64_t kWindowPosMin = -5000;
constexpr std::int64_t kWindowPosMax = 20000;

// Whole Unix seconds; absent while the clock reads before the epoch.
std::optional<std::uint64_t> unix_now() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (secs < 0) return std::nullopt;
    return static_cast<std::uint64_t>(secs);
}

// An optional single sign, then one or more ASCII digits, within range.
std::optional<std::int64_t> parse_window_number(std::string_view piece) {
    std::string_view digits = piece;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Parsed with its sign so that the smallest value fits.
    const std::string text = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

HttpResponse api_whoami(const HttpRequest&) {
    const Identity me = load_identity();
    return plain_json(fmt::format("{{\"profile\":{},\"identity\":{}}}", json_quote(profile_name()),
                                  json_quote(short_fingerprint(me.public_key()))));
}

HttpResponse api_firstrun(const HttpRequest&) {
    struct stat st {};
    const bool pending = ::stat(profile_file_path("firstrun").c_str(), &st) != 0;
    return json_response(pending ? "{\"pending\":true}" : "{\"pending\":false}");
}

HttpResponse api_firstrun_ack(const HttpRequest&) {
    (void)write_atomic(profile_file_path("firstrun"), as_bytes(std::string_view("1")));
    return plain_json("{\"ok\":true}");
}

HttpResponse api_poll_delay(const HttpRequest&) {
    const auto bytes = random_array<8>();
    ByteReader reader(bytes);
    const std::uint64_t r = reader.u64().value_or(0);  // 8 bytes: always there
    return json_response(fmt::format("{{\"ms\":{}}}", r % kPollDelaySpanMs + kPollDelayMinMs));
}

HttpResponse api_config(const HttpRequest&) {
    LAST_UI_SEEN.store(unix_now().value_or(0), std::memory_order_relaxed);
    // A configuration file that is there but unusable is named, so that a
    // relay or key it held is not silently missing.
    std::string warning;
    for (const auto& problem : config_file_problems()) warning += (warning.empty() ? "" : "; ") + problem;
    // Where the relay comes from, since the environment and a configuration
    // file beside the program win over the settings saved from the page.
    return plain_json(fmt::format("{{\"relay\":{},\"version\":{},\"relay_source\":{},\"max_text\":{}{}}}",
                                  json_quote(relay_address_setting()), json_quote(GUI_VERSION),
                                  json_quote(relay_address_source()), kOfflineTextMaxBytes,
                                  warning.empty() ? std::string() : ",\"warning\":" + json_quote(warning)));
}

HttpResponse api_ui_status(const HttpRequest&) {
    bool open = true;
    if (const auto now = unix_now()) {
        const std::uint64_t seen = LAST_UI_SEEN.load(std::memory_order_relaxed);
        open = (seen > *now ? 0 : *now - seen) < kUiOpenSecs;
    }
    return json_response(open ? "{\"open\":true}" : "{\"open\":false}");
}

HttpResponse api_tor_status(const HttpRequest&) {
    std::string_view state = "idle";
    std::string_view msg;
    switch (relay_status()) {
        case RelayStatus::Connecting:
            state = "connecting";
            msg = "Connecting privately over Tor…";
            break;
        case RelayStatus::Ready:
            state = "ready";
            msg = "Connected privately over Tor.";
            break;
        case RelayStatus::Error:
            state = "error";
            msg = "Still connecting over Tor — retrying…";
            break;
        default:
            break;
    }
    return json_response(fmt::format("{{\"state\":{},\"msg\":{}}}", json_quote(state), json_quote(msg)));
}

HttpResponse api_config_relay(const HttpRequest& req) {
    auto saved = save_pasted_relay_config(req.body);
    if (!saved) return api_error(saved.error().message);
    // What is in force afterwards: not the saved relay while another source
    // comes before the saved file.
    return json_response(fmt::format("{{\"relay\":{},\"in_force\":{},\"source\":{}}}", json_quote(*saved),
                                     json_quote(relay_address_setting()), json_quote(relay_address_source())));
}

HttpResponse api_window(const HttpRequest& req) {
    std::vector<std::int64_t> numbers;
    for (const auto piece : split_whitespace(req.body))
        if (auto n = parse_window_number(piece)) numbers.push_back(*n);
    if (numbers.size() == 4) {
        const auto w = numbers[0], h = numbers[1];
        if (w >= kWindowSizeMin && w <= kWindowSizeMax && h >= kWindowSizeMin && h <= kWindowSizeMax) {
            const auto x = std::clamp(numbers[2], kWindowPosMin, kWindowPosMax);
            const auto y = std::clamp(numbers[3], kWindowPosMin, kWindowPosMax);
            (void)write_atomic(profile_file_path("window"), as_bytes(fmt::format("{} {} {} {}", w, h, x, y)));
        }
    }
    return json_response("{\"ok\":true}");
}

}  // namespace wendlar::gui
