#include "wendlar/core/media.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "wendlar/core/error.hpp"
#include "wendlar/core/utf8.hpp"

namespace wendlar {

namespace {

constexpr std::string_view kChunkNonceLabel = "wendlar/v1/media/chunk-nonce";
constexpr std::string_view kChunkTokenLabel = "wendlar/v1/media-chunk";
constexpr std::size_t kChunkAadSize = kMediaSaltSize + 4 + 4;

// The chunks are sealed and opened with the crypto provider's ChaCha20-
// Poly1305 (the same RFC 8439 construction as seal_aead/open_aead) and hashed
// with its SHA-256: both use the processor's vector and SHA instructions,
// which matters for items of many megabytes. One cipher context keeps the key
// schedule for the whole item; freeing it clears the key.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
struct DigestCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using DigestCtx = std::unique_ptr<EVP_MD_CTX, DigestCtxFree>;

[[noreturn]] void provider_failure(const char* what) { throw Fatal(std::string("media encryption: ") + what); }

CipherCtx new_cipher(const Key32& key, bool encrypt) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) provider_failure("no cipher context");
    const int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr)
                           : EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
    if (ok != 1) provider_failure("cipher set-up failed");
    return ctx;
}

class RunningDigest {
public:
    RunningDigest() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) provider_failure("digest set-up failed");
    }
    void update(ByteView data) {
        if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) provider_failure("digest failed");
    }
    Digest finish() {
        Digest out;
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &n) != 1 || n != out.size()) provider_failure("digest failed");
        return out;
    }

private:
    DigestCtx ctx_;
};

ByteArray<kChunkAadSize> chunk_aad(const MediaSalt& salt, std::uint32_t index, std::uint32_t count) {
    ByteArray<kChunkAadSize> aad;
    std::memcpy(aad.data(), salt.data(), salt.size());
    store_u32_be(aad.data() + kMediaSaltSize, index);
    store_u32_be(aad.data() + kMediaSaltSize + 4, count);
    return aad;
}

// Seals MEDIA_CHUNK_SIZE bytes of `plaintext` into `out` (ciphertext, tag).
void seal_chunk(EVP_CIPHER_CTX* ctx, const Nonce& nonce, ByteView aad, const std::uint8_t* plaintext,
                std::uint8_t* out) {
    int n = 0;
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(ctx, out, &n, plaintext, static_cast<int>(MEDIA_CHUNK_SIZE)) != 1 ||
        EVP_EncryptFinal_ex(ctx, out + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), out + MEDIA_CHUNK_SIZE) != 1)
        provider_failure("chunk sealing failed");
}

// Opens one sealed chunk into `out` (MEDIA_CHUNK_SIZE bytes); false when the
// tag does not verify.
bool open_chunk(EVP_CIPHER_CTX* ctx, const Nonce& nonce, ByteView aad, ByteView sealed, std::uint8_t* out) {
    int n = 0;
    auto* tag = const_cast<std::uint8_t*>(sealed.data() + MEDIA_CHUNK_SIZE);
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
        EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
        EVP_DecryptUpdate(ctx, out, &n, sealed.data(), static_cast<int>(MEDIA_CHUNK_SIZE)) != 1)
        provider_failure("chunk opening failed");
    return EVP_DecryptFinal_ex(ctx, out + n, &n) == 1;
}

}  // namespace

Nonce derive_media_chunk_nonce(const Key32& key, const MediaSalt& salt, std::uint32_t index) {
    std::uint8_t i[4];
    store_u32_be(i, index);
    Digest mac = hmac_sha256(key.view(), {as_bytes(kChunkNonceLabel), salt, i});
    Nonce nonce;
    std::memcpy(nonce.data(), mac.data(), nonce.size());
    wipe(mac);
    return nonce;
}

ByteArray<32> derive_media_chunk_token(const MediaSalt& salt, std::uint32_t index) {
    std::uint8_t i[4];
    store_u32_be(i, index);
    return hmac_sha256(salt, {as_bytes(kChunkTokenLabel), i});
}

