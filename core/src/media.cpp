/*
 * Encrypts a media item as equal-sized sealed chunks plus a header, and reverses it. Content is
 * cut into slices, the last one filled with zeros, and each slice is sealed under a nonce derived
 * from key, salt and index; a running digest over the sealed chunks ends up in the header.
 * Decryption goes from cheap to costly: shape of the item, then digest, then the tag of each
 * chunk, and finally the cut back to the real size. The header carries the key, so whoever holds
 * it can open the chunks.
 */
#include "wendlar/core/media.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "wendlar/core/error.hpp"
#include "wendlar/core/utf8.hpp"

namespace wendlar {

namespace {

// Part of the nonce derivation: with another label, chunks sealed earlier would no longer open.
constexpr std::string_view kChunkNonceLabel = "wendlar/v1/media/chunk-nonce";
constexpr std::string_view kChunkTokenLabel = "wendlar/v1/media-chunk";
constexpr std::size_t kChunkAadSize = kMediaSaltSize + 4 + 4;

// The chunks are sealed and opened with the crypto provider's ChaCha20-
// Poly1305 (the same RFC 8439 construction as seal_aead/open_aead) and hashed
// with its SHA-256: both use the processor's vector and SHA instructions,
// which matters for items of many megabytes. One cipher context keeps the key
// schedule for many chunks; freeing it clears the key.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
struct DigestCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// For failures of the library itself; a chunk that does not authenticate is reported by the return
// value of open instead.
[[noreturn]] void provider_failure(const char* what) { throw Fatal(std::string("media encryption: ") + what); }

// Binds a chunk to its item, its position and the total count. A chunk moved from index 0 to 1, or
// offered with a count of 2 instead of 3, fails its tag check.
ByteArray<kChunkAadSize> chunk_aad(const MediaSalt& salt, std::uint32_t index, std::uint32_t count) {
    ByteArray<kChunkAadSize> aad;
    std::memcpy(aad.data(), salt.data(), salt.size());
    store_u32_be(aad.data() + kMediaSaltSize, index);
    store_u32_be(aad.data() + kMediaSaltSize + 4, count);
    return aad;
}

}  // namespace

struct MediaDigest::Context {
    std::unique_ptr<EVP_MD_CTX, DigestCtxFree> md;
};

MediaDigest::MediaDigest() : ctx_(std::make_unique<Context>()) {
    ctx_->md.reset(EVP_MD_CTX_new());
    if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) != 1)
        provider_failure("digest set-up failed");
}

MediaDigest::~MediaDigest() = default;

void MediaDigest::update(ByteView sealed_chunk) {
    if (EVP_DigestUpdate(ctx_->md.get(), sealed_chunk.data(), sealed_chunk.size()) != 1)
        provider_failure("digest failed");
}

// Ends the hash: the context takes no more updates after EVP_DigestFinal_ex, so call this once,
// after the last chunk.
Digest MediaDigest::finish() {
    Digest out;
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_->md.get(), out.data(), &n) != 1 || n != out.size()) provider_failure("digest failed");
    return out;
}

struct MediaChunkCipher::Context {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> cipher;
};

// Sets algorithm and key once and leaves the nonce to each chunk. The header's chunk_count must be
// final by now, because it goes into the associated data of every chunk. The direction is fixed
// too: seal needs Seal, open needs Open.
MediaChunkCipher::MediaChunkCipher(const MediaHeader& header, Direction direction)
    : ctx_(std::make_unique<Context>()), key_(header.key), salt_(header.salt), count_(header.chunk_count) {
    ctx_->cipher.reset(EVP_CIPHER_CTX_new());
    if (!ctx_->cipher) provider_failure("no cipher context");
    EVP_CIPHER_CTX* c = ctx_->cipher.get();
    const int ok = direction == Direction::Seal
                       ? EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key_.data(), nullptr)
                       : EVP_DecryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key_.data(), nullptr);
    if (ok != 1) provider_failure("cipher set-up failed");
}

MediaChunkCipher::~MediaChunkCipher() = default;

