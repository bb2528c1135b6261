/*
 * Wraps libsodium, OpenSSL's HKDF and the kernel's random source into the operations the rest of
 * the program uses: random bytes, hashing, key derivation, authenticated encryption, X25519,
 * storage envelopes and padded frames. The hashing, encryption and X25519 functions run
 * ensure_sodium() before their first library call. Storage envelopes combine the other pieces: a
 * random salt and the label turn the storage key into a key for one envelope, which then encrypts
 * the content. Input that fails to open or unpad yields an empty optional, while a failing library
 * or random source throws Fatal, except in try_random_bytes, which returns the error.
 */
#include "wendlar/core/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "wendlar/core/error.hpp"

namespace wendlar {

namespace {

constexpr std::string_view kAtRestInfoPrefix = "wendlar/v1/at-rest/";
constexpr std::string_view kMediaAtRestLabel = "wendlar/media-at-rest/v1";

// libsodium's one-time initialisation; it must run before its first use.
struct SodiumInit {
    SodiumInit() {
        // sodium_init returns 1 when the library is already initialised, so only negative values
        // count as failure.
        if (sodium_init() < 0) throw Fatal("libsodium could not be initialised");
    }
};
// A function-local static is initialised once even when threads race to it; if the constructor
// throws, the next call tries again.
void ensure_sodium() { static const SodiumInit init; }

EVP_KDF* hkdf_algorithm() {
    // Fetched once and kept for the life of the process, so it is never freed. A throw leaves the
    // static uninitialised and a later call fetches again.
    static EVP_KDF* const kdf = [] {
        EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
        if (k == nullptr) throw Fatal("HKDF is not available from the crypto provider");
        return k;
    }();
    return kdf;
}

}  // namespace

Bytes media_at_rest_label(std::string_view media_id) {
    ByteWriter w(kMediaAtRestLabel.size() + 1 + media_id.size());
    // The zero byte marks where the fixed label ends and the identifier begins.
    w.text(kMediaAtRestLabel).u8(0).text(media_id);
    return std::move(w).take();
}

namespace {

// Fills `out` from getrandom; the errno of a failing source, or 0.
int fill_random(std::span<std::uint8_t> out) noexcept {
    std::size_t done = 0;
    // getrandom may deliver fewer bytes than requested, so the loop continues from what is already
    // filled. On an error the buffer may be partly written and must not be used.
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            // A signal interrupted the call before it delivered anything; done is unchanged, so
            // the same range is requested again.
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
    if (const int err = fill_random(out); err != 0) throw Fatal("OS CSPRNG: " + Error::os(err).message);
}

Result<void> try_random_bytes(std::span<std::uint8_t> out) {
    if (const int err = fill_random(out); err != 0) return fail("rng: " + Error::os(err).message);
    return {};
}

std::uint32_t random_uniform(std::uint32_t upper_bound) {
    // Rejection sampling over the largest multiple of upper_bound.
    const std::uint32_t limit = UINT32_MAX - UINT32_MAX % upper_bound;
    for (;;) {
        std::uint32_t v;
        random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
        if (v < limit) return v % upper_bound;
    }
}

Digest hash_sha256(ByteView data) {
    ensure_sodium();
    Digest out;
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
}

Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
    ensure_sodium();
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key.data(), key.size());
    // The parts run together as one message without lengths or separators: {"ab", "c"} and {"a",
    // "bc"} give the same result. Part boundaries therefore have to follow from the caller's own
    // format.
    for (auto p : parts) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
    Digest out;
    crypto_auth_hmacsha256_final(&st, out.data());
    // The state was built from the key, so it is not left on the stack.
    wipe(&st, sizeof st);
    return out;
}

Key32 compute_hmac(const Key32& key, std::initializer_list<ByteView> parts) {
    auto mac = hmac_sha256(key.view(), parts);
    Key32 out(mac);
    // The key type wipes itself but the plain digest does not, so this second copy is erased by
    // hand.
    wipe(mac);
    return out;
}

