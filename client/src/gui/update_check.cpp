#include "gui/update_check.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "base/env.hpp"
#include "base/posix_file.hpp"
#include "base/text.hpp"
#include "gui/routes.hpp"

namespace wendlar::gui {

namespace {

constexpr std::string_view kScheme = "http://";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

using Clock = std::chrono::steady_clock;

// What is left of the fetch's time for one step: at most `step`, never past
// `end`; zero once `end` has passed.
std::chrono::milliseconds time_for(Clock::time_point end, std::chrono::milliseconds step) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::chrono::milliseconds::zero();
    return std::min(left, step);
}

// Waits for `events` on the descriptor for at most `timeout`.
bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
    if (timeout <= std::chrono::milliseconds::zero()) return false;
    pollfd p{fd, events, 0};
    return retry_eintr([&] { return ::poll(&p, 1, static_cast<int>(timeout.count())); }) > 0;
}

// The first address of host and port, resolved within `timeout` (the
// resolver runs on a thread of the C library's own; one that takes too long
// is cancelled or left to finish unseen).
std::optional<addrinfo*> resolve_within(const std::string& host, const std::string& port,
                                        std::chrono::milliseconds timeout) {
    if (timeout <= std::chrono::milliseconds::zero()) return std::nullopt;
    struct Lookup {
        std::string host, port;
        addrinfo hints{};
        gaicb request{};
    };
    // Kept until the lookup has surely ended: a cancelled one may still run.
    auto* lookup = new Lookup{host, port};
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_service = lookup->port.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* list[] = {&lookup->request};
    if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
        delete lookup;
        return std::nullopt;
    }
    const timespec ts{static_cast<time_t>(timeout.count() / 1000),
                      static_cast<long>(timeout.count() % 1000) * 1'000'000};
    const gaicb* const wait_list[] = {&lookup->request};
    (void)::gai_suspend(wait_list, 1, &ts);
    if (::gai_error(&lookup->request) == EAI_INPROGRESS) {
        const int cancelled = ::gai_cancel(&lookup->request);
        // Still running on the library's thread, which writes into the
        // lookup when it ends: it is left to it (a few bytes, once).
        if (cancelled == EAI_NOTCANCELED) return std::nullopt;
        if (cancelled == EAI_CANCELED) {
            delete lookup;
            return std::nullopt;
        }
        // Otherwise it ended meanwhile.
    }
    addrinfo* found = ::gai_error(&lookup->request) == 0 ? lookup->request.ar_result : nullptr;
    delete lookup;
    if (found == nullptr) return std::nullopt;
    return found;
}

// A non-blocking connect awaited for at most `timeout`; the socket is
// blocking again afterwards.
bool connect_within(int fd, const addrinfo& ai, std::chrono::milliseconds timeout) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return false;
        if (!wait_for(fd, POLLOUT, timeout)) return false;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
    }
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

