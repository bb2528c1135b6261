/*
 * Tests identities and migration statements against fixed vectors, hand-built forgeries and
 * recomputed values. Key generation and signing are held to an RFC 8032 vector, and sealed files
 * to their size, label and key. The strictness test edits one good signature case by case and puts
 * each result to both the strict verifier and a laxer OpenSSL one, which shows what the strict
 * rules add. The migration tests cover signatures, encoding and key derivation.
 */
#include "wendlar/core/identity.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <functional>

#include "wendlar/core/crypto.hpp"

namespace wendlar {
namespace {

// Throws on malformed hex, so a mistyped constant fails the test instead of passing as an empty
// value.
Bytes hex(std::string_view h) { return from_hex(h).value(); }

// RFC 8032, section 7.1, test 2.
constexpr std::string_view kRfcSeed = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
constexpr std::string_view kRfcPublic = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr std::string_view kRfcSignature =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";

// The temporary from hex() lives until the end of the full expression, so the view into it stays
// valid while the seed is read.
Identity rfc_identity() { return Identity::from_seed(Secret<32>::from_view(hex(kRfcSeed))); }

// Ed25519 signing is deterministic, so the signature can be compared byte for byte. The message is
// the single byte 0x72.
TEST(Identity, KeyPairAndSignatureMatchRfc8032) {
    const Identity id = rfc_identity();
    EXPECT_EQ(to_hex(id.public_key()), kRfcPublic);
    EXPECT_EQ(to_hex(id.seed()), kRfcSeed);
    EXPECT_EQ(to_hex(id.sign(hex("72"))), kRfcSignature);
    EXPECT_TRUE(verify_ed25519(id.public_key(), hex("72"), hex(kRfcSignature)));
}

TEST(Identity, FileHoldsOnlyTheSeedAndOpensOnlyUnderItsKey) {
    const auto key = random_secret<32>();
    const Identity id = generate_identity();
    const Bytes file = seal_identity(id, key);
    EXPECT_EQ(file.size(), kIdentityFileSize);
    // Unsealing by hand shows the plaintext is exactly the seed, with no public key or header
    // beside it.
    EXPECT_EQ(open_at_rest(key, kIdentityAtRestLabel, file), Bytes(id.seed().begin(), id.seed().end()));

    auto opened = open_identity(key, file);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->public_key(), id.public_key());
    EXPECT_FALSE(open_identity(random_secret<32>(), file));

