/*
 * Seals and opens directory records, each a signed list of addresses for one identity, encrypted
 * under a key derived from a shared directory secret. Sealing checks the entries, writes and signs
 * the body, appends the signature and encrypts both under a nonce computed from the content.
 * Opening undoes these steps in reverse and returns an empty result at the first failure. The two
 * directions share labels and limits, so they must change together. Times are carried but not
 * compared with a clock, which leaves expiry to the caller.
 */
#include "wendlar/core/directory.hpp"

#include <cstring>

#include "wendlar/core/crypto.hpp"
#include "wendlar/core/utf8.hpp"

namespace wendlar {

namespace {

constexpr std::string_view kSignatureLabel = "wendlar/v1/dir-record";
constexpr std::string_view kNonceLabel = "wendlar/v1/dir-nonce";
constexpr std::string_view kAssociatedData = "wendlar/dir-record";

// Takes the raw byte, so that parsing can test it before the cast to the enum and sealing can
// catch an enum object holding an undeclared value.
bool valid_kind(std::uint8_t kind) noexcept {
    return kind == static_cast<std::uint8_t>(DirectoryEntryKind::Onion) ||
           kind == static_cast<std::uint8_t>(DirectoryEntryKind::Direct);
}

Bytes signed_message(ByteView body) { return concat({as_bytes(kSignatureLabel), body}); }

std::optional<DirectoryRecord> parse_body(ByteView body) {
    if (body.size() < kDirectoryBodyFixedSize) return std::nullopt;
    ByteReader r(body);
    DirectoryRecord rec;
    auto version = r.u8();
    auto pub = r.array<kPublicKeySize>();
    auto issued = r.u64();
    auto expires = r.u64();
    auto count = r.u8();
    if (!version || *version != kDirectoryRecordVersion || !pub || !issued || !expires || !count ||
        *count > kDirectoryMaxEntries)
        return std::nullopt;
    rec.identity_pub = *pub;
    rec.issued = *issued;
    rec.expires = *expires;
    rec.entries.reserve(*count);
    for (std::uint8_t i = 0; i < *count; ++i) {
        auto kind = r.u8();
        auto length = r.u16();
        if (!kind || !length || *length > kDirectoryMaxAddressLen) return std::nullopt;
        auto address = r.bytes(*length);
        if (!address || !is_valid_utf8(*address) || !valid_kind(*kind)) return std::nullopt;
        rec.entries.push_back({static_cast<DirectoryEntryKind>(*kind), std::string(as_text(*address))});
    }
    // Leftover bytes fail the parse, so a count lower than the number of entries present is
    // refused, just as a higher one is.
    if (!r.at_end()) return std::nullopt;
    return rec;
}

}  // namespace

// The record key passes an empty `extra` and so stays the same from hour to hour; the locator
// passes the hour and changes with it.
Key32 derive_directory_key(const Key32& key, std::string_view label, const PublicKey& identity_pub, ByteView extra) {
    Digest mac = hmac_sha256(key.view(), {as_bytes(label), identity_pub, extra});
    Key32 out(mac);
    wipe(mac);
    return out;
}

std::optional<SealedDirectoryRecord> seal_directory_record(const Key32& directory_secret, const Identity& identity,
                                                           std::uint64_t issued, std::uint64_t expires,
                                                           std::span<const DirectoryEntry> entries,
                                                           std::uint64_t hour) {
    if (entries.size() > kDirectoryMaxEntries) return std::nullopt;
    const PublicKey& pub = identity.public_key();

    ByteWriter body;
    body.u8(kDirectoryRecordVersion).bytes(pub).u64(issued).u64(expires).u8(static_cast<std::uint8_t>(entries.size()));
    for (const DirectoryEntry& e : entries) {
        const ByteView address = as_bytes(e.address);
        if (address.size() > kDirectoryMaxAddressLen || !is_valid_utf8(address) ||
            !valid_kind(static_cast<std::uint8_t>(e.kind)))
            return std::nullopt;
        // The length fits in 16 bits because the limit was checked just above.
        body.u8(static_cast<std::uint8_t>(e.kind)).u16(static_cast<std::uint16_t>(address.size())).bytes(address);
    }
    const Signature signature = identity.sign(signed_message(body.view()));
    SecretBytes plaintext(concat({body.view(), signature}));

    const Key32 record_key = derive_directory_key(directory_secret, kDirectoryKeyLabel, pub, {});
    ByteArray<8> hour_be, issued_be;
    store_u64_be(hour_be.data(), hour);
    store_u64_be(issued_be.data(), issued);
    // The record key is reused for each record of this identity, so the nonce must differ whenever
    // the plaintext does. Deriving it from the plaintext and the hour achieves that without random
    // input, and sealing the same record again in the same hour gives the same bytes.
    Digest mac = hmac_sha256(record_key.view(), {as_bytes(kNonceLabel), hour_be, issued_be, plaintext});
    Nonce nonce;
    std::memcpy(nonce.data(), mac.data(), nonce.size());
    wipe(mac);

    SealedDirectoryRecord out;
    out.sealed = concat({nonce, seal_aead(record_key, nonce, as_bytes(kAssociatedData), plaintext)});
    const Key32 locator = derive_directory_key(directory_secret, kDirectoryLocatorLabel, pub, hour_be);
    std::memcpy(out.locator.data(), locator.data(), out.locator.size());
    return out;
}

std::optional<DirectoryRecord> open_directory_record(const Key32& directory_secret, const PublicKey& expected_identity,
                                                     ByteView sealed) {
    if (sealed.size() < kDirectorySealedMinSize) return std::nullopt;
    ByteReader r(sealed);
    auto nonce = r.array<kNonceSize>();
    const Key32 record_key = derive_directory_key(directory_secret, kDirectoryKeyLabel, expected_identity, {});
    auto opened = open_aead(record_key, *nonce, as_bytes(kAssociatedData), r.rest());
    if (!opened) return std::nullopt;
    const SecretBytes plaintext(std::move(*opened));
    // Must come before the subtraction below, which would wrap around for a shorter plaintext.
    if (plaintext.size() < kSignatureSize) return std::nullopt;

    const ByteView body = plaintext.view().first(plaintext.size() - kSignatureSize);
    const ByteView signature = plaintext.view().last(kSignatureSize);
    if (!verify_ed25519(expected_identity, signed_message(body), signature)) return std::nullopt;
    auto record = parse_body(body);
    // The signature proves who signed, not whom the body names, so the embedded key is compared as
    // well.
    if (!record || record->identity_pub != expected_identity) return std::nullopt;
    return record;
}

}  // namespace wendlar
