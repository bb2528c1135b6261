// A full handshake (both halves in memory, through the pairwise root and the
// safety emoji) beside the sum of the primitive operations it is made of,
// each timed on its own in the same run.
#include <sodium.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "compare.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/handshake.hpp"
#include "wendlar/core/identity.hpp"

extern "C" {
#include "kem.h"
}

using namespace wendlar;

namespace {

// Times whole handshakes between two fixed identities, then compares the best time with a floor
// built from single cryptographic operations. Each operation is a row in a table with the number
// of times a handshake uses it, and the floor is the sum of count times best time. Both sides are
// measured in the same loop of alternating blocks after one untimed run. Results pass through an
// empty asm statement that takes their address, which keeps the compiler from removing the work.
template <class T>
void sink(const T& v) {
    asm volatile("" : : "r"(&v) : "memory");
}

// The timings include one indirect call through std::function. The huge starting value of best_ns
// makes the first measured block replace it.
struct Primitive {
    const char* name;
    int count;  // times per handshake
    std::function<void()> run;
    double best_ns = 1e300;
};

}  // namespace

int main() {
    // sodium_init returns a negative value only on failure; 1 means it was already initialised and
    // is fine.
    if (sodium_init() < 0) return 1;
    const Identity alice = generate_identity();
    const Identity bob = generate_identity();

    auto handshake = [&] {
        HandshakeKeys keys = generate_handshake_keys();
        auto initiator = build_handshake_auth(keys.hello, alice);
        const Bytes wire = encode_handshake_auth(initiator->auth);
        auto auth = decode_handshake_auth(wire);
        // The handshake keys are moved away here, so build_handshake_auth has to read keys.hello
        // before this step.
        auto responder = accept_handshake_auth(std::move(keys), *auth, bob);
        const HandshakeConfirm confirm = encode_handshake_confirm(*responder);
        auto peer = check_handshake_confirm(*initiator, confirm);
        const Key32 root_i = derive_pairwise_root(initiator->session_key);
        const Key32 root_r = derive_pairwise_root(responder->session_key);
        const std::string emoji_i = derive_safety_emoji(root_i);
        const std::string emoji_r = derive_safety_emoji(root_r);
        // Both ends must arrive at the same emoji; a handshake that failed would give a time that
        // means nothing, so the run stops.
        if (!peer || emoji_i != emoji_r) std::abort();
        sink(emoji_i);
    };

    // Inputs of the primitives, made once.
    const auto seed = random_secret<64>();
    const auto m = random_secret<32>();
    ByteArray<kMlKemPublicKeySize> pk;
    Secret<kMlKemSecretKeySize> sk;
    MlKemCiphertext ct;
    Key32 ss;
    // The derand variants take their randomness as an argument. Drawing it is therefore not part
    // of the key generation and encapsulation rows and is counted in the random rows instead.
    PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(pk.data(), sk.data(), seed.data());
    PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(ct.data(), ss.data(), pk.data(), m.data());
    const Key32 x_secret = random_secret<32>();
    const auto x_public = x25519_public(random_secret<32>());
    const Bytes signed_msg(kHandshakeSignedSize, 0x5a);
    // Made with Alice's key over the same bytes that the verify row checks, so that row measures a
    // successful verification.
    const Signature sig = alice.sign(signed_msg);
    const Bytes ikm(64, 0x11);
    // Only the lengths of these HKDF inputs matter for the timing; the fill bytes are arbitrary.
    const Bytes session_info(kHybridKemInfo.size() + kTranscriptSize, 0x22);
    const Key32 root = random_secret<32>();

    // The lambdas hold references to the inputs above, which must stay alive as long as this
    // table. A count of 2 covers both halves of the handshake.
    std::vector<Primitive> prims = {
        {"ML-KEM-768 keygen", 1,
         [&] {
             MlKemPublicKey p;
             MlKemSecretKey s;
             PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(p.data(), s.data(), seed.data());
             sink(p);
         }},
        {"ML-KEM-768 encaps", 1,
         [&] {
             MlKemCiphertext c;
             Key32 k;
             PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(c.data(), k.data(), pk.data(), m.data());
             sink(c);
         }},
        {"ML-KEM-768 decaps", 1,
         [&] {
             Key32 k;
             PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(k.data(), ct.data(), sk.data());
             sink(k);
         }},
        {"X25519 public key", 2, [&] { sink(x25519_public(x_secret)); }},
        {"X25519 shared secret", 2, [&] { sink(derive_x25519_shared(x_secret, x_public)); }},
        {"Ed25519 sign (2362 B)", 2, [&] { sink(alice.sign(signed_msg)); }},
        {"Ed25519 verify (2362 B)", 2,
         [&] {
             if (crypto_sign_ed25519_verify_detached(sig.data(), signed_msg.data(), signed_msg.size(),
                                                     alice.public_key().data()) != 0)
                 std::abort();
         }},
        {"HKDF session key (info 2357 B)", 2, [&] { sink(hkdf_sha256_key({}, ikm, session_info)); }},
        {"HKDF safety emoji", 2, [&] { sink(hkdf_sha256_key({}, root.view(), as_bytes(kSafetyEmojiInfo))); }},
        {"HMAC pairwise root", 2, [&] { sink(hmac_sha256(root.view(), {as_bytes(kPairwiseRootLabel)})); }},
        {"random 32 B", 3, [&] { sink(random_secret<32>()); }},
        {"random 64 B", 1, [&] { sink(random_secret<64>()); }},
    };

    // Alternating blocks; the fastest block of each is kept.
    constexpr int kBlocks = 15, kHandshakes = 40, kPrimCalls = 200;
    // One untimed pass over everything keeps first-call costs out of the first block.
    handshake();
    for (auto& p : prims) p.run();
    double best_handshake = 1e300;
    for (int b = 0; b < kBlocks; ++b) {
        best_handshake = std::min(best_handshake, bench::time_block(handshake, kHandshakes));
        // The reference is needed because best_ns is updated in place; a copy would lose the
        // result.
        for (auto& p : prims) p.best_ns = std::min(p.best_ns, bench::time_block(p.run, kPrimCalls));
    }
    double sum = 0;
    std::printf("primitive operations of one handshake, each timed on its own:\n");
    for (const auto& p : prims) {
        std::printf("  %-34s %d x %9.0f ns = %9.0f ns\n", p.name, p.count, p.best_ns, p.count * p.best_ns);
        // An operation that runs twice at 50,000 ns adds 100,000 ns to the floor.
        sum += p.count * p.best_ns;
    }
    // The sum stands in as the floor: a handshake of 500,000 ns over a sum of 400,000 ns gives
    // 1.25, which still meets the goal.
    bench::report("full handshake (both halves, in memory)", {best_handshake, sum}, 1.25);
    std::printf("handshakes per second: %.0f\n", 1e9 / best_handshake);
    return 0;
}
