// Ratchet messages (encrypt and decrypt of one padded 1 KiB text) beside the
// raw cost of the primitive calls each message makes, in the same run: first
// within one chain, then with a Diffie-Hellman ratchet step on every message.
#include <sodium.h>

#include <cstdio>
#include <string>

#include "compare.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/ratchet.hpp"

using namespace wendlar;

namespace {

template <class T>
void sink(const T& v) {
    asm volatile("" : : "r"(&v) : "memory");
}

struct Pair {
    RatchetState a, b;
    explicit Pair(const Key32& root, const Key32& responder_secret)
        : a(init_ratchet(root, x25519_public(responder_secret))), b(init_responder_ratchet(root, responder_secret)) {}
};

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    const Bytes text(1020, 'x');
    const Bytes padded = pad_frame(text);  // 1024 bytes
    const ByteView ad = as_bytes(kChatAssociatedData);
    const Key32 root = random_secret<32>();
    const Key32 responder = random_secret<32>();

    // The raw calls of one message on each side: two HMACs for the chain
    // step, one HKDF for the key and nonce, one AEAD pass.
    const Key32 chain = random_secret<32>();
    const Nonce nonce{};
    const Bytes full_ad(ad.size() + kRatchetHeaderSize, 0x01);
    const Bytes sealed = seal_aead(chain, nonce, full_ad, padded);
    const std::uint8_t one = 0x01, two = 0x02;
    auto raw_side = [&](bool open) {
        sink(hmac_sha256(chain.view(), {ByteView(&one, 1)}));
        sink(hmac_sha256(chain.view(), {ByteView(&two, 1)}));
        ByteArray<44> material;
        hkdf_sha256({}, chain.view(), as_bytes(kRatchetMessageInfo), material);
        sink(material);
        if (open) {
            sink(open_aead(chain, nonce, full_ad, sealed));
        } else {
            sink(seal_aead(chain, nonce, full_ad, padded));
        }
    };
    // A ratchet step on receipt adds: two X25519 products, one X25519 public
    // key with its random secret, two root-step HKDFs.
    const auto peer_public = x25519_public(random_secret<32>());
    auto raw_step = [&] {
        sink(derive_x25519_shared(chain, peer_public));
        sink(random_secret<32>());
        sink(x25519_public(chain));
        sink(derive_x25519_shared(chain, peer_public));
        ByteArray<64> okm;
        hkdf_sha256(root.view(), chain.view(), as_bytes(kRatchetRootInfo), okm);
        hkdf_sha256(root.view(), chain.view(), as_bytes(kRatchetRootInfo), okm);
        sink(okm);
    };

    Pair one_chain(root, responder);
    {  // The responder's first receive makes its chains; after that Alice sends on.
        auto first = encrypt_ratchet_message(one_chain.a, padded, ad);
        if (!decrypt_ratchet_message(one_chain.b, first, ad)) return 1;
    }
    auto same_chain = bench::compare(
        [&] {
            auto msg = encrypt_ratchet_message(one_chain.a, padded, ad);
            auto plain = decrypt_ratchet_message(one_chain.b, msg, ad);
            if (!plain) std::abort();
            sink(*plain);
        },
        [&] {
            raw_side(false);
            raw_side(true);
        },
        2000);

    Pair turns(root, responder);
    bool a_sends = true;
    auto every_turn = bench::compare(
        [&] {
            RatchetState& from = a_sends ? turns.a : turns.b;
            RatchetState& to = a_sends ? turns.b : turns.a;
            auto msg = encrypt_ratchet_message(from, padded, ad);
            auto plain = decrypt_ratchet_message(to, msg, ad);
            if (!plain) std::abort();
            sink(*plain);
            a_sends = !a_sends;
        },
        [&] {
            raw_side(false);
            raw_step();
            raw_side(true);
        },
        200);

    std::printf("ratchet message: encrypt + decrypt of a padded 1 KiB text, beside its raw primitive calls\n");
    bench::report("one chain", same_chain, 1.5);
    bench::report("DH ratchet step every message", every_turn, 1.5);
    std::printf("messages per second: one chain %.0f, ratchet step every message %.0f\n", 1e9 / same_chain.subject_ns,
                1e9 / every_turn.subject_ns);
    return 0;
}
