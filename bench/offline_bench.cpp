// Offline messages (seal and open of a 1 KiB plaintext on a channel pair)
// beside the raw cost of the primitive calls each message makes, in the same
// run: without a prekey, and with one mixed into every message.
#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "compare.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/offline.hpp"
#include "wendlar/core/pqkem.hpp"

using namespace wendlar;

namespace {

template <class T>
void sink(const T& v) {
    asm volatile("" : : "r"(&v) : "memory");
}

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    const Bytes text(1024, 'x');
    const Key32 root = random_secret<32>();
    const Identity alice_id = generate_identity();
    const Identity bob_id = generate_identity();
    OfflineChannel alice = new_offline_channel(root, alice_id.public_key(), bob_id.public_key());
    OfflineChannel bob = new_offline_channel(root, bob_id.public_key(), alice_id.public_key());

    // The raw calls of one message on each side: four HMACs for the chain step
    // and the message's key and nonce, one for the envelope nonce, one AEAD
    // pass over the chain message and one over the padded body (1,280 bytes
    // without a prekey, 2,304 with one).
    const Key32 key = random_secret<32>();
    const Nonce nonce{};
    const Bytes header(9, 0x01);
    const Bytes counter(8, 0x00);
    const Bytes padded_plain(1280, 0x02), padded_prekey(2304, 0x02);
    const Bytes inner_sealed = seal_aead(key, nonce, header, text);
    const Bytes outer_plain = seal_aead(key, nonce, counter, padded_plain);
    const Bytes outer_prekey = seal_aead(key, nonce, counter, padded_prekey);
    auto hmacs = [&](int count) {
        for (int i = 0; i < count; ++i) sink(hmac_sha256(key.view(), {as_bytes(kAsyncMessageKeyLabel)}));
    };
    auto raw_side = [&](bool open, bool with_prekey) {
        hmacs(5);
        const Bytes& padded = with_prekey ? padded_prekey : padded_plain;
        const Bytes& outer = with_prekey ? outer_prekey : outer_plain;
        if (open) {
            sink(open_aead(key, nonce, counter, outer));
            sink(open_aead(key, nonce, header, inner_sealed));
        } else {
            sink(seal_aead(key, nonce, header, text));
            sink(seal_aead(key, nonce, counter, padded));
        }
    };

    // A prekey of Bob's. Opening a message uses its secret up, so the
    // subject puts the secret back after each message (one map insertion).
    const auto published = *generate_prekeys(bob.prekeys, bob_id, 1, UINT64_MAX);
    const PublicPrekey& prekey = published[0];
    const PrekeySecret secret = bob.prekeys.at(prekey.id);
    // Its raw calls: the sender draws an ephemeral key, computes its public
    // key and one X25519 product, encapsulates (with 32 random bytes) and
    // mixes (one HMAC); the receiver computes one X25519 product,
    // decapsulates and mixes.
    const Key32 ephemeral = random_secret<32>();
    const auto kem = *mlkem_encapsulate(prekey.mlkem_public);
    auto raw_prekey = [&] {
        sink(random_secret<32>());
        sink(x25519_public(ephemeral));
        sink(derive_x25519_shared(ephemeral, prekey.x25519_public));
        sink(mlkem_encapsulate(prekey.mlkem_public));
        hmacs(1);
        sink(derive_x25519_shared(secret.x25519_secret, prekey.x25519_public));
        sink(mlkem_decapsulate(secret.mlkem_secret, kem.ciphertext));
        hmacs(1);
    };

    auto plain = bench::compare(
        [&] {
            auto envelope = seal_async_message(alice, text);
            auto opened = open_async_message(bob, *envelope);
            if (!opened) std::abort();
            sink(*opened);
        },
        [&] {
            raw_side(false, false);
            raw_side(true, false);
        },
        2000);

    auto mixed = bench::compare(
        [&] {
            auto envelope = seal_async_message(alice, text, &prekey);
            auto opened = open_async_message(bob, *envelope);
            if (!opened) std::abort();
            sink(*opened);
            bob.prekeys.insert_or_assign(prekey.id, secret);
        },
        [&] {
            raw_side(false, true);
            raw_prekey();
            raw_side(true, true);
        },
        200);

    std::printf("offline message: seal + open of a 1 KiB plaintext, beside its raw primitive calls\n");
    bench::report("without a prekey", plain, 1.3);
    bench::report("with a prekey (X25519 + ML-KEM-768)", mixed, 1.3);
    std::printf("messages per second: without a prekey %.0f, with a prekey %.0f\n", 1e9 / plain.subject_ns,
                1e9 / mixed.subject_ns);
    return 0;
}
