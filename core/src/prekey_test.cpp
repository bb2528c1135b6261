/*
 * Tests prekeys from generation to storage: byte layouts, the sender's checks, sealing,
 * encapsulation and the map of secrets. Expected bytes are put together by hand with concat and
 * written-out labels, so a change of format in the code shows up as a failure here. Owner supplies
 * a real identity, prekey and seal key; fake_secret supplies random bytes where only storage
 * matters. Many refusals are tested by changing one thing in a valid value.
 */
#include "wendlar/core/prekey.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "wendlar/core/crypto.hpp"

namespace wendlar {
namespace {

constexpr std::uint64_t kExpiry = 1'800'000'000;

Bytes be64(std::uint64_t v) {
    Bytes out(8);
    store_u64_be(out.data(), v);
    return out;
}

// A stand-in secret for tests of the secret store; its keys are never used.
PrekeySecret fake_secret(std::uint64_t expiry = kExpiry) {
    PrekeySecret s;
    s.id = random_array<kPrekeyIdSize>();
    s.expiry = expiry;
    s.x25519_secret = random_secret<32>();
    // Random bytes do not pass mlkem_secret_key_valid, but the store's encoder and decoder look
    // only at lengths.
    random_bytes(s.mlkem_secret.span());
    return s;
}

// Members are initialised in this order: prekey and seal_key both use identity, so it must stay
// first.
struct Owner {
    Identity identity = generate_identity();
    OneTimePrekey prekey = generate_prekey(identity, kExpiry);
    Key32 seal_key = derive_prekey_seal_key(random_secret<32>(), identity.public_key());
};

TEST(Prekey, GeneratedPrekeyAndItsSealedFormHaveTheDocumentedLayout) {
    const Key32 root = random_secret<32>();
    Owner owner;
    const PublicPrekey& pub = owner.prekey.public_prekey;
    const PrekeySecret& secret = owner.prekey.secret;
    EXPECT_EQ(pub.id, secret.id);
    EXPECT_EQ(pub.expiry, kExpiry);
    EXPECT_EQ(secret.expiry, kExpiry);
    EXPECT_EQ(pub.x25519_public, x25519_public(secret.x25519_secret));
    ASSERT_EQ(pub.mlkem_public.size(), kMlKemPublicKeySize);
    EXPECT_EQ(pub.mlkem_public, Bytes(secret.mlkem_secret.data() + 1152, secret.mlkem_secret.data() + 1152 + 1184))
        << "the secret key holds its public key";

    const Bytes message = concat(
        {as_bytes("wendlar/v1/prekey-bundle"), pub.id, pub.x25519_public, pub.mlkem_public, be64(kExpiry)});
    // 24 (label) + 16 (id) + 32 (X25519) + 1,184 (ML-KEM) + 8 (expiry) = 1,264.
    ASSERT_EQ(message.size(), 1264u);
    EXPECT_EQ(prekey_signing_message(pub), message);
    EXPECT_TRUE(verify_ed25519(owner.identity.public_key(), message, pub.signature));

    const PublicKey owner_key = owner.identity.public_key();
    EXPECT_EQ(derive_prekey_seal_key(root, owner_key),
              Key32(hmac_sha256(root.view(), {as_bytes("wendlar/v1/prekey/seal"), owner_key})));

    const Bytes sealed = seal_prekey(owner.seal_key, pub);
    // 12 (nonce) + 1,304 (plaintext) + 16 (tag) = 1,332, where the plaintext is 16 + 32 + 8 + 64 +
    // 1,184.
    ASSERT_EQ(sealed.size(), 1332u);
    const auto mac = hmac_sha256(owner.seal_key.view(), {as_bytes("wendlar/v1/prekey-nonce"), pub.id});
    Nonce nonce;
    std::copy_n(mac.begin(), nonce.size(), nonce.begin());
    EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 12), Bytes(nonce.begin(), nonce.end()));
    const auto plain = open_aead(owner.seal_key, nonce, {}, ByteView(sealed).subspan(12));
    ASSERT_TRUE(plain);
    // The sealed form puts expiry and signature before the ML-KEM key, unlike the signed message,
    // where the expiry comes last.
    EXPECT_EQ(*plain, concat({pub.id, pub.x25519_public, be64(kExpiry), pub.signature, pub.mlkem_public}));
    EXPECT_EQ(open_sealed_prekey(owner.seal_key, sealed), pub);
}

