/*
 * Decides whether a typed text is a version-3 onion address and, if not, says why. Length, suffix,
 * base-32 letters, version and checksum are tested in that order, and the first failure picks the
 * message. The checksum is recomputed with OpenSSL's SHA3-256; a failure of the library itself
 * throws Fatal, so it is not reported as a mistyped address.
 */
#include "tor/onion_address.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "base/text.hpp"
#include "wendlar/core/bytes.hpp"

namespace wendlar {

namespace {

constexpr std::string_view kSuffix = ".onion";
constexpr std::size_t kEncodedSize = 56;  // 35 bytes in base 32
// The decoded address: public key, checksum, version.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kChecksumSize = 2;
constexpr std::size_t kDecodedSize = kKeySize + kChecksumSize + 1;
constexpr std::uint8_t kVersion = 3;
constexpr std::string_view kChecksumLabel = ".onion checksum";

// The value of one base-32 character (RFC 4648 alphabet), or -1.
int base32_value(char c) {
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

// SHA3-256(".onion checksum" ‖ key ‖ version), the first two bytes of which
// an address carries. (The crypto core has no SHA3; its provider has.)
bool checksum_matches(const std::array<std::uint8_t, kDecodedSize>& decoded) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) throw Fatal("no memory for a digest");
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    // The hash input is the label, the 32 key bytes, then the version byte at index 34; the
    // checksum bytes at 32 and 33 are skipped.
    const bool ok = EVP_DigestInit_ex(ctx, EVP_sha3_256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, kChecksumLabel.data(), kChecksumLabel.size()) == 1 &&
                    EVP_DigestUpdate(ctx, decoded.data(), kKeySize) == 1 &&
                    EVP_DigestUpdate(ctx, &decoded[kKeySize + kChecksumSize], 1) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest.data(), &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || length != digest.size()) throw Fatal("SHA3-256 is not available from the crypto provider");
    return digest[0] == decoded[kKeySize] && digest[1] == decoded[kKeySize + 1];
}

enum class OnionFault { None, Form, Version, Checksum };

OnionFault onion_fault(std::string_view text) {
    // Letting only 62 characters through keeps substr in range and the decoded bytes at 35, as 56
    // * 5 = 35 * 8 bits.
    if (text.size() != kEncodedSize + kSuffix.size()) return OnionFault::Form;
    const std::string_view suffix = text.substr(kEncodedSize);
    for (std::size_t i = 0; i < kSuffix.size(); ++i) {
        if (ascii_lower(suffix[i]) != kSuffix[i]) return OnionFault::Form;
    }

    std::array<std::uint8_t, kDecodedSize> decoded{};
    std::uint32_t bits = 0;
    int pending = 0;
    std::size_t out = 0;
    for (char c : text.substr(0, kEncodedSize)) {
        const int v = base32_value(c);
        if (v < 0) return OnionFault::Form;
        // Only the low `pending` bits still count; older ones are cut off by the cast below. For
        // "ay" the values are 0 and 24: bits is 24, pending falls from 10 to 2, and the byte is 24
        // >> 2 = 6.
        bits = (bits << 5) | static_cast<std::uint32_t>(v);
        pending += 5;
        if (pending >= 8) {
            pending -= 8;
            decoded[out++] = static_cast<std::uint8_t>(bits >> pending);
        }
    }
    // The checksum covers the version byte too, so testing the version first gives the more exact
    // message.
    if (decoded[kDecodedSize - 1] != kVersion) return OnionFault::Version;
    return checksum_matches(decoded) ? OnionFault::None : OnionFault::Checksum;
}

}  // namespace

Result<void> check_onion_address(std::string_view text) {
    const OnionFault fault = onion_fault(text);
    if (fault == OnionFault::None) return {};
    const std::string shown = escape_controls(decode_utf8_lossy(as_bytes(text)));
    // The wording for OnionFault::Form, kept unless a test below replaces it.
    std::string_view why = "is not an onion address (56 letters and digits 2-7, then \".onion\")";
    if (fault == OnionFault::Version)
        why =
            "is not a version-3 onion address (its last letters before \".onion\" do not name version 3; "
            "mistyped?)";
    if (fault == OnionFault::Checksum)
        why = "is not an onion address: its checksum does not match the rest (a letter mistyped or left out?)";
    return fail(Error(fmt::format("'{}' {}; refusing to send it to Tor", shown, why)));
}

}  // namespace wendlar
