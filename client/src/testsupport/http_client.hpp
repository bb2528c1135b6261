// A blocking HTTP/1.1 client for the tests of the browser interface: one
// request per connection ("Connection: close"), the reply read to the end.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "testsupport/interface_cookies.hpp"
#include "testsupport/loopback.hpp"

namespace wendlar::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    int status = 0;  // 0: no reply (connection closed or failed)
    HeaderList headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (iequals(k, name)) return v;
        return std::nullopt;
    }
};

inline bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

inline std::string recv_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Splits raw reply bytes into status, headers and the bytes after the head.
inline HttpReply parse_reply(const std::string& raw) {
    HttpReply r;
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos || !raw.starts_with("HTTP/1.1 ")) return r;
    r.status = std::stoi(raw.substr(9, 3));
    std::size_t pos = raw.find("\r\n") + 2;
    while (pos < end) {
        const auto eol = raw.find("\r\n", pos);
        const std::string line = raw.substr(pos, eol - pos);
        const auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
        pos = eol + 2;
    }
    r.body = raw.substr(end + 4);
    return r;
}

// One request. `headers` come after Host; Content-Length is added for a
// body or a POST. The interface's cookie goes with it unless `headers`
// hold a Cookie of their own (an empty one: no cookie at all).
inline HttpReply http_call(std::uint16_t port, std::string_view method, std::string_view target,
                           std::string_view body = {}, const HeaderList& headers = {}) {
    const int fd = connect_loopback(port);
    if (fd < 0) return {};
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    bool own_cookie = false;
    for (const auto& [k, v] : headers) {
        if (!iequals(k, "Cookie")) {
            req += k + ": " + v + "\r\n";
            continue;
        }
        own_cookie = true;
        if (!v.empty()) req += k + ": " + v + "\r\n";
    }
    if (auto cookie = cookie_for(port); cookie && !own_cookie) req += "Cookie: " + *cookie + "\r\n";
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "Connection: close\r\n\r\n";
    req += body;
    HttpReply r;
    if (send_all(fd, req)) r = parse_reply(recv_all(fd));
    ::close(fd);
    return r;
}

// The header line of the interface's cookie for a request written by hand;
// empty when the interface on `port` gave none.
inline std::string cookie_line(std::uint16_t port) {
    auto cookie = cookie_for(port);
    return cookie ? "Cookie: " + *cookie + "\r\n" : std::string();
}

// Headers that send no cookie: a request of someone who has not signed in.
inline HeaderList no_cookie(HeaderList headers = {}) {
    headers.emplace_back("Cookie", "");
    return headers;
}

// The interface's own origin on `port`.
inline HeaderList own_origin(std::uint16_t port) { return {{"Origin", "http://127.0.0.1:" + std::to_string(port)}}; }

// A POST from the page's own origin.
inline HttpReply page_post(std::uint16_t port, std::string_view target, std::string_view body) {
    return http_call(port, "POST", target, body, own_origin(port));
}

}  // namespace wendlar::test
