/*
 * Tests sealing and opening of directory records by round trip, by exact size and by refusal.
 * Records that the sealing function would not produce come from body_of, which writes a body
 * without checking it, and seal_body, which signs and encrypts whatever it is given. That lets a
 * malformed body get past the tag and the signature and reach the check under test. Identities and
 * roots are built from repeated fill bytes, so each run works on the same keys.
 */
#include "wendlar/core/directory.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "wendlar/core/crypto.hpp"

namespace wendlar {
namespace {

constexpr std::uint64_t kIssued = 1'700'000'000;
// Integer division gives 472222. Sealing takes the hour as its own argument and does not derive it
// from the issue time.
constexpr std::uint64_t kHour = kIssued / 3600;

Key32 root_of(std::uint8_t fill) {
    Key32 k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = fill;
    return k;
}

Identity identity_of(std::uint8_t fill) { return Identity::from_seed(root_of(fill)); }

const std::vector<DirectoryEntry> kEntries = {
    {DirectoryEntryKind::Onion, "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx.onion"},
    {DirectoryEntryKind::Direct, "192.0.2.7:9999"},
};

// Seals an arbitrary body the way a publisher would, signed by `signer` and
// keyed for `keyed_for` (the signer unless given), so that the body checks are
// reached past a valid tag and signature.
Bytes seal_body(const Key32& root, const Identity& signer, const Bytes& body,
                std::optional<PublicKey> keyed_for = std::nullopt) {
    // The labels are written out here instead of being shared with the library, so changing one
    // there makes this helper's records fail to open.
    const Bytes plaintext = concat({as_bytes("wendlar/v1/dir-record"), body});
    const Signature sig = signer.sign(plaintext);
    const Bytes inner = concat({body, sig});
    const Key32 k = derive_directory_key(root, "wendlar/v1/dir-key", keyed_for.value_or(signer.public_key()), {});
    // Any nonce will do, since opening reads it from the front of the blob and does not recompute
    // it.
    Nonce nonce{};
    nonce[0] = 9;
    return concat({nonce, seal_aead(k, nonce, as_bytes("wendlar/dir-record"), inner)});
}

// `count` is independent of `entries`, so a test can make the two disagree. With count 1 and the
// seven-byte address "a.onion" the body is 50 + 3 + 7 = 60 bytes.
Bytes body_of(const PublicKey& pub, std::uint8_t count, std::initializer_list<std::pair<std::uint8_t, Bytes>> entries,
              std::uint8_t version = 1) {
    ByteWriter w;
    w.u8(version).bytes(pub).u64(kIssued).u64(kIssued + 604'800).u8(count);
    for (const auto& [kind, address] : entries)
        w.u8(kind).u16(static_cast<std::uint16_t>(address.size())).bytes(address);
    return std::move(w).take();
}

TEST(DirectoryRecord, SealAndOpen) {
    const Key32 root = root_of(1);
    const Identity alice = identity_of(10);
    auto sealed = seal_directory_record(root, alice, kIssued, kIssued + 604'800, kEntries, kHour);
    ASSERT_TRUE(sealed);
    const std::size_t addresses = kEntries[0].address.size() + kEntries[1].address.size();
    // 142 is the cost without entries: 50 bytes of fixed body (1 + 32 + 8 + 8 + 1), 64 of
    // signature and 28 of nonce and tag. Each entry adds 3 bytes for kind and length, plus its
    // address. Here that is 142 + 6 + 76 = 224.
    EXPECT_EQ(sealed->sealed.size(), 142 + 3 * 2 + addresses);

    ByteArray<8> hour;
    store_u64_be(hour.data(), kHour);
    const Key32 loc = derive_directory_key(root, "wendlar/v1/dir-loc", alice.public_key(), hour);
    EXPECT_TRUE(equal_ct(sealed->locator, loc));
    // The expiry differs here too, but the locator depends on the secret, the identity and the
    // hour alone.
    EXPECT_NE(sealed->locator, seal_directory_record(root, alice, kIssued, kIssued, kEntries, kHour - 1)->locator);

    // Deterministic: the same inputs give the same blob.
    EXPECT_EQ(seal_directory_record(root, alice, kIssued, kIssued + 604'800, kEntries, kHour)->sealed, sealed->sealed);

    auto record = open_directory_record(root, alice.public_key(), sealed->sealed);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->identity_pub, alice.public_key());
    EXPECT_EQ(record->issued, kIssued);
    EXPECT_EQ(record->expires, kIssued + 604'800);
    EXPECT_EQ(record->entries, kEntries);

    // No entries; and the largest record: eight addresses of 256 bytes.
    auto empty = seal_directory_record(root, alice, kIssued, kIssued, {}, kHour);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(open_directory_record(root, alice.public_key(), empty->sealed)->entries.empty());
    const std::vector<DirectoryEntry> full(8, {DirectoryEntryKind::Direct, std::string(256, 'h')});
    auto largest = seal_directory_record(root, alice, kIssued, kIssued, full, kHour);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->sealed.size(), 142u + 3 * 8 + 8 * 256);
    EXPECT_EQ(open_directory_record(root, alice.public_key(), largest->sealed)->entries, full);
}

TEST(DirectoryRecord, SealRefusesWhatCouldNotBeOpened) {
    const Identity alice = identity_of(10);
    const Key32 root = root_of(1);
    // Each list breaks one rule: nine entries where eight are allowed, an address one byte over
    // 256, a byte that cannot occur in UTF-8, and an undeclared kind.
    const std::vector<DirectoryEntry> refused[] = {
        std::vector<DirectoryEntry>(9, {DirectoryEntryKind::Onion, "a.onion"}),
        {{DirectoryEntryKind::Direct, std::string(257, 'h')}},
        {{DirectoryEntryKind::Direct, "\xff:1"}},
        {{static_cast<DirectoryEntryKind>(3), "x"}},
    };
    for (const auto& entries : refused)
        EXPECT_FALSE(seal_directory_record(root, alice, kIssued, kIssued, entries, kHour));
}

TEST(DirectoryRecord, OpenRefuses) {
    const Key32 root = root_of(1);
    const Identity alice = identity_of(10);
    const Identity mallory = identity_of(11);
    const PublicKey& pub = alice.public_key();
    const Bytes good = seal_directory_record(root, alice, kIssued, kIssued + 1, kEntries, kHour)->sealed;
    const Bytes addr = to_bytes("a.onion");

    // Sealed under the key for Alice, naming Alice, but signed by Mallory.
    const Bytes forged_body = body_of(pub, 1, {{1, addr}});
    // Passing `pub` matters: keyed for Mallory, the record would already fail at the tag, and the
    // signature check would not be reached.
    const Bytes signed_by_other = seal_body(root, mallory, forged_body, pub);

    struct Case {
        const char* name;
        Key32 root;
        PublicKey expected;
        Bytes sealed;
    };
    // Flips one bit in a copy, leaving `good` intact for the other cases.
    auto flip = [&](std::size_t at) {
        Bytes b = good;
        b[at] ^= 0x20;
        return b;
    };
    // The first group fails on length or at the tag, because the key, nonce or ciphertext no
    // longer match. The cases built with seal_body decrypt properly and fail later. The nine-entry
    // case really holds nine entries, so the limit refuses it and not a shortage of data. The case
    // counting two entries but holding one runs out of bytes at the second kind. The bytes c0 80
    // are an overlong encoding of NUL, which UTF-8 forbids.
    const Case cases[] = {
        {"another contact's root", root_of(2), pub, good},
        {"another expected identity", root, mallory.public_key(), good},
        {"nonce altered", root, pub, flip(3)},
        {"ciphertext altered", root, pub, flip(40)},
        {"tag altered", root, pub, flip(good.size() - 1)},
        {"75 bytes", root, pub, Bytes(good.begin(), good.begin() + 75)},
        {"truncated", root, pub, Bytes(good.begin(), good.end() - 1)},
        {"signed by another identity", root, pub, signed_by_other},
        {"too many entries", root, pub,
         seal_body(
             root, alice,
             body_of(
                 pub, 9,
                 {{1, addr}, {1, addr}, {1, addr}, {1, addr}, {1, addr}, {1, addr}, {1, addr}, {1, addr}, {1, addr}}))},
        {"trailing byte", root, pub, seal_body(root, alice, concat({body_of(pub, 1, {{1, addr}}), Bytes{0}}))},
        {"fewer entries than counted", root, pub, seal_body(root, alice, body_of(pub, 2, {{1, addr}}))},
        {"entry kind 3", root, pub, seal_body(root, alice, body_of(pub, 1, {{3, addr}}))},
        {"version 2", root, pub, seal_body(root, alice, body_of(pub, 1, {{1, addr}}, 2))},
        {"address not UTF-8", root, pub, seal_body(root, alice, body_of(pub, 1, {{2, Bytes{0xc0, 0x80}}}))},
        {"address of 257 bytes", root, pub, seal_body(root, alice, body_of(pub, 1, {{2, Bytes(257, 'h')}}))},
        {"body shorter than its fixed part", root, pub,
         seal_body(root, alice, Bytes(forged_body.begin(), forged_body.begin() + 49))},
        {"body names another identity", root, pub,
         seal_body(root, alice, body_of(mallory.public_key(), 1, {{1, addr}}))},
    };
    for (const auto& c : cases) EXPECT_FALSE(open_directory_record(c.root, c.expected, c.sealed)) << c.name;

    // The helper's own records open, so each refusal above is the changed field.
    ASSERT_TRUE(open_directory_record(root, pub, seal_body(root, alice, forged_body)));

    // An expired record still opens: expiry is the reader's test.
    auto expired = seal_directory_record(root, alice, 100, 200, kEntries, 0);
    ASSERT_TRUE(expired);
    auto opened = open_directory_record(root, pub, expired->sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->expires, 200u);
}

}  // namespace
}  // namespace wendlar
