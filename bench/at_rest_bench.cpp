// The at-rest envelope against the bare AEAD it is built on, in one run.
#include <sodium.h>

#include <string>

#include "compare.hpp"
#include "wendlar/core/crypto.hpp"

using namespace wendlar;

// Times sealing and opening of an at-rest envelope at 64 bytes, 4 KiB and 1 MiB. For each size it
// first makes one envelope and one raw ciphertext from the same key, label and plaintext, and the
// two opening lambdas then decrypt these again and again. The results go through bench::compare
// and are printed as a ratio to the direct libsodium call.
int main() {
    const auto key = random_secret<32>();
    const auto* ad = reinterpret_cast<const std::uint8_t*>(kContactsAtRestLabel.data());
    const std::size_t adlen = kContactsAtRestLabel.size();
    // The encryption below and the raw decryption must use the same nonce, or the tag check fails.
    std::uint8_t nonce[12] = {};
    std::printf("at-rest envelope beside raw ChaCha20-Poly1305 (goal at 1 MiB: within 1.05x)\n");
    for (std::size_t n : {std::size_t{64}, std::size_t{4096}, std::size_t{1} << 20}) {
        const int calls = n >= (1u << 20) ? 20 : 2000;
        // The AEAD appends a 16-byte tag, so 64 bytes of plaintext need 80 bytes of output.
        Bytes plaintext(n, 0x5a), raw_out(n + 16), raw_plain(n);
        auto env = seal_at_rest(key, kContactsAtRestLabel, plaintext);
        Bytes sealed(n + 16);
        crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plaintext.data(), n, ad, adlen, nullptr,
                                                  nonce, key.data());
        auto seal = bench::compare(
            [&] {
                auto e = seal_at_rest(key, kContactsAtRestLabel, plaintext);
                // The empty asm counts as a reader of the buffer, so the compiler cannot drop the
                // work as unused.
                asm volatile("" : : "r"(e.data()) : "memory");
            },
            [&] {
                crypto_aead_chacha20poly1305_ietf_encrypt(raw_out.data(), nullptr, plaintext.data(), n, ad, adlen,
                                                          nullptr, nonce, key.data());
                asm volatile("" : : "r"(raw_out.data()) : "memory");
            },
            calls);
        auto open = bench::compare(
            [&] {
                auto p = open_at_rest(key, kContactsAtRestLabel, env);
                asm volatile("" : : "r"(p->data()) : "memory");
            },
            [&] {
                int rc = crypto_aead_chacha20poly1305_ietf_decrypt(raw_plain.data(), nullptr, nullptr, sealed.data(),
                                                                   sealed.size(), ad, adlen, nonce, key.data());
                asm volatile("" : : "r"(rc) : "memory");
            },
            calls);
        // A goal of 0 makes report print the ratio without a verdict, so only the 1 MiB lines are
        // judged.
        const double goal = n >= (1u << 20) ? 1.05 : 0;
        bench::report("seal_at_rest " + std::to_string(n) + " B", seal, goal);
        bench::report("open_at_rest " + std::to_string(n) + " B", open, goal);
    }
    return 0;
}
