// Media chunks as they come back from the relay, with the header from the
// message: an item is encrypted, then the input changes the header and the
// chunk list. Decryption gives back exactly the content when nothing that
// counts was changed, the content cut or zero-filled to a changed size that
// the chunks still cover, and nothing otherwise (a header of no chunks
// aside).
#include <algorithm>

#include "fuzz.hpp"
#include "wendlar/core/media.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

namespace {

Digest digest_of(const std::vector<Bytes>& chunks) {
    Bytes all;
    for (const Bytes& c : chunks) all.insert(all.end(), c.begin(), c.end());
    return hash_sha256(all);
}

}  // namespace

FUZZ_TARGET(data, size) {
    Choices in(input_view(data, size));
    // Up to three chunks of content, from a short pattern.
    const std::size_t length = in.u32() % (3 * MEDIA_CHUNK_SIZE + 1);
    const ByteView pattern = in.short_bytes();
    Bytes content(length);
    for (std::size_t i = 0; i < length; ++i) content[i] = pattern.empty() ? 0 : pattern[i % pattern.size()];
    auto media = encrypt_media(content, "application/octet-stream", 0);
    FUZZ_CHECK(media && media->chunks.size() == media->chunk_count);

    const MediaHeader original = *media;
    MediaHeader header = *media;
    const std::vector<Bytes> sent = media->chunks;
    std::vector<Bytes> chunks = std::move(media->chunks);
    for (int step = 0; step < 8 && !in.empty(); ++step) {
        const std::uint8_t op = in.u8() % 11;
        const std::size_t i = in.below(chunks.size());
        const std::size_t j = in.below(chunks.size());
        switch (op) {
            case 0:
                header.size = in.u32() % (4 * MEDIA_CHUNK_SIZE);
                break;
            case 1:
                header.chunk_count = in.u8();
                break;
            case 2: {
                const std::uint8_t bit = in.u8();
                header.digest[bit % kDigestSize] ^= static_cast<std::uint8_t>(1 << (bit % 8));
                break;
            }
            case 3:
                header.key[in.u8() % 32] ^= 0x80;
                break;
            case 4:
                header.salt[in.u8() % kMediaSaltSize] ^= 0x01;
                break;
            case 5:  // carried for the caller, never checked
                header.expiry = in.u64();
                header.mime = "image/png";
                break;
            case 6:
                if (chunks.empty() || chunks[i].empty()) break;
                chunks[i][in.u16() % chunks[i].size()] ^= static_cast<std::uint8_t>(in.u8() | 1);
                break;
            case 7:
                if (chunks.empty()) break;
                chunks[i].resize(in.u16() % (kMediaSealedChunkSize + 2));
                break;
            case 8:
                if (chunks.empty()) break;
                chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            case 9:
                if (chunks.empty()) break;
                chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(i), chunks[j]);
                break;
            case 10:  // a sender who makes the digest fit what it sends
                header.digest = digest_of(chunks);
                break;
        }
    }
    // Only the size, the expiry and the MIME type may differ from what was
    // encrypted; a digest made to fit other chunks hides nothing, since each
    // chunk opens only at its own place among this many.
    const bool intact = chunks == sent && header.chunk_count == original.chunk_count && header.key == original.key &&
                        header.salt == original.salt && header.digest == original.digest;

    const auto plain = decrypt_media(header, chunks);
    // A header of no chunks holds nothing to open: empty content, when its
    // digest is that of nothing and its size 0.
    if (header.chunk_count == 0 && chunks.empty()) {
        FUZZ_CHECK(plain.has_value() == (header.size == 0 && header.digest == hash_sha256({})));
        FUZZ_CHECK(!plain || plain->empty());
        return 0;
    }
    const bool covered = header.size <= std::uint64_t{header.chunk_count} * MEDIA_CHUNK_SIZE;
    if (!intact || !covered) {
        FUZZ_CHECK(!plain);
        return 0;
    }
    FUZZ_CHECK(plain);
    Bytes expected = content;
    expected.resize(static_cast<std::size_t>(header.size), 0);
    FUZZ_CHECK(*plain == expected);
    return 0;
}