bool write_all(int fd, std::string_view data, Clock::time_point end, std::chrono::milliseconds step) {
    while (!data.empty()) {
        if (!wait_for(fd, POLLOUT, time_for(end, step))) return false;
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer closes, keeping at most kUpdateReadLimit bytes; a
// read error, a read that waits longer than `step` or a response still
// coming at `end` fails.
std::optional<std::string> read_response(int fd, Clock::time_point end, std::chrono::milliseconds step) {
    std::string out;
    char buffer[8192];
    while (out.size() < kUpdateReadLimit) {
        if (!wait_for(fd, POLLIN, time_for(end, step))) return std::nullopt;
        const std::size_t want = std::min(sizeof buffer, kUpdateReadLimit - out.size());
        const ssize_t n = ::recv(fd, buffer, want, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

std::optional<UpdateAddress> parse_update_address(std::string_view address) {
    if (!address.starts_with(kScheme)) return std::nullopt;
    const std::string_view rest = address.substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    UpdateAddress out;
    out.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
        out.host = std::string(authority);
        return out;
    }
    const auto port = parse_decimal(authority.substr(colon + 1), UINT16_MAX);
    if (!port) return std::nullopt;
    out.host = std::string(authority.substr(0, colon));
    out.port = static_cast<std::uint16_t>(*port);
    return out;
}

std::optional<std::string> fetch_update_info(std::string_view address, std::chrono::milliseconds timeout,
                                             std::chrono::milliseconds deadline) {
    const Clock::time_point end = Clock::now() + deadline;
    const auto target = parse_update_address(address);
    if (!target) return std::nullopt;

    // The resolver takes an IPv6 literal without its brackets.
    const std::string host(strip_brackets(target->host));
    const auto found = resolve_within(host, std::to_string(target->port), time_for(end, deadline));
    if (!found) return std::nullopt;
    const addrinfo first = **found;
    // Only the first address is tried.
    Fd fd(::socket(first.ai_family, first.ai_socktype | SOCK_CLOEXEC, first.ai_protocol));
    const bool connected = fd.get() >= 0 && connect_within(fd.get(), first, time_for(end, timeout));
    ::freeaddrinfo(*found);
    if (!connected) return std::nullopt;

    const std::string request = fmt::format(
        "GET {} HTTP/1.0\r\nHost: {}\r\nConnection: close\r\nUser-Agent: wendlar\r\n\r\n", target->path, target->host);
    if (!write_all(fd.get(), request, end, timeout)) return std::nullopt;
    const auto response = read_response(fd.get(), end, timeout);
    if (!response) return std::nullopt;

    const std::string text = lossy_utf8(*response);
    const auto header_end = find_header_end(text);
    if (!header_end) return std::nullopt;
    return text.substr(*header_end + kHeaderEnd.size());
}

std::optional<std::size_t> find_header_end(std::string_view response) {
    const std::size_t at = response.find(kHeaderEnd);
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

std::optional<std::string> json_string_field(std::string_view text, std::string_view key) {
    const std::string quoted = fmt::format("\"{}\"", key);
    const std::size_t at = text.find(quoted);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t colon = text.find(':', at + quoted.size());
    if (colon == std::string_view::npos) return std::nullopt;
    const std::size_t open = text.find('"', colon + 1);
    if (open == std::string_view::npos) return std::nullopt;
    // The value ends at the first quote that no backslash escapes.
    std::size_t close = open + 1;
    while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
    if (close >= text.size()) return std::nullopt;
    const std::string_view literal = text.substr(open, close - open + 1);
    // Its escapes decoded by a JSON parser; a value that is no valid JSON
    // string is passed on as it stands.
    const auto decoded = nlohmann::json::parse(literal, nullptr, false);
    if (decoded.is_string()) return decoded.get<std::string>();
    return std::string(literal.substr(1, literal.size() - 2));
}

std::uint64_t next_version_number(std::string_view piece) { return parse_decimal(piece).value_or(0); }

std::vector<std::uint64_t> parse_version(std::string_view text) {
    std::string_view rest = trim(text, true);
    while (rest.starts_with('v')) rest.remove_prefix(1);
    std::vector<std::uint64_t> out;
    for (;;) {
        const std::size_t dot = rest.find('.');
        out.push_back(next_version_number(rest.substr(0, dot)));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return out;
}

bool compare_versions(const std::vector<std::uint64_t>& latest, const std::vector<std::uint64_t>& current) {
    const std::size_t n = std::max(latest.size(), current.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t a = i < latest.size() ? latest[i] : 0;
        const std::uint64_t b = i < current.size() ? current[i] : 0;
        if (a != b) return a > b;
    }
    return false;
}

Result<std::string> update_check_json(const std::optional<std::string>& body, std::string_view current) {
    if (!body) return fail(std::string(kUpdateUnreachable));
    const auto latest = json_string_field(*body, "version");
    if (!latest || latest->empty()) return fail(std::string(kUpdateNoVersion));
    const bool newer = compare_versions(parse_version(*latest), parse_version(current));
    const std::string url = json_string_field(*body, "url").value_or("");
    const std::string sha256 = json_string_field(*body, "sha256").value_or("");
    const std::string notes = json_string_field(*body, "notes").value_or("");
    return fmt::format(R"({{"current":{},"latest":{},"newer":{},"url":{},"sha256":{},"notes":{}}})",
                       json_quote(current), json_quote(*latest), newer ? "true" : "false", json_quote(url),
                       json_quote(sha256), json_quote(notes));
}

std::string update_address() {
    auto configured = env_text("WENDLAR_UPDATE_URL");
    if (configured && !configured->empty()) return std::move(*configured);
    return std::string(kUpdateDefaultUrl);
}

namespace {

// A coroutine of its own, not a capturing lambda: g++ 12 destroys the
// captures of a coroutine lambda handed to co_spawn twice.
Task<std::optional<std::string>> fetch_on_blocking_pool(std::string address) { co_return fetch_update_info(address); }

}  // namespace

Task<HttpResponse> api_update_check(HttpRequest) {
    std::optional<std::string> body;
    try {
        std::string address = update_address();
        Task<std::optional<std::string>> fetch = fetch_on_blocking_pool(std::move(address));
        body = co_await on_blocking_pool(std::move(fetch));
    } catch (const std::exception&) {
        body.reset();  // the blocking task failed: the server counts as unreachable
    }
    auto json = update_check_json(body, GUI_VERSION);
    if (!json) co_return api_error(json.error().message);
    co_return json_response(std::move(*json));
}

}  // namespace wendlar::gui
