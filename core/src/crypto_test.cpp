/*
 * Checks the cryptographic and byte helpers in two ways: against published test vectors, which pin
 * the exact output, and by round trips with altered input, which must be refused. Literals are
 * written in hex and decoded by two small helpers, so the vectors also depend on from_hex and
 * to_hex being right. Tests that use random keys assert relations between results, not fixed
 * bytes. Optional results are asserted present before they are dereferenced, because ASSERT_TRUE
 * leaves the test at once while EXPECT_TRUE would carry on.
 */
#include "wendlar/core/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wendlar {
namespace {

// A mistyped literal makes value() throw, which fails the test instead of running it on wrong
// data.
Bytes hex(std::string_view h) { return from_hex(h).value(); }

template <std::size_t N>
Secret<N> secret_hex(std::string_view h) {
    // The decoded bytes are a temporary that lives until the end of this statement; the secret
    // keeps its own copy.
    return Secret<N>::from_view(hex(h));
}

TEST(Primitives, ChaCha20Poly1305MatchesRfc8439) {
    Key32 key;
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
    Nonce nonce;
    auto n = hex("070000004041424344454647");
    std::copy(n.begin(), n.end(), nonce.begin());
    auto aad = hex("50515253c0c1c2c3c4c5c6c7");
    std::string pt =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.";
    auto sealed = seal_aead(key, nonce, aad, as_bytes(pt));
    EXPECT_EQ(to_hex(sealed),
              "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
              "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
              "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
              "1ae10b594f09e26a7e902ecbd0600691");
    auto opened = open_aead(key, nonce, aad, sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(as_text(*opened), pt);

    // Any altered byte, the wrong associated data, or too short an input: absent.
    for (std::size_t i = 0; i < sealed.size(); i += 7) {
        auto bad = sealed;
        bad[i] ^= 0x01;
        EXPECT_FALSE(open_aead(key, nonce, aad, bad)) << i;
    }
    EXPECT_FALSE(open_aead(key, nonce, as_bytes("other"), sealed));
    EXPECT_FALSE(open_aead(key, nonce, aad, Bytes{}));
    // One byte short of a tag, so the length check refuses it before any decryption.
    EXPECT_FALSE(open_aead(key, nonce, aad, ByteView(sealed).first(15)));
}

TEST(Primitives, HkdfMatchesRfc5869) {
    struct Case {
        const char* ikm;
        const char* salt;
        const char* info;
        const char* okm;
    } cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        // 42 bytes is more than one 32-byte SHA-256 output, so the expansion has to chain a second
        // block and cut it short.
        Bytes out(42);
        hkdf_sha256(hex(c.salt), hex(c.ikm), hex(c.info), out);
        EXPECT_EQ(to_hex(out), c.okm);
    }
}

TEST(Primitives, X25519MatchesRfc7748AndRefusesSmallOrder) {
    struct Case {
        const char* scalar;
        const char* u;
        const char* out;
    } cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto& c : cases) {
        auto shared = derive_x25519_shared(secret_hex<32>(c.scalar), hex(c.u));
        ASSERT_TRUE(shared);
        EXPECT_EQ(to_hex(shared->view()), c.out);
    }
    // Alice and Bob of section 6.1.
    auto alice = secret_hex<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
    auto bob = secret_hex<32>("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
    EXPECT_EQ(to_hex(x25519_public(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(to_hex(x25519_public(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    // Combines Alice's secret with the public key computed from Bob's, so the expected value
    // depends on both functions.
    auto ab = derive_x25519_shared(alice, x25519_public(bob));
    ASSERT_TRUE(ab);
    EXPECT_EQ(to_hex(ab->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

    // Small-order points give an all-zero product: absent.
    for (const char* point : {"0000000000000000000000000000000000000000000000000000000000000000",
                              "0100000000000000000000000000000000000000000000000000000000000000",
                              "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
        // Clamping makes the scalar a multiple of 8, and the order of each of these points divides
        // 8, so the product vanishes whatever the secret is.
        EXPECT_FALSE(derive_x25519_shared(alice, hex(point))) << point;
    }
}

TEST(Primitives, Sha256KnownAnswer) {
    EXPECT_EQ(to_hex(hash_sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(AtRest, RoundTripsAndRefusesEveryMismatch) {
    auto key = random_secret<32>();
    auto other_key = random_secret<32>();
    const auto plaintext = to_bytes("a contact book");

    auto a = seal_at_rest(key, kContactsAtRestLabel, plaintext);
    auto b = seal_at_rest(key, kContactsAtRestLabel, plaintext);
    // The overhead is a 16-byte salt and a 16-byte tag, with no padding: the 14-byte plaintext
    // becomes 46 bytes.
    EXPECT_EQ(a.size(), plaintext.size() + 32);
    EXPECT_NE(a, b) << "a new salt for every envelope";
    // The optional compares equal only if it is present and holds the same bytes, so this covers
    // success and content together.
    EXPECT_EQ(open_at_rest(key, kContactsAtRestLabel, a), plaintext);
    EXPECT_EQ(open_at_rest(key, kContactsAtRestLabel, b), plaintext);

    // The label enters both the key derivation and the associated data, so opening under another
    // label fails like opening with another key.
    EXPECT_FALSE(open_at_rest(key, kIdentityAtRestLabel, a));
    EXPECT_FALSE(open_at_rest(other_key, kContactsAtRestLabel, a));
    // Every position is tried. Bytes 0 to 15 are the salt, where a change yields a different key;
    // 16 to 29 are ciphertext and 30 to 45 the tag, where the authentication itself fails.
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto bad = a;
        bad[i] ^= 0x80;
        EXPECT_FALSE(open_at_rest(key, kContactsAtRestLabel, bad)) << "byte " << i;
    }
    // Lengths 0 and 15 end at the salt check. 16 and 31 pass it and leave 0 and 15 bytes, which
    // open_aead refuses as shorter than a tag.
    for (std::size_t len : {0, 15, 16, 31}) {
        EXPECT_FALSE(open_at_rest(key, kContactsAtRestLabel, ByteView(a).first(len))) << len;
    }

    // An empty plaintext seals to 32 bytes and opens to a present, empty value.
    auto empty = seal_at_rest(key, as_bytes(""), ByteView{});
    EXPECT_EQ(empty.size(), 32u);
    auto opened = open_at_rest(key, as_bytes(""), empty);
    // Presence is asserted separately, because an empty result and a refused envelope are
    // different outcomes.
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());

    // Media labels carry a zero byte before the identifier.
    auto label = media_at_rest_label("m1");
    // The fixed label is 24 characters, so the zero byte is at index 24 and the two characters of
    // the identifier follow: 24 + 1 + 2 = 27.
    EXPECT_EQ(label.size(), 25u + 2);
    EXPECT_EQ(label[24], 0);
}

TEST(AtRest, KeyDerivationIsTheDocumentedOne) {
    // Recompute one envelope by hand: HKDF(salt, key, "wendlar/v1/at-rest/" || label),
    // then ChaCha20-Poly1305 with a zero nonce and the label as associated data.
    auto key = random_secret<32>();
    const std::string label = "wendlar/identity-at-rest/v1";
    auto env = seal_at_rest(key, label, as_bytes("seed"));
    // The prefix is spelled out here, not taken from the implementation. Changing it there would
    // make envelopes already stored impossible to open, and this test would then fail.
    auto file_key = hkdf_sha256_key(ByteView(env).first(16), key.view(),
                                    concat({as_bytes("wendlar/v1/at-rest/"), as_bytes(label)}));
    auto opened = open_aead(file_key, Nonce{}, as_bytes(label), ByteView(env).subspan(16));
    ASSERT_TRUE(opened);
    EXPECT_EQ(as_text(*opened), "seed");
}

TEST(PadFrame, SizesAndLayout) {
    struct Case {
        std::size_t payload;
        std::size_t frame;
    } cases[] = {{0, 256}, {1, 256}, {252, 256}, {253, 512}, {508, 512}, {509, 768}};
    for (const auto& c : cases) {
        Bytes payload(c.payload, 0xab);
        auto frame = pad_frame(payload);
        ASSERT_EQ(frame.size(), c.frame) << c.payload;
        EXPECT_EQ(load_u32_be(frame.data()), c.payload);
        for (std::size_t i = 4 + c.payload; i < frame.size(); ++i) ASSERT_EQ(frame[i], 0);
        auto back = unpad_frame(frame);
        ASSERT_TRUE(back);
        // The form with four iterators also compares lengths, so leftover padding in the result
        // would be noticed.
        EXPECT_TRUE(std::equal(back->begin(), back->end(), payload.begin(), payload.end()));
    }
    // With no payload the length prefix is zero as well, so the whole block is zeros.
    EXPECT_EQ(pad_frame({}), Bytes(256, 0));
    // A length beyond the frame, or no room for the length: refused.
    EXPECT_FALSE(unpad_frame(hex("000000")));
    // The prefix claims 5 bytes but 4 follow.
    EXPECT_FALSE(unpad_frame(hex("0000000501020304")));
    // The largest possible length with nothing behind it; adding 4 to it in 32 bits would wrap
    // around to 3.
    EXPECT_FALSE(unpad_frame(hex("ffffffff")));
}

TEST(Bytes, ReaderIsBoundsCheckedAndHexIsStrict) {
    // Eleven bytes, exactly consumed by the reads of 1, 2 and 8 below, so the reader ends at the
    // end and one more read fails.
    const auto data = hex("0102030405060708090a0b");
    ByteReader r(data);
    EXPECT_EQ(r.u8(), 0x01);
    EXPECT_EQ(r.u16(), 0x0203);
    EXPECT_EQ(r.u64(), 0x0405060708090a0bull);
    EXPECT_TRUE(r.at_end());
    EXPECT_FALSE(r.u8());
    ByteReader short_read(data);
    EXPECT_FALSE(short_read.bytes(12));
    EXPECT_EQ(short_read.position(), 0u) << "a failed read does not move";

    EXPECT_EQ(from_hex("ABcd"), (Bytes{0xab, 0xcd}));
    // An odd number of digits is refused, not padded; the next case has an even length but
    // characters outside the hex digits.
    EXPECT_FALSE(from_hex("abc"));
    EXPECT_FALSE(from_hex("zz"));
}

}  // namespace
}  // namespace wendlar