TEST(Prekey, SendersCheckOfAFetchedPrekey) {
    Owner owner;
    const PublicPrekey& pub = owner.prekey.public_prekey;
    const PublicKey key = owner.identity.public_key();
    EXPECT_TRUE(check_fetched_prekey(pub, key, kExpiry - 1));
    EXPECT_FALSE(check_fetched_prekey(pub, key, kExpiry)) << "expired at its expiry";
    // With now at 0 the expiry test passes, so here and in the next case only the signature can
    // cause the refusal.
    EXPECT_FALSE(check_fetched_prekey(pub, generate_identity().public_key(), 0)) << "signed by someone else";
    PublicPrekey later = pub;
    later.expiry += 1;
    EXPECT_FALSE(check_fetched_prekey(later, key, 0)) << "the expiry is signed";
    PublicPrekey short_key = pub;
    short_key.mlkem_public.pop_back();
    EXPECT_FALSE(check_fetched_prekey(short_key, key, 0));
}

TEST(Prekey, OpenSealedPrekeyRefusesAnythingElse) {
    Owner owner;
    const PublicPrekey& pub = owner.prekey.public_prekey;
    const Bytes sealed = seal_prekey(owner.seal_key, pub);

    // A sealed plaintext of the right key whose nonce is derived from `id_for_nonce`.
    auto seal_raw = [&](ByteView plain, const PrekeyId& id_for_nonce) {
        // Spells out label and layout instead of calling seal_prekey, which could not pair a
        // prekey with another id's nonce.
        const Nonce n = derive_nonce(owner.seal_key, "wendlar/v1/prekey-nonce", id_for_nonce);
        return concat({n, seal_aead(owner.seal_key, n, {}, plain)});
    };
    const Bytes plain = concat({pub.id, pub.x25519_public, be64(pub.expiry), pub.signature, pub.mlkem_public});
    PrekeyId other_id = pub.id;
    other_id[0] ^= 1;
    PublicPrekey short_key = pub;
    // Both keys are sealed properly and decrypt; it is the plaintext length, 1,303 or 1,305 for
    // 1,304, that gets them refused.
    short_key.mlkem_public.pop_back();
    PublicPrekey long_key = pub;
    long_key.mlkem_public.push_back(0);

    struct Case {
        std::string name;
        Bytes input;
    };
    // The first three end before or inside decryption: nothing, a bare nonce, and a nonce with one
    // byte, which is less than a tag. The case with another id's nonce decrypts and is caught only
    // by the nonce comparison.
    std::vector<Case> cases = {
        {"empty", {}},
        {"12 bytes", Bytes(sealed.begin(), sealed.begin() + 12)},
        {"13 bytes", Bytes(sealed.begin(), sealed.begin() + 13)},
        {"nonce of another id", seal_raw(plain, other_id)},
        {"1,303-byte plaintext", seal_prekey(owner.seal_key, short_key)},
        {"1,305-byte plaintext", seal_prekey(owner.seal_key, long_key)},
        {"another seal key", seal_prekey(random_secret<32>(), pub)},
        {"cut short by one byte", Bytes(sealed.begin(), sealed.end() - 1)},
    };
    // One flipped byte in each field: nonce, id, X25519 key, expiry,
    // signature, ML-KEM key, tag.
    for (std::size_t at : {0u, 12u, 28u, 60u, 68u, 132u, 1000u, 1331u}) {
        // Offsets here are those of the plaintext plus 12: the signature starts at 16 + 32 + 8 =
        // 56, so at 68 in the sealed form. Byte 1000 lies in the ML-KEM key as well, and 1331 is
        // the last tag byte. Each flip makes open_aead fail.
        Bytes flipped = sealed;
        flipped[at] ^= 0x01;
        cases.push_back({"byte " + std::to_string(at) + " flipped", flipped});
    }
    for (const auto& c : cases) EXPECT_FALSE(open_sealed_prekey(owner.seal_key, c.input)) << c.name;
    EXPECT_TRUE(open_sealed_prekey(owner.seal_key, seal_raw(plain, pub.id))) << "the hand-made form opens";
}

