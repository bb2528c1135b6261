// The invite routes of the browser interface: making an invite, drawing its
// QR code, sending a friend request with a pasted invite, and accepting the
// requests that reached this user's open invites. The invite work itself is
// done in invite_client/; these handlers parse, call and answer.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "base/env.hpp"
#include "gui/routes.hpp"
#include "invite_client/friend_request.hpp"
#include "invite_client/invite_text.hpp"

namespace wendlar::gui {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kBadQrData = "bad qr data";
constexpr std::string_view kCouldNotEncodeQr = "could not encode QR";
constexpr std::string_view kNeedRequestLines = "need relay, invite and name";
constexpr std::string_view kNeedRelay = "need a relay address";

constexpr std::size_t kQrMaxData = 8192;
constexpr int kQrQuietModules = 4;
constexpr int kQrMinPixels = 260;
// A module narrower than this, shown at its natural size on a screen of one
// device pixel per CSS pixel, does not scan.
constexpr int kQrMinModulePixels = 3;
constexpr std::string_view kQrDark = "#1A2E25";
constexpr std::string_view kQrLight = "#FFFFFF";

// The value of the first "d=" piece of a raw query, or absent when there is
// none or it is not 1 to 8,192 hex digits. Later pieces are not looked at.
std::optional<std::string_view> qr_data_of(std::string_view query) {
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view piece = query.substr(start, end - start);
        if (piece.starts_with("d=")) {
            const std::string_view value = piece.substr(2);
            if (value.empty() || value.size() > kQrMaxData) return std::nullopt;
            for (char c : value)
                if (hex_digit_value(c) < 0) return std::nullopt;
            return value;
        }
        start = end + 1;
    }
    return std::nullopt;
}

struct QrFree {
    void operator()(QRcode* code) const noexcept { QRcode_free(code); }
};

// The SVG of `text` as a QR code at error-correction level L, the smallest
// version that holds it; absent when none does. The image is drawn in module
// units and sized so that one module is a whole number of pixels, at least
// kQrMinModulePixels, and the square is at least kQrMinPixels wide.
std::optional<std::string> qr_svg(const std::string& text) {
    std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1));
    if (!code) return std::nullopt;
    const int w = code->width;
    const int side = w + 2 * kQrQuietModules;
    const int module_px = std::max(kQrMinModulePixels, (kQrMinPixels + side - 1) / side);
    const int px = side * module_px;

    std::string svg = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {1} {1}\" "
        "shape-rendering=\"crispEdges\">"
        "<rect width=\"{1}\" height=\"{1}\" fill=\"{2}\"/><path fill=\"{3}\" d=\"",
        px, side, kQrLight, kQrDark);
    // One rectangle per run of dark modules in a row.
    const unsigned char* cells = code->data;
    for (int y = 0; y < w; ++y) {
        for (int x = 0; x < w;) {
            if ((cells[y * w + x] & 1) == 0) {
                ++x;
                continue;
            }
            int run = 1;
            while (x + run < w && (cells[y * w + x + run] & 1) != 0) ++run;
            svg += fmt::format("M{} {}h{}v1h-{}z", x + kQrQuietModules, y + kQrQuietModules, run, run);
            x += run;
        }
    }
    svg += "\"/></svg>\n";
    return svg;
}

// A coroutine of its own, not a capturing lambda: g++ 12 destroys the
// captures of a coroutine lambda handed to co_spawn twice.
Task<Result<PreparedInviteRequest>> prepare_on_blocking_pool(std::string relay, std::string invite, std::string name) {
    co_return prepare_invite_request(relay, invite, name);
}

}  // namespace

HttpResponse api_invite_create(const HttpRequest&) {
    auto text = create_invite();
    if (!text) return api_error(text.error().chain());
    // The page warns before the invite is shared when it hands out the key.
    HttpResponse r = plain_json(fmt::format("{{\"invite\":{},\"carries_relay_key\":{}}}", json_quote(*text),
                                            invite_carries_relay_key(*text) ? "true" : "false"));
    wipe(*text);
    return r;
}

HttpResponse api_invite_qr(const HttpRequest& req) {
    const auto data = qr_data_of(req.query);
    if (!data) return plain_text(400, std::string(kBadQrData));
    auto svg = qr_svg(std::string(*data));
    if (!svg) return plain_text(400, std::string(kCouldNotEncodeQr));
    HttpResponse r;
    r.headers = {{"Content-Type", "image/svg+xml"}, {"Cache-Control", "no-store"}};
    r.body = std::move(*svg);
    return r;
}

Task<HttpResponse> api_invite_request(HttpRequest req) {
    // Relay address, invite text and contact name, one per line; the name
    // keeps any further line breaks until it is trimmed.
    const std::string_view body = req.body;
    const std::size_t first = body.find('\n');
    const std::size_t second = first == std::string_view::npos ? first : body.find('\n', first + 1);
    if (second == std::string_view::npos) co_return api_error(kNeedRequestLines);
    std::string relay(trim(body.substr(0, first), true));
    std::string invite(trim(body.substr(first + 1, second - first - 1), true));
    std::string name(trim(body.substr(second + 1), true));

    Task<Result<PreparedInviteRequest>> prepare = prepare_on_blocking_pool(std::move(relay), std::move(invite),
                                                                           std::move(name));
    auto prepared = co_await on_blocking_pool(std::move(prepare));
    if (!prepared) co_return api_error(prepared.error().message);

    // Settings of the invite that were left out are named for the page.
    std::string note;
    for (const auto& n : prepared->notes) note += (note.empty() ? "" : "\n") + n;
    std::string reply = fmt::format("{{\"peer\":{},\"sas\":{}{}}}", json_quote(prepared->inviter_fingerprint),
                                    json_quote(prepared->safety_emoji),
                                    note.empty() ? "" : ",\"note\":" + json_quote(note));
    // The deposit goes on in the background; its outcome goes to the debug
    // log. A task of the interface's whole life, as the launcher's are: it
    // holds nothing but its own arguments, and its tries are bounded.
    asio::co_spawn(runtime_executor(), deposit_friend_request(std::move(*prepared)), asio::detached);
    co_return plain_json(std::move(reply));
}

Task<HttpResponse> api_invite_accept(HttpRequest req) {
    std::string relay(trim(req.body, true));
    if (relay.empty()) co_return api_error(kNeedRelay);
    auto accepted = co_await accept_friend_requests(std::move(relay));
    if (!accepted) co_return api_error(accepted.error().message);
    std::string out = "{\"accepted\":[";
    bool first = true;
    for (const auto& a : *accepted) {
        if (!first) out += ',';
        first = false;
        out += fmt::format("{{\"name\":{},\"sas\":{}}}", json_quote(a.name), json_quote(a.safety_emoji));
    }
    out += "]}";
    co_return plain_json(std::move(out));
}

}  // namespace wendlar::gui
