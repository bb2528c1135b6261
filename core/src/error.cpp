/*
 * Builds errors from text or system error codes and nests them, keeping the newest message in
 * front and its causes behind it, nearest first.
 */
#include "wendlar/core/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace wendlar {

Error Error::os(int code) {
    char buf[256];
    // GNU strerror_r returns the text, possibly not in buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return Error(fmt::format("{} (os error {})", text, code));
}

Error Error::last_os() { return os(errno); }

// Wrapping "c" in "b" and then in "a" leaves the causes b, c, which chain() prints as "a: b: c".
Error Error::wrap(std::string outer) const& {
    Error e(std::move(outer));
    e.causes.reserve(causes.size() + 1);
    e.causes.push_back(message);
    e.causes.insert(e.causes.end(), causes.begin(), causes.end());
    return e;
}

Error Error::wrap(std::string outer) && {
    Error e(std::move(outer));
    e.causes.reserve(causes.size() + 1);
    e.causes.push_back(std::move(message));
    for (auto& c : causes) e.causes.push_back(std::move(c));
    return e;
}

std::string Error::chain() const {
    std::string out = message;
    for (const auto& c : causes) {
        out += ": ";
        out += c;
    }
    return out;
}

}  // namespace wendlar
