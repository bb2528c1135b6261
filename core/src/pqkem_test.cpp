/*
 * Tests the ML-KEM wrapper against a text file of vectors and against inputs of the wrong length.
 * Fixed seeds make key generation and encapsulation repeatable, so keys, ciphertexts and secrets
 * can be compared as hex. A case may also list altered ciphertexts, public keys and secret keys
 * with the wanted result, which is either a secret or the word "refused".
 */
#include "wendlar/core/pqkem.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace wendlar {
namespace {

// Vectors printed by an independent implementation (testdata/mlkem768_vectors.mjs;
// CTest's mlkem768_reference_vectors checks that it still prints exactly this file).
struct Vector {
    std::string name;
    std::vector<std::pair<std::string, std::string>> lines;  // tag, rest of the line

    // Returns the first line with this tag. A missing tag marks the test as failed but does not
    // stop it, so the caller goes on with an empty string.
    std::string one(std::string_view tag) const {
        for (const auto& [t, v] : lines)
            if (t == tag) return v;
        ADD_FAILURE() << name << ": no " << tag;
        return {};
    }
};

std::vector<Vector> load_vectors() {
    std::ifstream in(std::string(WENDLAR_CORE_TESTDATA) + "/mlkem768_vectors.txt");
    std::vector<Vector> out;
    std::string line;
    while (std::getline(in, line)) {
        // A line is split at its first space: a "case" line opens a new Vector and other lines
        // join the latest one. Lines before the first case are dropped.
        const auto sp = line.find(' ');
        std::string tag = line.substr(0, sp), rest = line.substr(sp + 1);
        if (tag == "case") {
            out.push_back({rest, {}});
        } else if (!out.empty()) {
            out.back().lines.emplace_back(std::move(tag), std::move(rest));
        }
    }
    return out;
}

Bytes hex(std::string_view h) { return from_hex(h).value(); }

// Twelve-bit coefficient j (0 to 767) of the encoded key vector set to v.
Bytes set_coefficient(ByteView pk, unsigned j, unsigned v) {
    Bytes out(pk.begin(), pk.end());
    // Two coefficients share three bytes, so only half of the middle byte may change. With j = 1
    // and v = 3329 (0xD01), o is 0, byte 1 gets 1 in its high half and byte 2 becomes 0xD0. v must
    // stay below 4096.
    const std::size_t o = (j / 2) * 3;
    if (j % 2 == 0) {
        out[o] = static_cast<std::uint8_t>(v);
        out[o + 1] = static_cast<std::uint8_t>((out[o + 1] & 0xf0) | (v >> 8));
    } else {
        out[o + 1] = static_cast<std::uint8_t>((out[o + 1] & 0x0f) | ((v & 0x0f) << 4));
        out[o + 2] = static_cast<std::uint8_t>(v >> 4);
    }
    return out;
}

// Gives a refusal the same spelling as in the vector file, so both kinds of result compare as
// strings.
std::string outcome(const std::optional<Key32>& ss) { return ss ? to_hex(ss->view()) : "refused"; }

TEST(MlKem, AgreesByteForByteWithTheReferenceImplementation) {
    const auto vectors = load_vectors();
    ASSERT_GE(vectors.size(), 5u) << "vector file missing or short";
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        const auto kp = mlkem_keygen(Secret<64>::from_view(hex(v.one("seed"))));
        const auto m = Secret<32>::from_view(hex(v.one("m")));
        EXPECT_EQ(to_hex(kp.public_key), v.one("pk"));
        EXPECT_EQ(to_hex(kp.secret_key.view()), v.one("sk"));
        EXPECT_TRUE(mlkem_public_key_valid(kp.public_key));
        EXPECT_TRUE(mlkem_secret_key_valid(kp.secret_key));

        const auto enc = mlkem_encapsulate(kp.public_key, m);
        ASSERT_TRUE(enc);
        EXPECT_EQ(to_hex(enc->ciphertext), v.one("ct"));
        EXPECT_EQ(to_hex(enc->shared_secret.view()), v.one("ss"));
        EXPECT_EQ(outcome(mlkem_decapsulate(kp.secret_key, enc->ciphertext)), v.one("ss"));

        for (const auto& [tag, rest] : v.lines) {
            std::istringstream fields(rest);
            if (tag == "reject") {  // changed ciphertext byte: the implicit-rejection secret
                std::size_t at;
                std::string want;
                fields >> at >> want;
                MlKemCiphertext bad = enc->ciphertext;
                bad[at] ^= 0x01;
                EXPECT_EQ(outcome(mlkem_decapsulate(kp.secret_key, bad)), want) << "ciphertext byte " << at;
                // Guards the vector itself: if the wanted secret were the normal one, the check
                // above would not show a rejection.
                EXPECT_NE(want, v.one("ss"));
            } else if (tag == "pkcoef") {  // encapsulation-key check
                unsigned j, value;
                std::string want;
                fields >> j >> value >> want;
                const Bytes pk = set_coefficient(kp.public_key, j, value);
                // Uses the same m as above, so an accepted key gives a predictable secret.
                const auto e = mlkem_encapsulate(pk, m);
                EXPECT_EQ(e ? to_hex(e->shared_secret.view()) : "refused", want) << j << " = " << value;
                EXPECT_EQ(mlkem_public_key_valid(pk), want != "refused");
            } else if (tag == "skbyte") {  // decapsulation-key check
                std::size_t at;
                std::string want;
                fields >> at >> want;
                Bytes sk(kp.secret_key.view().begin(), kp.secret_key.view().end());
                // A flip in bytes 1,152 to 2,367, the embedded public key and its hash, fails the
                // hash check and is refused. Elsewhere the key is accepted and the result is a
                // secret.
                sk[at] ^= 0x01;
                EXPECT_EQ(outcome(mlkem_decapsulate(sk, enc->ciphertext)), want) << "secret-key byte " << at;
            }
        }
    }
}

TEST(MlKem, RefusesInputsOfTheWrongLength) {
    const auto kp = mlkem_generate();
    const auto enc = mlkem_encapsulate(kp.public_key);
    ASSERT_TRUE(enc);
    EXPECT_EQ(mlkem_decapsulate(kp.secret_key, enc->ciphertext), enc->shared_secret);

    const ByteView pk(kp.public_key), sk(kp.secret_key.view()), ct(enc->ciphertext);
    // Each length is off by one: 1,183 and 1,185 for 1,184, 2,399 for 2,400, 1,087 and 1,089 for
    // 1,088.
    EXPECT_FALSE(mlkem_encapsulate(pk.first(1183)));
    EXPECT_FALSE(mlkem_encapsulate(concat({pk, Bytes{0}})));
    EXPECT_FALSE(mlkem_decapsulate(sk.first(2399), ct));
    EXPECT_FALSE(mlkem_decapsulate(sk, ct.first(1087)));
    EXPECT_FALSE(mlkem_decapsulate(sk, concat({ct, Bytes{0}})));
    // A fresh random encapsulation differs each time.
    EXPECT_NE(mlkem_encapsulate(pk)->ciphertext, enc->ciphertext);
}

}  // namespace
}  // namespace wendlar