// Writes the ciphertext and then the tag, so `out` needs room for MEDIA_CHUNK_SIZE + kTagSize
// bytes. Sealing different content twice at one index under the same key and salt would reuse the
// nonce, which breaks ChaCha20-Poly1305.
void MediaChunkCipher::seal(ByteView content, std::uint32_t index, std::uint8_t* out) {
    const std::size_t offset = std::size_t{index} * MEDIA_CHUNK_SIZE;
    // With 49,153 bytes of content and 49,152-byte chunks, index 1 has one byte left. Empty
    // content gives 0 at index 0, hence a chunk of zeros.
    const std::size_t have = offset < content.size() ? std::min(MEDIA_CHUNK_SIZE, content.size() - offset) : 0;
    const auto aad = chunk_aad(salt_, index, count_);
    const Nonce nonce = derive_media_chunk_nonce(key_, salt_, index);
    // A full chunk is sealed straight from the content: no copy. The last,
    // short one is filled up with zeros in a buffer that is wiped when it
    // goes.
    std::optional<SecretBytes> last;
    const std::uint8_t* plaintext = content.data() + offset;
    if (have != MEDIA_CHUNK_SIZE) {
        last.emplace(Bytes(MEDIA_CHUNK_SIZE, 0));
        if (have != 0) std::memcpy(last->data(), content.data() + offset, have);
        plaintext = last->data();
    }
    EVP_CIPHER_CTX* c = ctx_->cipher.get();
    int n = 0;
    // The null arguments keep the cipher and key from the constructor and change only the nonce.
    // The associated data (null output) must go in before the content, and the tag can be fetched
    // only after Final.
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(c, out, &n, plaintext, static_cast<int>(MEDIA_CHUNK_SIZE)) != 1 ||
        EVP_EncryptFinal_ex(c, out + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), out + MEDIA_CHUNK_SIZE) != 1)
        provider_failure("chunk sealing failed");
}

// Returns false for a wrong length or a tag that does not match. `out` must hold MEDIA_CHUNK_SIZE
// bytes and is filled before the tag is checked, so after false its contents must be discarded.
bool MediaChunkCipher::open(ByteView sealed, std::uint32_t index, std::uint8_t* out) {
    if (sealed.size() != kMediaSealedChunkSize) return false;
    const auto aad = chunk_aad(salt_, index, count_);
    const Nonce nonce = derive_media_chunk_nonce(key_, salt_, index);
    EVP_CIPHER_CTX* c = ctx_->cipher.get();
    int n = 0;
    // The control call takes a non-const pointer, though setting a tag only reads from it.
    auto* tag = const_cast<std::uint8_t*>(sealed.data() + MEDIA_CHUNK_SIZE);
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
        EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
        EVP_DecryptUpdate(c, out, &n, sealed.data(), static_cast<int>(MEDIA_CHUNK_SIZE)) != 1)
        provider_failure("chunk opening failed");
    return EVP_DecryptFinal_ex(c, out + n, &n) == 1;
}

// Takes the front of an HMAC-SHA256 keyed with the media key. Both sides can compute it from the
// header, so no nonce is stored with the chunk.
Nonce derive_media_chunk_nonce(const Key32& key, const MediaSalt& salt, std::uint32_t index) {
    std::uint8_t i[4];
    store_u32_be(i, index);
    Digest mac = hmac_sha256(key.view(), {as_bytes(kChunkNonceLabel), salt, i});
    Nonce nonce;
    std::memcpy(nonce.data(), mac.data(), nonce.size());
    wipe(mac);
    return nonce;
}

// Keyed with the salt, not the media key, so a token can be computed without knowing that key.
ByteArray<32> derive_media_chunk_token(const MediaSalt& salt, std::uint32_t index) {
    std::uint8_t i[4];
    store_u32_be(i, index);
    return hmac_sha256(salt, {as_bytes(kChunkTokenLabel), i});
}