TEST(Prekey, EncapsulationOpensOnlyWithTheMatchingSecret) {
    Owner owner;
    const PublicPrekey& pub = owner.prekey.public_prekey;
    const PrekeySecret& secret = owner.prekey.secret;
    auto enc = seal_to_prekey(pub);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->header.id, pub.id);

    // The header's wire form: id, ephemeral key, ciphertext.
    const auto wire = encode_prekey_header(enc->header);
    ASSERT_EQ(wire.size(), 1136u);
    EXPECT_EQ(Bytes(wire.begin(), wire.end()),
              concat({pub.id, enc->header.ephemeral_public, enc->header.mlkem_ciphertext}));
    EXPECT_EQ(parse_prekey_header(wire), enc->header);
    EXPECT_FALSE(parse_prekey_header(ByteView(wire).first(1135)));
    EXPECT_FALSE(parse_prekey_header(concat({wire, Bytes{0}})));

    // Both shared secrets, recomputed from the primitives on the owner's side.
    auto shared = open_with_prekey(secret, enc->header);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->x25519_shared, enc->shared.x25519_shared);
    EXPECT_EQ(shared->mlkem_shared, enc->shared.mlkem_shared);
    EXPECT_EQ(shared->x25519_shared, *derive_x25519_shared(secret.x25519_secret, enc->header.ephemeral_public));
    EXPECT_EQ(shared->mlkem_shared, *mlkem_decapsulate(secret.mlkem_secret, enc->header.mlkem_ciphertext));
    auto again = seal_to_prekey(pub);
    ASSERT_TRUE(again);
    EXPECT_NE(again->header.ephemeral_public, enc->header.ephemeral_public) << "fresh randomness per use";

    PrekeyHeader other_id = enc->header;
    // Changes only the last byte of the id, so a comparison that stopped early would be noticed.
    other_id.id[15] ^= 0x80;
    EXPECT_FALSE(open_with_prekey(secret, other_id));
    PrekeyHeader zero_ephemeral = enc->header;
    // Id and ciphertext are untouched, so the refusal can only come from the X25519 step.
    zero_ephemeral.ephemeral_public.fill(0);
    EXPECT_FALSE(open_with_prekey(secret, zero_ephemeral));
    PrekeyHeader other_ciphertext = enc->header;
    other_ciphertext.mlkem_ciphertext[0] ^= 1;
    auto rejected = open_with_prekey(secret, other_ciphertext);
    ASSERT_TRUE(rejected) << "decapsulation does not fail";
    EXPECT_NE(rejected->mlkem_shared, enc->shared.mlkem_shared);

    // Each edit stops seal_to_prekey at a different step: the size test, the coefficient check in
    // mlkem_encapsulate, and the X25519 derivation. Three 0xff bytes decode to two coefficients of
    // 4,095, above the largest valid 3,328.
    struct Case {
        const char* name;
        std::function<void(PublicPrekey&)> edit;
    } unusable[] = {
        {"1,183-byte ML-KEM key", [](PublicPrekey& p) { p.mlkem_public.pop_back(); }},
        {"ML-KEM coefficients beyond q", [](PublicPrekey& p) { std::fill_n(p.mlkem_public.begin(), 3, 0xff); }},
        {"all-zero X25519 key", [](PublicPrekey& p) { p.x25519_public.fill(0); }},
    };
    for (const auto& c : unusable) {
        PublicPrekey p = pub;
        c.edit(p);
        EXPECT_FALSE(seal_to_prekey(p)) << c.name;
    }
}

