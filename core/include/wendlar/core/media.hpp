// Media encryption: an item is sealed under a fresh key in fixed-size chunks,
// each deposited on the relay under its own token; the small header (which
// holds the key) travels to the peer inside an end-to-end encrypted message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

// Plaintext bytes per chunk; the last chunk is filled up with zero bytes.
inline constexpr std::size_t MEDIA_CHUNK_SIZE = 49'152;
// The largest item encrypt_media accepts (64 MiB).
inline constexpr std::size_t MEDIA_ENCRYPT_MAX_BYTES = 67'108'864;
// The most chunks an item may have (a 64 MiB item).
inline constexpr std::uint32_t MEDIA_MAX_CHUNKS = 1'366;
inline constexpr std::size_t MEDIA_MAX_MIME_LEN = 64;

inline constexpr std::size_t kMediaSaltSize = 16;
// One sealed chunk: the ciphertext of MEDIA_CHUNK_SIZE bytes and its tag.
inline constexpr std::size_t kMediaSealedChunkSize = MEDIA_CHUNK_SIZE + kTagSize;
// Header: salt(16) || key(32) || size u64 || chunk count u32 || digest(32) ||
// expiry u64 || MIME length u8 || MIME type.
inline constexpr std::size_t kMediaHeaderFixedSize = kMediaSaltSize + kKeySize + 8 + 4 + kDigestSize + 8 + 1;
static_assert(kMediaHeaderFixedSize == 101);

using MediaSalt = ByteArray<kMediaSaltSize>;

// What the receiver holds: everything but the chunks.
struct MediaHeader {
    std::string mime;
    MediaSalt salt{};
    Key32 key;
    std::uint64_t size = 0;         // content length in bytes
    std::uint32_t chunk_count = 0;  // at least 1 for an encrypted item
    Digest digest{};                // SHA-256 of all sealed chunks in order
    std::uint64_t expiry = 0;       // carried unchanged, for the caller
};

// What the sender holds: the header and the sealed chunks in order, each
// kMediaSealedChunkSize bytes.
struct EncryptedMedia : MediaHeader {
    std::vector<Bytes> chunks;
};

// Absent when the content is over MEDIA_ENCRYPT_MAX_BYTES or the MIME type
// over MEDIA_MAX_MIME_LEN bytes.
std::optional<EncryptedMedia> encrypt_media(ByteView content, std::string_view mime, std::uint64_t expiry);

// The content, or absent for every failure: a chunk count that differs from
// the header or exceeds MEDIA_MAX_CHUNKS, a size the chunks cannot hold, a
// chunk of the wrong length, a digest mismatch, or a chunk that does not open.
std::optional<Bytes> decrypt_media(const MediaHeader& header, std::span<const Bytes> chunks);

// The steps of encrypt_media and decrypt_media one at a time, for a caller
// that shares the chunk work of one item among threads of its own (the
// functions here never start any). Put together in order they give exactly
// what encrypt_media and decrypt_media give.

// encrypt_media before any chunk is sealed: the new key and salt, size,
// count and expiry, and every chunk buffer at its sealed size; the digest is
// left to the caller. Absent on the limits of encrypt_media.
std::optional<EncryptedMedia> prepare_media_encryption(ByteView content, std::string_view mime, std::uint64_t expiry);

// The checks decrypt_media makes before it hashes: the count against the
// chunks given and MEDIA_MAX_CHUNKS, the size against what the chunks hold,
// and every chunk's length.
bool media_chunks_fit(const MediaHeader& header, std::span<const Bytes> chunks);

// SHA-256 over sealed chunks, fed in order.
class MediaDigest {
public:
    MediaDigest();
    ~MediaDigest();
    MediaDigest(const MediaDigest&) = delete;
    MediaDigest& operator=(const MediaDigest&) = delete;
    void update(ByteView sealed_chunk);
    Digest finish();

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
};

// Seals or opens the chunks of one item under its key, salt and count, with
// one cipher context that keeps the key schedule (cleared when it goes). An
// object serves one thread at a time; any number may work on one item.
class MediaChunkCipher {
public:
    enum class Direction { Seal, Open };
    MediaChunkCipher(const MediaHeader& header, Direction direction);
    ~MediaChunkCipher();
    MediaChunkCipher(const MediaChunkCipher&) = delete;
    MediaChunkCipher& operator=(const MediaChunkCipher&) = delete;

    // Seals chunk `index` of the whole `content` into `out`
    // (kMediaSealedChunkSize bytes); a short last chunk is filled up with
    // zeros first.
    void seal(ByteView content, std::uint32_t index, std::uint8_t* out);
    // Opens one sealed chunk into `out` (MEDIA_CHUNK_SIZE bytes); false when
    // its tag does not verify (`out` may then hold unverified bytes).
    bool open(ByteView sealed, std::uint32_t index, std::uint8_t* out);

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
    Key32 key_;
    MediaSalt salt_{};
    std::uint32_t count_ = 0;
};

// decrypt_media's last step: the opened chunks (count * MEDIA_CHUNK_SIZE
// bytes) cut to the header's size; the cut-off fill is wiped.
Bytes cut_media_content(const MediaHeader& header, SecretBytes&& opened);

Bytes encode_media_header(const MediaHeader& header);
// Strict: exactly kMediaHeaderFixedSize plus the MIME length, a MIME type of
// at most MEDIA_MAX_MIME_LEN bytes of UTF-8. Limits on count and size are
// decrypt_media's.
std::optional<MediaHeader> parse_media_header(ByteView bytes);

// First 12 bytes of HMAC(key, "wendlar/v1/media/chunk-nonce" || salt || index).
Nonce derive_media_chunk_nonce(const Key32& key, const MediaSalt& salt, std::uint32_t index);
// HMAC keyed with the salt over "wendlar/v1/media-chunk" || index.
ByteArray<32> derive_media_chunk_token(const MediaSalt& salt, std::uint32_t index);

}  // namespace wendlar
