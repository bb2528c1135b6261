// Error values for operations that can fail with a message, and the
// exception type for internal failures that must stop the operation.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendlar {

// A failure with a human-readable message and, optionally, the messages of the
// failures that caused it (outermost first after `message`).
struct Error {
    std::string message;
    std::vector<std::string> causes;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}

    // "{system text} (os error {code})", the form every OS error prints in.
    static Error os(int code);
    // The current errno as an OS error.
    static Error last_os();

    // A new error whose message is `outer` and whose causes are this error's
    // message followed by its own causes.
    [[nodiscard]] Error wrap(std::string outer) const&;
    [[nodiscard]] Error wrap(std::string outer) &&;

    // The message followed by ": cause" for every cause.
    [[nodiscard]] std::string chain() const;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// An internal failure: a broken invariant or a failing random source. It is
// not an outcome a caller handles; it ends the command (status 101 on the
// main thread) and is never turned into a weaker behaviour.
class Fatal : public std::runtime_error {
public:
    explicit Fatal(const std::string& what) : std::runtime_error(what) {}
};

// A file that the command cannot do without and cannot use (unreadable,
// damaged, sealed under another key, or its lock cannot be taken): no
// caller handles it either, but it is an ordinary error, not an internal
// failure. The program ends with it as an error naming the file (status 1).
class FileFailure : public Fatal {
public:
    using Fatal::Fatal;
};

}  // namespace wendlar