TEST(Prekey, StoredSecretsRoundTripInIdOrderAndExpire) {
    PrekeySecrets secrets;
    for (int i = 0; i < 5; ++i) {
        // Expiries run from kExpiry to kExpiry + 4, while the ids are random, so id order and
        // expiry order are unrelated.
        PrekeySecret s = fake_secret(kExpiry + i);
        const PrekeyId id = s.id;
        secrets.emplace(id, std::move(s));
    }
    const PrekeySecret& first = secrets.begin()->second;
    const SecretBytes one = encode_prekey_secret(first);
    ASSERT_EQ(one.size(), 2456u);
    EXPECT_EQ(one.raw(), concat({first.id, be64(first.expiry), first.x25519_secret.view(), first.mlkem_secret.view()}));

    const auto encoded = encode_prekey_secrets(secrets);
    ASSERT_EQ(encoded.size(), 5u);
    auto id_of = [](const SecretBytes& b) { return *ByteReader(b.view()).array<kPrekeyIdSize>(); };
    for (std::size_t i = 1; i < encoded.size(); ++i) EXPECT_LT(id_of(encoded[i - 1]), id_of(encoded[i]));

    // Decoding skips items of any other length; a repeated id keeps the later item.
    PrekeySecret replaced = secrets.begin()->second;
    replaced.expiry = 7;
    const SecretBytes replacement = encode_prekey_secret(replaced);
    std::vector<ByteView> items;
    for (const auto& e : encoded) items.push_back(e.view());
    const Bytes short_item(2455, 0x11), long_item(2457, 0x22);
    items.push_back(short_item);
    items.push_back(long_item);
    PrekeySecrets decoded;
    decode_prekey_secrets(decoded, items);
    EXPECT_EQ(decoded, secrets);
    items.push_back(replacement.view());
    // decoded still holds the five from before, so this also checks that known ids are replaced
    // and not added twice; the last item wins with expiry 7.
    decode_prekey_secrets(decoded, items);
    ASSERT_EQ(decoded.size(), 5u);
    EXPECT_EQ(decoded.begin()->second.expiry, 7u);
    EXPECT_FALSE(decode_prekey_secret(short_item));

    // kExpiry + 2 is the middle one: kept one second before, gone at it.
    drop_expired_prekeys(secrets, kExpiry + 1);
    // The entries for kExpiry and kExpiry + 1 are gone; those for + 2, + 3 and + 4 remain.
    EXPECT_EQ(secrets.size(), 3u);
    drop_expired_prekeys(secrets, kExpiry + 2);
    EXPECT_EQ(secrets.size(), 2u);
    for (const auto& [id, s] : secrets) EXPECT_GT(s.expiry, kExpiry + 2);
}

// A channel keeps at most 512 secrets; generating past that would leave a
// channel that no longer decodes.
TEST(Prekey, GenerationStopsAtTheStoredBound) {
    const Identity identity = generate_identity();
    PrekeySecrets secrets;
    // Stops at 512 - 10 + 1 = 503. The loop goes by map size, so an id drawn twice would simply
    // cost another round.
    while (secrets.size() < kMaxStoredPrekeys - 10 + 1) {
        PrekeySecret s = fake_secret();
        const PrekeyId id = s.id;
        secrets.emplace(id, std::move(s));
    }
    // Kept to show that a refused call adds nothing, not even part of the ten.
    const PrekeySecrets before = secrets;
    EXPECT_FALSE(generate_prekeys(secrets, identity, 10, kExpiry)) << "503 + 10";
    EXPECT_EQ(secrets, before);
    PrekeySecrets empty;
    // A count of 513 must be caught on its own: 512 - 513 would wrap to a huge number and the test
    // on the stored size would pass.
    EXPECT_FALSE(generate_prekeys(empty, identity, kMaxStoredPrekeys + 1, kExpiry));
    EXPECT_TRUE(empty.empty());

    // Down to 502, the largest size that still has room for ten.
    secrets.erase(secrets.begin());
    auto made = generate_prekeys(secrets, identity, 10, kExpiry);
    ASSERT_TRUE(made) << "502 + 10";
    ASSERT_EQ(made->size(), 10u);
    EXPECT_EQ(secrets.size(), kMaxStoredPrekeys);
    for (const PublicPrekey& p : *made) {
        ASSERT_TRUE(secrets.contains(p.id));
        EXPECT_EQ(x25519_public(secrets.at(p.id).x25519_secret), p.x25519_public);
        EXPECT_TRUE(check_fetched_prekey(p, identity.public_key(), kExpiry - 1));
    }
}

}  // namespace
}  // namespace wendlar