Key32 derive_channel_secret(const Key32& key, std::string_view label, std::span<const std::uint8_t, 32> value,
                            ByteView extra) {
    return compute_hmac(key, {as_bytes(label), value, extra});
}

Nonce derive_nonce(const Key32& key, std::string_view label, ByteView data) {
    // The nonce is the start of the MAC, cut to the nonce size. It is deterministic: the same key,
    // label and data always give the same nonce, so distinct messages under one encryption key
    // need distinct data here.
    const auto mac = hmac_sha256(key.view(), {as_bytes(label), data});
    Nonce out;
    std::memcpy(out.data(), mac.data(), out.size());
    return out;
}

void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf_algorithm());
    if (ctx == nullptr) throw Fatal("HKDF context could not be created");
    // A zero-length salt must still be a non-null pointer, or the derivation fails.
    static const std::uint8_t kEmpty[1] = {0};
    // OSSL_PARAM takes non-const pointers even for inputs; the derivation only reads them, which
    // is why the cast is acceptable.
    auto ptr = [](ByteView v) { return const_cast<std::uint8_t*>(v.empty() ? kEmpty : v.data()); };
    OSSL_PARAM params[5] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
        OSSL_PARAM_construct_end(),
    };
    // The result is kept rather than tested at once so that the context is freed on the failure
    // path too. HKDF-SHA256 can produce at most 255 * 32 = 8160 bytes; a longer request fails
    // here.
    int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);  // clears its copies of the key material
    if (ok != 1) throw Fatal("HKDF-SHA256 derivation failed");
}

Key32 hkdf_sha256_key(ByteView salt, ByteView ikm, ByteView info) {
    Key32 out;
    hkdf_sha256(salt, ikm, info, out.span());
    return out;
}

namespace {

// `buffer` holds the plaintext and gains the tag.
void seal_aead_in_place(const Key32& key, const Nonce& nonce, ByteView aad, Bytes& buffer) {
    ensure_sodium();
    if (buffer.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX)
        throw Fatal("ChaCha20-Poly1305 encryption does not fail for valid inputs");
    // The plaintext length is taken before the buffer grows, because it is also the offset of the
    // tag.
    const std::size_t n = buffer.size();
    buffer.resize(n + kTagSize);
    // Input and output are the same memory, so ciphertext replaces plaintext. The pointers are
    // read after the resize, which could have moved the buffer.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buffer.data(), buffer.data() + n, nullptr, buffer.data(), n,
                                                       aad.data(), aad.size(), nullptr, nonce.data(), key.data());
}

}  // namespace

Bytes seal_aead(const Key32& key, const Nonce& nonce, ByteView aad, ByteView plaintext) {
    Bytes out;
    // Room for the tag is reserved before the plaintext goes in. Otherwise the later resize could
    // reallocate and leave the plaintext in freed memory.
    out.reserve(plaintext.size() + kTagSize);
    out.assign(plaintext.begin(), plaintext.end());
    seal_aead_in_place(key, nonce, aad, out);
    return out;
}

std::optional<Bytes> open_aead(const Key32& key, const Nonce& nonce, ByteView aad, ByteView sealed) {
    ensure_sodium();
    // The first test protects the subtraction in the second, which would wrap around for input
    // shorter than a tag.
    if (sealed.size() < kTagSize || sealed.size() - kTagSize > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX)
        return std::nullopt;
    const std::size_t n = sealed.size() - kTagSize;
    // The tag is checked before anything is decrypted, straight into the result.
    Bytes out(n);
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, sealed.data(), n, sealed.data() + n,
                                                           aad.data(), aad.size(), nonce.data(), key.data()) != 0)
        return std::nullopt;
    return out;
}