// Checks the limits and lays out header and chunks but does not fill in the digest: whoever seals
// the chunks must do so afterwards, as encrypt_media does.
std::optional<EncryptedMedia> prepare_media_encryption(ByteView content, std::string_view mime, std::uint64_t expiry) {
    if (content.size() > MEDIA_ENCRYPT_MAX_BYTES || mime.size() > MEDIA_MAX_MIME_LEN) return std::nullopt;
    EncryptedMedia media;
    media.mime = std::string(mime);
    media.key = random_secret<kKeySize>();
    media.salt = random_array<kMediaSaltSize>();
    media.size = content.size();
    media.expiry = expiry;
    // Rounds up: 49,153 bytes give (49,153 + 49,151) / 49,152 = 2. Empty content still gets one
    // chunk.
    const std::size_t count = content.empty() ? 1 : (content.size() + MEDIA_CHUNK_SIZE - 1) / MEDIA_CHUNK_SIZE;
    media.chunk_count = static_cast<std::uint32_t>(count);
    media.chunks.assign(count, Bytes(kMediaSealedChunkSize));
    return media;
}

std::optional<EncryptedMedia> encrypt_media(ByteView content, std::string_view mime, std::uint64_t expiry) {
    auto media = prepare_media_encryption(content, mime, expiry);
    if (!media) return std::nullopt;
    MediaChunkCipher cipher(*media, MediaChunkCipher::Direction::Seal);
    MediaDigest digest;
    // Each chunk is hashed right after it is sealed, while it is in the cache.
    for (std::uint32_t i = 0; i < media->chunk_count; ++i) {
        cipher.seal(content, i, media->chunks[i].data());
        digest.update(media->chunks[i]);
    }
    media->digest = digest.finish();
    return media;
}

bool media_chunks_fit(const MediaHeader& header, std::span<const Bytes> chunks) {
    // Widened to 64 bits so that the product below cannot overflow.
    const std::uint64_t count = header.chunk_count;
    if (count != chunks.size() || count > MEDIA_MAX_CHUNKS || count * MEDIA_CHUNK_SIZE < header.size) return false;
    // Every chunk must be the length encrypt_media gives it, so that the
    // plaintexts always cover the header's size.
    return std::all_of(chunks.begin(), chunks.end(), [](const Bytes& c) { return c.size() == kMediaSealedChunkSize; });
}

// Needs `opened` to hold at least header.size bytes, or the subtraction wraps; media_chunks_fit
// ensures that for decrypt_media. Three chunks hold 147,456 bytes, so for a size of 147,356 the
// last 100 are wiped and cut off.
Bytes cut_media_content(const MediaHeader& header, SecretBytes&& opened) {
    Bytes out = std::move(opened.raw());
    const auto size = static_cast<std::size_t>(header.size);
    // Comes before the resize, which would leave the tail behind in the spare capacity.
    wipe(out.data() + size, out.size() - size);
    out.resize(size);
    return out;
}

std::optional<Bytes> decrypt_media(const MediaHeader& header, std::span<const Bytes> chunks) {
    if (!media_chunks_fit(header, chunks)) return std::nullopt;
    MediaDigest digest;
    for (const Bytes& c : chunks) digest.update(c);
    // The digest covers the sealed bytes, so a damaged or reordered item is refused before
    // anything is decrypted.
    if (!equal_ct(digest.finish(), header.digest)) return std::nullopt;

    SecretBytes plain(Bytes(std::size_t{header.chunk_count} * MEDIA_CHUNK_SIZE));
    // A count of 0 gets this far only with size 0, and yields empty content.
    if (header.chunk_count != 0) {
        MediaChunkCipher cipher(header, MediaChunkCipher::Direction::Open);
        for (std::uint32_t i = 0; i < header.chunk_count; ++i)
            if (!cipher.open(chunks[i], i, plain.data() + std::size_t{i} * MEDIA_CHUNK_SIZE))
                return std::nullopt;  // `plain` wipes what was opened so far
    }
    return cut_media_content(header, std::move(plain));
}

// The field order must match parse_media_header; the MIME type goes last, behind a one-byte
// length.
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

// Strict about form only: size and chunk_count are not compared here, but in media_chunks_fit once
// the chunks are there.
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