    // A sealed plaintext of any length but 32 is no identity.
    for (std::size_t len : {0, 31, 33, 64}) {
        EXPECT_FALSE(open_identity(key, seal_at_rest(key, kIdentityAtRestLabel, Bytes(len, 7)))) << len;
    }
    // The right length under another label is no identity file either.
    EXPECT_FALSE(open_identity(key, seal_at_rest(key, kContactsAtRestLabel, id.seed())));
}

// A verifier that applies RFC 8032's equation without the extra rules; used
// to show that the forged cases below are genuine lax-valid signatures.
bool lax_verify(ByteView pk, ByteView msg, ByteView sig) {
    // OpenSSL returns null for a raw key it cannot take, which counts as a refusal here.
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size());
    if (key == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing, and the message goes in with one
    // call. Success is exactly 1; errors may be zero or negative, so a plain truth test would be
    // wrong.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// k = SHA-512(R || A || M) mod L.
ByteArray<32> challenge(ByteView r, ByteView a, ByteView m) {
    // The hash is 64 bytes wide and is reduced to a 32-byte scalar. R, A and M must go in with
    // this order, or the forged signatures below would not satisfy the equation.
    ByteArray<64> h;
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, r.data(), r.size());
    crypto_hash_sha512_update(&st, a.data(), a.size());
    crypto_hash_sha512_update(&st, m.data(), m.size());
    crypto_hash_sha512_final(&st, h.data());
    ByteArray<32> k;
    crypto_core_ed25519_scalar_reduce(k.data(), h.data());
    return k;
}

TEST(Identity, VerificationIsStrict) {
    // The test calls libsodium directly as well as through Identity, so it makes sure of the
    // initialisation itself.
    ASSERT_GE(sodium_init(), 0);
    const Identity id = rfc_identity();
    const Bytes msg = to_bytes("a handshake transcript");
    const Signature good = id.sign(msg);
    const PublicKey pk = id.public_key();

    // The neutral point: y = 1, and its non-canonical encoding y = p + 1.
    const Bytes neutral = hex("0100000000000000000000000000000000000000000000000000000000000000");
    // Encodings are little-endian and p = 2^255 - 19 starts with the byte ed, so p + 1 starts with
    // ee. It still fits in 255 bits and means the same y as 1.
    const Bytes neutral_noncanonical = hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    // y = 2 is not the y-coordinate of any curve point.
    const Bytes off_curve = hex("0200000000000000000000000000000000000000000000000000000000000000");

    // The secret scalar a of the RFC identity, reduced mod L.
    ByteArray<64> h;
    // Ed25519 takes its secret scalar from the first half of SHA-512(seed).
    crypto_hash_sha512(h.data(), id.seed().data(), 32);
    // Clamping clears the lowest three bits here, then clears bit 255 and sets bit 254 in the last
    // byte of the scalar.
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    // The reduction reads 64 bytes, so the other half of the hash must be zero or it would change
    // the scalar.
    std::fill(h.begin() + 32, h.end(), 0);
    ByteArray<32> a;
    crypto_core_ed25519_scalar_reduce(a.data(), h.data());

    struct Case {
        const char* name;
        // Edits fresh copies of the good key and signature in place. An edit may also change their
        // length.
        std::function<void(Bytes& pk, Bytes& sig)> edit;
        bool lax_accepts;  // a verifier without the strict rules takes it
    } cases[] = {
        {"valid", [](Bytes&, Bytes&) {}, true},
        {"R altered", [](Bytes&, Bytes& s) { s[0] ^= 0x01; }, false},
        {"S altered", [](Bytes&, Bytes& s) { s[40] ^= 0x01; }, false},
        {"other key",
         [](Bytes& p, Bytes&) {
             const PublicKey other = generate_identity().public_key();
             p.assign(other.begin(), other.end());
         },
         false},
        {"S + L (same residue, not reduced)",
         [](Bytes&, Bytes& s) {
             static const std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
             // S is the second half of the signature, from byte 32, least significant byte first.
             // Each step stores the low eight bits and carries the rest: 0x20 + 0xed = 0x10d
             // stores 0x0d and carries 1. S is below L and L is below 2^253, so the sum fits in 32
             // bytes and the last carry is zero.
             unsigned carry = 0;
             for (int i = 0; i < 32; ++i) {
                 carry += s[32 + i] + kL[i];
                 s[32 + i] = static_cast<std::uint8_t>(carry);
                 carry >>= 8;
             }
         },
         false},
        {"S with its top bit set", [](Bytes&, Bytes& s) { s[63] |= 0x80; }, false},
        {"R of small order: the neutral point, S = k * a",
         [&](Bytes& p, Bytes& s) {
             // Verification asks whether [S]B = R + [k]A. With R neutral and S = k * a, both sides
             // are [k]A, so the equation holds although R is of small order.
             const auto k = challenge(neutral, p, msg);
             ByteArray<32> sc;
             crypto_core_ed25519_scalar_mul(sc.data(), k.data(), a.data());
             s = concat({neutral, sc});
         },
         true},
        {"public key of small order: the neutral point, R = [r]B, S = r",
         [&](Bytes& p, Bytes& s) {
             // With A neutral, [k]A vanishes for every k, so [S]B = R holds for whatever message
             // is given. No secret key is needed to make this signature.
             p = neutral;
             ByteArray<32> r, rb;
             crypto_core_ed25519_scalar_random(r.data());
             // The unclamped form is needed: clamping would multiply B by a changed r, and R would
             // no longer match S = r.
             ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(rb.data(), r.data()), 0);
             s = concat({rb, r});
         },
         true},
        {"public key: non-canonical neutral point", [&](Bytes& p, Bytes&) { p = neutral_noncanonical; }, false},
        {"public key not on the curve", [&](Bytes& p, Bytes&) { p = off_curve; }, false},
        {"signature of 63 bytes", [](Bytes&, Bytes& s) { s.pop_back(); }, false},
        {"public key of 31 bytes", [](Bytes& p, Bytes&) { p.pop_back(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes p(pk.begin(), pk.end()), s(good.begin(), good.end());
        c.edit(p, s);
        // Only the unedited case may pass the strict verifier, whatever the lax column says.
        const bool is_valid = std::string_view(c.name) == "valid";
        EXPECT_EQ(verify_ed25519(p, msg, s), is_valid);
        // The lax verifier is compared only on inputs of the right size; the two truncated cases
        // test the length check of verify_ed25519 alone.
        if (p.size() == 32 && s.size() == 64) {
            EXPECT_EQ(lax_verify(p, msg, s), c.lax_accepts);
        }
    }
}

TEST(Migration, StatementVerifiesOnlyAgainstThePinnedOldKey) {
    const Identity old_id = generate_identity();
    const Identity new_id = generate_identity();
    const MigrationStatement st = sign_migration(old_id, new_id);

    // Both signatures are over the 93-byte message.
    const Bytes message = concat({as_bytes("wendlar/v1/identity-migration"), old_id.public_key(), new_id.public_key()});
    // The label is spelled out above, not taken from the constant, so a change to the constant
    // shows up as a failure.
    ASSERT_EQ(message.size(), kMigrationMessageSize);
    EXPECT_TRUE(verify_ed25519(old_id.public_key(), message, st.old_signature));
    EXPECT_TRUE(verify_ed25519(new_id.public_key(), message, st.new_signature));

    EXPECT_EQ(verify_migration(st, old_id.public_key()), new_id.public_key());

    MigrationStatement swapped = st;
    // Both signatures stay genuine, but each now stands beside the other key. This holds the
    // verifier to checking each against its own key.
    std::swap(swapped.old_signature, swapped.new_signature);
    MigrationStatement forged_new = st;  // new key replaced, old signature kept
    // The new key is part of the signed message, so replacing it breaks the old signature, which
    // is checked first.
    forged_new.new_public = generate_identity().public_key();
    MigrationStatement bad_new_sig = st;
    // The message and old signature stay good, so this case gets as far as the last check, on the
    // new signature.
    bad_new_sig.new_signature[5] ^= 1;
    struct Case {
        const char* name;
        const MigrationStatement& statement;
        ByteView pinned;
    } refused[] = {
        {"old key is not the pinned one", st, generate_identity().public_key()},
        {"pinned key of wrong length", st, ByteView(old_id.public_key()).first(31)},
        {"signatures swapped", swapped, old_id.public_key()},
        {"new key replaced", forged_new, old_id.public_key()},
        {"new signature altered", bad_new_sig, old_id.public_key()},
    };
    for (const auto& c : refused) EXPECT_FALSE(verify_migration(c.statement, c.pinned)) << c.name;

    // A statement that is valid in itself, by someone else: refused before its signatures count.
    const MigrationStatement other = sign_migration(generate_identity(), new_id);
    EXPECT_FALSE(verify_migration(other, old_id.public_key()));
}

TEST(Migration, EncodingIsStrictAndOrdered) {
    const MigrationStatement st = sign_migration(generate_identity(), generate_identity());
    const Bytes enc = encode_migration(st);
    ASSERT_EQ(enc.size(), kMigrationStatementSize);
    EXPECT_EQ(Bytes(enc.begin() + kMigrationOldKeyOffset, enc.begin() + 32),
              Bytes(st.old_public.begin(), st.old_public.end()));
    EXPECT_EQ(Bytes(enc.begin() + kMigrationNewSignatureOffset, enc.end()),
              Bytes(st.new_signature.begin(), st.new_signature.end()));
    EXPECT_EQ(decode_migration(enc), st);
    // One byte short of the 192 a statement takes; the case below is one byte too long.
    EXPECT_FALSE(decode_migration(ByteView(enc).first(191)));
    Bytes longer = enc;
    longer.push_back(0);
    EXPECT_FALSE(decode_migration(longer));
}

TEST(Migration, KeysAreHmacOfLabelAndValue) {
    const auto root = random_secret<32>();
    const PublicKey old_key = generate_identity().public_key();
    const Key32 loc = derive_migration_key(root, MigrationLabel::Locator, old_key);
    const Key32 seal = derive_migration_key(root, MigrationLabel::SealKey, old_key);
    // Recomputes the MAC over label followed by value, with the label given as literal text so
    // that the stored constants are tested too.
    const auto expect = [&](std::string_view label) {
        return to_hex(hmac_sha256(root.view(), {as_bytes(label), old_key}));
    };
    EXPECT_EQ(to_hex(loc.view()), expect("wendlar/v1/migrate-loc"));
    EXPECT_EQ(to_hex(seal.view()), expect("wendlar/v1/migrate-key"));
    // Root and value are the same for both keys, so the label alone keeps them apart.
    EXPECT_NE(loc, seal);
}

}  // namespace
}  // namespace wendlar