std::optional<EncryptedMedia> encrypt_media(ByteView content, std::string_view mime, std::uint64_t expiry) {
    if (content.size() > MEDIA_ENCRYPT_MAX_BYTES || mime.size() > MEDIA_MAX_MIME_LEN) return std::nullopt;

    EncryptedMedia media;
    media.mime = std::string(mime);
    media.key = random_secret<kKeySize>();
    media.salt = random_array<kMediaSaltSize>();
    media.size = content.size();
    media.expiry = expiry;
    const std::size_t count = content.empty() ? 1 : (content.size() + MEDIA_CHUNK_SIZE - 1) / MEDIA_CHUNK_SIZE;
    media.chunk_count = static_cast<std::uint32_t>(count);
    media.chunks.reserve(count);

    CipherCtx ctx = new_cipher(media.key, true);
    RunningDigest digest;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t offset = std::size_t{i} * MEDIA_CHUNK_SIZE;
        const std::size_t have = std::min(MEDIA_CHUNK_SIZE, content.size() - offset);
        const auto aad = chunk_aad(media.salt, i, media.chunk_count);
        const Nonce nonce = derive_media_chunk_nonce(media.key, media.salt, i);
        Bytes& sealed = media.chunks.emplace_back(kMediaSealedChunkSize);
        if (have == MEDIA_CHUNK_SIZE) {
            // A full chunk is sealed straight from the content: no copy.
            seal_chunk(ctx.get(), nonce, aad, content.data() + offset, sealed.data());
        } else {
            // The last, short chunk is filled up with zeros in a buffer that
            // is wiped when it goes.
            SecretBytes last(Bytes(MEDIA_CHUNK_SIZE, 0));
            if (have != 0) std::memcpy(last.data(), content.data() + offset, have);
            seal_chunk(ctx.get(), nonce, aad, last.data(), sealed.data());
        }
        digest.update(sealed);
    }
    media.digest = digest.finish();
    return media;
}

std::optional<Bytes> decrypt_media(const MediaHeader& header, std::span<const Bytes> chunks) {
    const std::uint64_t count = header.chunk_count;
    if (count != chunks.size() || count > MEDIA_MAX_CHUNKS || count * MEDIA_CHUNK_SIZE < header.size)
        return std::nullopt;
    // Every chunk must be the length encrypt_media gives it, so that the
    // plaintexts always cover the header's size.
    for (const Bytes& c : chunks)
        if (c.size() != kMediaSealedChunkSize) return std::nullopt;

    RunningDigest digest;
    for (const Bytes& c : chunks) digest.update(c);
    if (!equal_ct(digest.finish(), header.digest)) return std::nullopt;

    SecretBytes plain(Bytes(static_cast<std::size_t>(count) * MEDIA_CHUNK_SIZE));
    if (count != 0) {
        CipherCtx ctx = new_cipher(header.key, false);
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto aad = chunk_aad(header.salt, i, header.chunk_count);
            const Nonce nonce = derive_media_chunk_nonce(header.key, header.salt, i);
            if (!open_chunk(ctx.get(), nonce, aad, chunks[i], plain.data() + std::size_t{i} * MEDIA_CHUNK_SIZE))
                return std::nullopt;  // `plain` wipes what was opened so far
        }
    }
    Bytes out = std::move(plain.raw());
    wipe(out.data() + header.size, out.size() - static_cast<std::size_t>(header.size));
    out.resize(static_cast<std::size_t>(header.size));
    return out;
}

Bytes encode_media_header(const MediaHeader& header) {
    if (header.mime.size() > MEDIA_MAX_MIME_LEN) throw Fatal("media header with a MIME type over 64 bytes");
    ByteWriter w(kMediaHeaderFixedSize + header.mime.size());
    w.bytes(header.salt)
        .bytes(header.key.view())
        .u64(header.size)
        .u32(header.chunk_count)
        .bytes(header.digest)
        .u64(header.expiry)
        .u8(static_cast<std::uint8_t>(header.mime.size()))
        .text(header.mime);
    return std::move(w).take();
}

std::optional<MediaHeader> parse_media_header(ByteView bytes) {
    if (bytes.size() < kMediaHeaderFixedSize) return std::nullopt;
    ByteReader r(bytes);
    MediaHeader h;
    auto salt = r.array<kMediaSaltSize>();
    if (!salt || !r.read_into(h.key.span())) return std::nullopt;
    h.salt = *salt;
    auto size = r.u64();
    auto count = r.u32();
    auto digest = r.array<kDigestSize>();
    auto expiry = r.u64();
    auto mime_len = r.u8();
    if (!size || !count || !digest || !expiry || !mime_len || *mime_len > MEDIA_MAX_MIME_LEN) return std::nullopt;
    auto mime = r.bytes(*mime_len);
    if (!mime || !r.at_end() || !is_valid_utf8(*mime)) return std::nullopt;
    h.size = *size;
    h.chunk_count = *count;
    h.digest = *digest;
    h.expiry = *expiry;
    h.mime = std::string(as_text(*mime));
    return h;
}

}  // namespace wendlar
