// Signing in to a running `gui` process as the user's browser does: the key
// from the profile's key file in the data directory, traded for the
// interface's cookie, which the tests' requests then carry
// (testsupport/interface_cookies.hpp).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "../client/src/testsupport/interface_cookies.hpp"
#include "../client/src/testsupport/loopback.hpp"
#include "support/process.hpp"

namespace wendlar::test {

// The files a `gui` of `profile` on `port` keeps in `data_dir`: its key and
// the page that signs a browser in.
inline std::string interface_key_file(const std::string& data_dir, const std::string& profile, int port) {
    return data_dir + "/wendlar-" + profile + "-gui-key-" + std::to_string(port) + ".bin";
}
inline std::string sign_in_page_file(const std::string& data_dir, const std::string& profile, int port) {
    return data_dir + "/wendlar-" + profile + "-open-" + std::to_string(port) + ".html";
}

// Sends `request` to 127.0.0.1:port and reads the reply to its end, or only
// to the end of its head (a WebSocket that was let in sends nothing more).
enum class ReadTo : bool { End, Head };
inline std::string raw_exchange(int port, const std::string& request, ReadTo read_to = ReadTo::End) {
    const int fd = connect_loopback(static_cast<std::uint16_t>(port));
    if (fd < 0) return {};
    std::string out;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        while (read_to == ReadTo::End || out.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

// The cookie ("name=value") that the interface on `port` gives for the key
// in `key_file`, remembered for the port; empty when it gives none.
inline std::string sign_in(int port, const std::string& key_file) {
    std::FILE* f = std::fopen(key_file.c_str(), "rb");
    if (f == nullptr) return {};
    unsigned char key[33];
    const std::size_t n = std::fread(key, 1, sizeof key, f);
    std::fclose(f);
    if (n != 32) return {};
    std::string body = "key=";
    for (std::size_t i = 0; i < 32; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", key[i]);
        body += hex;
    }
    const std::string reply = raw_exchange(
        port, "POST /api/session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    const std::string field = "\r\nSet-Cookie: ";
    const auto at = reply.find(field);
    if (!reply.starts_with("HTTP/1.1 200 ") || at == std::string::npos) return {};
    const auto start = at + field.size();
    std::string cookie = reply.substr(start, reply.find_first_of(";\r", start) - start);
    remember_cookie(static_cast<std::uint16_t>(port), cookie);
    return cookie;
}

}  // namespace wendlar::test
