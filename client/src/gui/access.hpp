// Who may use a running browser interface. Every account of the machine
// reaches its loopback address, and every local program can send any header
// it likes; only this user can read the data directory. So each start of
// the interface draws a key of 32 random bytes and keeps it in a 0600 file
// there. The user's browser gets it through a small 0600 page beside it,
// whose form hands it to the interface, which answers with a cookie that
// every other request must carry; a later start of the same profile asks
// whatever answers on the address to prove that it holds the key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gui/http.hpp"
#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar::gui {

// POST, body "key=" and the key in hex: the browser's sign-in.
inline constexpr std::string_view kSignInPath = "/api/session";
// GET with "?nonce=" and 32 bytes in hex: the proof that a later start asks for.
inline constexpr std::string_view kProofPath = "/api/instance";
inline constexpr std::size_t kProofNonceBytes = 32;

// The key of the interface serving on one port.
class InterfaceKey {
public:
    // Fresh random bytes.
    static InterfaceKey generate(std::uint16_t port);
    // A key file's content: exactly 32 bytes.
    static std::optional<InterfaceKey> from_bytes(ByteView bytes, std::uint16_t port);

    std::uint16_t port() const noexcept { return port_; }
    ByteView bytes() const noexcept { return key_.view(); }

    // The cookie the sign-in sets: its name (one per port, so that the
    // interfaces of two profiles live side by side in one browser) and
    // its value, derived from the key.
    std::string cookie_name() const;
    std::string cookie_value() const;
    // Whether the request carries that cookie.
    bool admits(const HttpRequest& req) const;
    // Whether `hex` spells the key.
    bool is_spelled_by(std::string_view hex) const;
    // The proof for `nonce`, in hex: an HMAC under the key of the port and the nonce.
    std::string proof(ByteView nonce) const;

private:
    InterfaceKey(Key32 key, std::uint16_t port) : key_(std::move(key)), port_(port) {}
    Key32 key_;
    std::uint16_t port_;
};

// The reply of POST kSignInPath: for the key, the cookie and a page that
// goes on to "/"; else 401.
HttpResponse sign_in_reply(const InterfaceKey& key, std::string_view body);
// The reply of GET kProofPath: {"proof":...}, or 400 without a nonce.
HttpResponse proof_reply(const InterfaceKey& key, const HttpRequest& req);
// The router's gate for the interface of `key`: the sign-in and the proof
// open, every other request admitted with the cookie.
RouteGate interface_gate(std::shared_ptr<const InterfaceKey> key);

// The current profile's files for the interface on `port`, in the data
// directory: the key, and the page that signs the browser in.
std::string interface_key_path(std::uint16_t port);
std::string sign_in_page_path(std::uint16_t port);

// Writes both files (0600) for the interface at `url`.
Result<void> write_interface_files(const InterfaceKey& key, std::string_view url);
// The key file of the interface on `port`, when there is a sound one.
std::optional<InterfaceKey> read_interface_key(std::uint16_t port);

}  // namespace wendlar::gui
