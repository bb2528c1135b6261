// The cookie that each browser interface of a test gave at its sign-in, by
// port, so that the tests' requests carry it as the user's browser does.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace wendlar::test {

namespace detail {
struct InterfaceCookies {
    std::mutex mutex;
    std::map<std::uint16_t, std::string> by_port;  // "name=value"
};
inline InterfaceCookies& interface_cookies() {
    static InterfaceCookies cookies;
    return cookies;
}
}  // namespace detail

inline void remember_cookie(std::uint16_t port, std::string cookie) {
    auto& c = detail::interface_cookies();
    std::lock_guard held(c.mutex);
    c.by_port[port] = std::move(cookie);
}

inline void forget_cookie(std::uint16_t port) {
    auto& c = detail::interface_cookies();
    std::lock_guard held(c.mutex);
    c.by_port.erase(port);
}

// "name=value" for the interface on `port`, when it gave one.
inline std::optional<std::string> cookie_for(std::uint16_t port) {
    auto& c = detail::interface_cookies();
    std::lock_guard held(c.mutex);
    const auto it = c.by_port.find(port);
    if (it == c.by_port.end()) return std::nullopt;
    return it->second;
}

}  // namespace wendlar::test
