// ML-KEM-768 (FIPS 203): deterministic key generation from a 64-byte seed
// d || z, encapsulation with caller-supplied 32-byte randomness, and
// decapsulation with implicit rejection. Both key checks of the standard are
// made: an encapsulation key whose coefficients are not all below q, and a
// decapsulation key whose stored hash of its encapsulation key does not
// match, are refused (absent) before they are used.
#pragma once

#include <cstddef>
#include <optional>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

inline constexpr std::size_t kMlKemPublicKeySize = 1184;
inline constexpr std::size_t kMlKemSecretKeySize = 2400;
inline constexpr std::size_t kMlKemCiphertextSize = 1088;
inline constexpr std::size_t kMlKemSharedSecretSize = 32;
inline constexpr std::size_t kMlKemSeedSize = 64;        // d || z
inline constexpr std::size_t kMlKemEncapsSeedSize = 32;  // m

using MlKemPublicKey = ByteArray<kMlKemPublicKeySize>;
using MlKemCiphertext = ByteArray<kMlKemCiphertextSize>;
using MlKemSecretKey = Secret<kMlKemSecretKeySize>;

struct MlKemKeyPair {
    MlKemPublicKey public_key{};
    MlKemSecretKey secret_key;
};

struct MlKemEncapsulation {
    MlKemCiphertext ciphertext{};
    Key32 shared_secret;
};

MlKemKeyPair mlkem_keygen(const Secret<kMlKemSeedSize>& seed);
// From 64 bytes of the OS random source.
MlKemKeyPair mlkem_generate();

// The encapsulation-key check: 1,184 bytes whose twelve-bit coefficients are
// all below q = 3329 (so that decoding and encoding again gives the same bytes).
bool mlkem_public_key_valid(ByteView public_key);
// The decapsulation-key check: 2,400 bytes whose stored H(ek) is the SHA3-256
// of the encapsulation key they hold.
bool mlkem_secret_key_valid(ByteView secret_key);

// Absent when `public_key` fails its check.
std::optional<MlKemEncapsulation> mlkem_encapsulate(ByteView public_key, const Secret<kMlKemEncapsSeedSize>& m);
// With 32 bytes of the OS random source.
std::optional<MlKemEncapsulation> mlkem_encapsulate(ByteView public_key);

// Absent when the secret key fails its check or the ciphertext is not 1,088
// bytes. A ciphertext that was not made for this key gives an unrelated
// secret (implicit rejection), never absent.
std::optional<Key32> mlkem_decapsulate(ByteView secret_key, ByteView ciphertext);

}  // namespace wendlar