std::optional<Key32> derive_x25519_shared(const Key32& own_secret, ByteView peer_public) {
    ensure_sodium();
    // crypto_scalarmult takes a bare pointer and reads a fixed number of bytes, so the length has
    // to be checked here.
    if (peer_public.size() != crypto_scalarmult_BYTES) return std::nullopt;
    // crypto_scalarmult clamps its own copy of the scalar and refuses an
    // all-zero result (a peer key of small order).
    Key32 shared;
    if (crypto_scalarmult(shared.data(), own_secret.data(), peer_public.data()) != 0) {
        shared.clear();
        return std::nullopt;
    }
    return shared;
}

ByteArray<32> x25519_public(const Key32& secret) {
    ensure_sodium();
    ByteArray<32> out;
    crypto_scalarmult_base(out.data(), secret.data());
    return out;
}

namespace {
Key32 at_rest_key(const Key32& storage_key, ByteView salt, ByteView label) {
    // The label is part of the derivation input, so the same salt and storage key still give
    // different keys for different labels.
    Bytes info = concat({as_bytes(kAtRestInfoPrefix), label});
    return hkdf_sha256_key(salt, storage_key.view(), info);
}
// A constant nonce is acceptable only because each envelope has its own key, derived from a fresh
// random salt. It must not be used with a key that encrypts more than one message.
const Nonce kZeroNonce{};
}  // namespace

Bytes seal_at_rest(const Key32& storage_key, ByteView label, ByteView plaintext) {
    ensure_sodium();
    const std::size_t n = plaintext.size();
    if (n > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX)
        throw Fatal("ChaCha20-Poly1305 encryption does not fail for valid inputs");
    // The envelope is laid out as salt, ciphertext, tag, and is allocated at full size so the
    // pointers into it stay valid.
    Bytes out(kAtRestOverhead + n);
    // The salt has to be in place before the key is derived from it.
    random_bytes(std::span(out.data(), kAtRestSaltSize));
    Key32 file_key = at_rest_key(storage_key, ByteView(out.data(), kAtRestSaltSize), label);
    std::uint8_t* body = out.data() + kAtRestSaltSize;
    // Encrypting from the caller's buffer straight into the result is the one copy.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(body, body + n, nullptr, plaintext.data(), n, label.data(),
                                                       label.size(), nullptr, kZeroNonce.data(), file_key.data());
    return out;
}

std::optional<Bytes> open_at_rest(const Key32& storage_key, ByteView label, ByteView envelope) {
    // Only the salt's length is checked here; a remainder too short for a tag is refused by
    // open_aead.
    if (envelope.size() < kAtRestSaltSize) return std::nullopt;
    Key32 file_key = at_rest_key(storage_key, envelope.first(kAtRestSaltSize), label);
    return open_aead(file_key, kZeroNonce, label, envelope.subspan(kAtRestSaltSize));
}

Bytes pad_frame(ByteView payload) {
    const std::size_t framed = 4 + payload.size();
    // Rounds up to a whole number of blocks. With 256-byte blocks, a 252-byte payload is framed as
    // 256 and stays at 256, while 253 makes 257, and (257 + 255) / 256 = 2 blocks, or 512.
    const std::size_t total = (framed + kPadBlock - 1) / kPadBlock * kPadBlock;
    // Zero-filled, so whatever follows the payload is already valid padding.
    Bytes out(total, 0);
    store_u32_be(out.data(), static_cast<std::uint32_t>(payload.size()));
    if (!payload.empty()) std::memcpy(out.data() + 4, payload.data(), payload.size());
    return out;
}

std::optional<ByteView> unpad_frame(ByteView frame) {
    if (frame.size() < 4) return std::nullopt;
    const std::uint64_t len = load_u32_be(frame.data());
    // The stated length is compared with what follows the prefix; the check above keeps the
    // subtraction from wrapping. Padding is not inspected.
    if (frame.size() - 4 < len) return std::nullopt;
    // The result points into the frame, which must outlive it.
    return frame.subspan(4, static_cast<std::size_t>(len));
}

}  // namespace wendlar
