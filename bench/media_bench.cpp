// Media encryption and decryption of 16 MiB beside the bare AEAD of the same
// bytes, in one run. The goals are for the functions the program calls
// (encrypt_media_shared, decrypt_media_shared: the chunk work shared among
// threads); the floor is seal_aead / open_aead over the whole item at once,
// which like the media functions return fresh buffers. For reference the
// core's one-thread encrypt_media and decrypt_media, the same AEAD into a
// buffer that is already mapped, the crypto provider's faster
// ChaCha20-Poly1305 and the digest that the media format requires over all
// the ciphertext are printed too.
#include <openssl/evp.h>
#include <sodium.h>

#include "compare.hpp"
#include "histdb/media_crypto.hpp"
#include "wendlar/core/media.hpp"

using namespace wendlar;

namespace {

void provider_aead(const Key32& key, const std::uint8_t* in, std::size_t n, std::uint8_t* out, bool encrypt) {
    static EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const std::uint8_t nonce[12] = {};
    int len = 0;
    EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce, encrypt ? 1 : 0);
    if (!encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, out + n);  // tag checked at the end
    EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n));
    EVP_CipherFinal_ex(ctx, out + len, &len);
}

}  // namespace

int main() {
    constexpr std::size_t n = 16u << 20;
    const Bytes content(n, 0x3c);
    const auto key = random_secret<32>();
    const std::uint8_t nonce[12] = {};
    Bytes sealed(n + 16), opened(n), scratch(n + 16);
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, content.data(), n, nullptr, 0, nullptr, nonce,
                                              key.data());
    const EncryptedMedia media = encrypt_media(content, "video/mp4", 0).value();

    auto encrypt = [&] {
        auto m = encrypt_media_shared(content, "video/mp4", 0);
        asm volatile("" : : "r"(m->chunks.data()) : "memory");
    };
    auto decrypt = [&] {
        auto p = decrypt_media_shared(media, media.chunks);
        asm volatile("" : : "r"(p->data()) : "memory");
    };
    auto encrypt_one_thread = [&] {
        auto m = encrypt_media(content, "video/mp4", 0);
        asm volatile("" : : "r"(m->chunks.data()) : "memory");
    };
    auto decrypt_one_thread = [&] {
        auto p = decrypt_media(media, media.chunks);
        asm volatile("" : : "r"(p->data()) : "memory");
    };
    auto digest = [&] {
        MediaDigest d;
        for (const Bytes& c : media.chunks) d.update(c);
        auto out = d.finish();
        asm volatile("" : : "r"(out.data()) : "memory");
    };
    auto raw_seal = [&] {
        crypto_aead_chacha20poly1305_ietf_encrypt(scratch.data(), nullptr, content.data(), n, nullptr, 0, nullptr,
                                                  nonce, key.data());
        asm volatile("" : : "r"(scratch.data()) : "memory");
    };
    auto raw_open = [&] {
        int rc = crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), nullptr, nullptr, sealed.data(),
                                                           sealed.size(), nullptr, 0, nonce, key.data());
        asm volatile("" : : "r"(rc) : "memory");
    };
    const Nonce zero_nonce{};
    auto seal = [&] {
        auto c = seal_aead(key, zero_nonce, {}, content);
        asm volatile("" : : "r"(c.data()) : "memory");
    };
    auto open = [&] {
        auto p = open_aead(key, zero_nonce, {}, sealed);
        asm volatile("" : : "r"(p->data()) : "memory");
    };
    auto provider_seal = [&] { provider_aead(key, content.data(), n, scratch.data(), true); };

    std::printf("media of 16 MiB beside raw ChaCha20-Poly1305 of the same bytes (goal <= 1.2x), %u helper threads\n",
                default_media_helpers());
    bench::report("encrypt_media_shared 16 MiB beside seal_aead", bench::compare(encrypt, seal, 3, 9), 1.2);
    bench::report("decrypt_media_shared 16 MiB beside open_aead", bench::compare(decrypt, open, 3, 9), 1.2);
    bench::report("encrypt_media, one thread (info)", bench::compare(encrypt_one_thread, seal, 3, 9));
    bench::report("decrypt_media, one thread (info)", bench::compare(decrypt_one_thread, open, 3, 9));
    bench::report("digest of the chunks beside open_aead (info)", bench::compare(digest, open, 3, 9));
    bench::report("encrypt_media_shared beside AEAD, mapped output (info)", bench::compare(encrypt, raw_seal, 3, 9));
    bench::report("decrypt_media_shared beside AEAD, mapped output (info)", bench::compare(decrypt, raw_open, 3, 9));
    bench::report("encrypt_media_shared beside provider AEAD (info)", bench::compare(encrypt, provider_seal, 3, 9));
    return 0;
}
