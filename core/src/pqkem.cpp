/*
 * Wraps the PQClean ML-KEM-768 functions in typed key generation, encapsulation and decapsulation.
 * Keys and ciphertexts that callers pass in are checked first, and a refusal comes back as nullopt
 * before the PQClean code sees them. A missing or failing SHA3-256 throws Fatal instead, because
 * that says nothing about the input.
 */
#include "wendlar/core/pqkem.hpp"

#include <openssl/evp.h>

#include "wendlar/core/crypto.hpp"
#include "wendlar/core/error.hpp"

extern "C" {
#include "kem.h"
}

namespace wendlar {

namespace {

// The PQClean calls write through raw pointers into arrays of the kMlKem sizes, so a mismatch must
// stop the build.
static_assert(PQCLEAN_MLKEM768_CLEAN_CRYPTO_PUBLICKEYBYTES == kMlKemPublicKeySize);
static_assert(PQCLEAN_MLKEM768_CLEAN_CRYPTO_SECRETKEYBYTES == kMlKemSecretKeySize);
static_assert(PQCLEAN_MLKEM768_CLEAN_CRYPTO_CIPHERTEXTBYTES == kMlKemCiphertextSize);
static_assert(PQCLEAN_MLKEM768_CLEAN_CRYPTO_BYTES == kMlKemSharedSecretSize);

constexpr unsigned kQ = 3329;
// The encapsulation key: k = 3 polynomials of 256 twelve-bit coefficients
// (384 bytes each), then the 32-byte seed rho.
constexpr std::size_t kEncodedVectorSize = 3 * 384;
// The decapsulation key: the secret vector (1,152), the encapsulation key
// (1,184), H(ek) (32), z (32).
constexpr std::size_t kSkPublicOffset = kEncodedVectorSize;
constexpr std::size_t kSkHashOffset = kSkPublicOffset + kMlKemPublicKeySize;

const EVP_MD* sha3_256() {
    // The digest is fetched on first use and kept for the life of the process; if the fetch
    // throws, the next call tries again.
    static EVP_MD* const md = [] {
        EVP_MD* m = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
        if (m == nullptr) throw Fatal("SHA3-256 is not available from the crypto provider");
        return m;
    }();
    return md;
}

}  // namespace

MlKemKeyPair mlkem_keygen(const Secret<kMlKemSeedSize>& seed) {
    MlKemKeyPair kp;
    PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(kp.public_key.data(), kp.secret_key.data(), seed.data());
    return kp;
}

MlKemKeyPair mlkem_generate() { return mlkem_keygen(random_secret<kMlKemSeedSize>()); }

bool mlkem_public_key_valid(ByteView public_key) {
    if (public_key.size() != kMlKemPublicKeySize) return false;
    // Three bytes hold two coefficients; each must be a canonical residue.
    ByteReader r(public_key.first(kEncodedVectorSize));
    while (!r.at_end()) {
        const auto b = *r.bytes(3);
        // The middle byte is shared: its low half tops c0 and its high half starts c1. Bytes 01 0D
        // 00 give c0 = 0xD01 = 3329 and are refused; 00 0D 00 give 3328, the largest value
        // accepted.
        const unsigned c0 = b[0] | (unsigned{b[1]} & 0x0f) << 8;
        const unsigned c1 = b[1] >> 4 | unsigned{b[2]} << 4;
        if (c0 >= kQ || c1 >= kQ) return false;
    }
    return true;
}

// Compares the stored H(ek) with a fresh hash of the embedded encapsulation key; the secret vector
// and z are not covered.
bool mlkem_secret_key_valid(ByteView secret_key) {
    if (secret_key.size() != kMlKemSecretKeySize) return false;
    ByteArray<32> h;
    unsigned int len = 0;
    if (EVP_Digest(secret_key.data() + kSkPublicOffset, kMlKemPublicKeySize, h.data(), &len, sha3_256(), nullptr) !=
            1 ||
        len != h.size())
        throw Fatal("SHA3-256 digest failed");
    return equal_ct(h, secret_key.subspan(kSkHashOffset, 32));
}

std::optional<MlKemEncapsulation> mlkem_encapsulate(ByteView public_key, const Secret<kMlKemEncapsSeedSize>& m) {
    if (!mlkem_public_key_valid(public_key)) return std::nullopt;
    MlKemEncapsulation out;
    PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(out.ciphertext.data(), out.shared_secret.data(), public_key.data(),
                                                 m.data());
    return out;
}

std::optional<MlKemEncapsulation> mlkem_encapsulate(ByteView public_key) {
    // Checked here too, so a refused key draws no randomness.
    if (!mlkem_public_key_valid(public_key)) return std::nullopt;
    return mlkem_encapsulate(public_key, random_secret<kMlKemEncapsSeedSize>());
}

// A wrong length or a failed key hash gives nullopt. An altered ciphertext of the right length
// still yields a secret, just not the sender's.
std::optional<Key32> mlkem_decapsulate(ByteView secret_key, ByteView ciphertext) {
    if (ciphertext.size() != kMlKemCiphertextSize || !mlkem_secret_key_valid(secret_key)) return std::nullopt;
    Key32 ss;
    PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(ss.data(), ciphertext.data(), secret_key.data());
    return ss;
}

}  // namespace wendlar
