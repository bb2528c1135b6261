/*
 * Checks media encryption against an independent reading of the format and then tries to get
 * altered items past decryption. The round trip opens each chunk with the general AEAD function, a
 * nonce and hand-built associated data, so the provider-based cipher has to agree with it. The
 * refusal cases start from one valid item and change a single aspect, recomputing the digest where
 * a later check is the one under test. The rest covers size limits, header parsing and the two
 * derivations.
 */
#include "wendlar/core/media.hpp"

#include <gtest/gtest.h>

namespace wendlar {
namespace {

// A repeating pattern of 7, 38, 69 and so on, taken modulo 256 by the cast.
Bytes content_of(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return b;
}

// Rebuilds the associated data through ByteWriter, since chunk_aad is not visible outside its own
// source file.
Bytes aad_of(const MediaHeader& h, std::uint32_t i) {
    ByteWriter w;
    w.bytes(h.salt).u32(i).u32(h.chunk_count);
    return std::move(w).take();
}

TEST(Media, RoundTripAtChunkEdges) {
    struct Case {
        std::size_t size;
        std::uint32_t chunks;
    };
    // The sizes sit just below, at and just above one chunk of 49,152 bytes. Empty content still
    // takes one chunk.
    for (auto [size, chunks] :
         {Case{0, 1}, Case{1, 1}, Case{49'151, 1}, Case{49'152, 1}, Case{49'153, 2}, Case{2 * 49'152 + 7, 3}}) {
        SCOPED_TRACE(size);
        const Bytes content = content_of(size);
        auto media = encrypt_media(content, "image/png", 1'700'000'000);
        ASSERT_TRUE(media);
        EXPECT_EQ(media->chunk_count, chunks);
        ASSERT_EQ(media->chunks.size(), chunks);
        Bytes all;
        for (std::uint32_t i = 0; i < chunks; ++i) {
            const Bytes& c = media->chunks[i];
            // 49,152 bytes of ciphertext plus a 16-byte tag.
            ASSERT_EQ(c.size(), 49'168u);
            all.insert(all.end(), c.begin(), c.end());
            // Each chunk is the plain AEAD of its zero-filled slice under the
            // derived nonce and salt || index || count.
            auto plain = open_aead(media->key, derive_media_chunk_nonce(media->key, media->salt, i), aad_of(*media, i),
                                   c);
            ASSERT_TRUE(plain);
            Bytes expected(49'152, 0);
            const std::size_t from = std::size_t{i} * 49'152;
            // The minimum stops the copy at the end of the content, and the rest stays zero like
            // the padding: with size 1, one byte is copied and 49,151 zeros remain.
            std::copy(content.begin() + static_cast<std::ptrdiff_t>(from),
                      content.begin() + static_cast<std::ptrdiff_t>(std::min(size, from + 49'152)), expected.begin());
            EXPECT_EQ(*plain, expected);
        }
        // The digest runs over the sealed chunks in index order, tags included.
        EXPECT_EQ(media->digest, hash_sha256(all));

        // The receiver's side: header bytes, then the chunks.
        const Bytes header = encode_media_header(*media);
        // 101 fixed bytes plus the nine characters of "image/png".
        ASSERT_EQ(header.size(), 101u + 9u);
        auto parsed = parse_media_header(header);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->mime, "image/png");
        EXPECT_EQ(parsed->size, size);
        EXPECT_EQ(parsed->expiry, 1'700'000'000u);
        EXPECT_EQ(parsed->digest, media->digest);
        EXPECT_EQ(encode_media_header(*parsed), header);
        EXPECT_EQ(decrypt_media(*parsed, media->chunks), content);
    }
}

TEST(Media, EncryptLimits) {
    auto largest = encrypt_media(Bytes(MEDIA_ENCRYPT_MAX_BYTES), "video/mp4", 0);
    ASSERT_TRUE(largest);
    // The two limits have to agree: an item of the largest size needs exactly MEDIA_MAX_CHUNKS
    // chunks.
    EXPECT_EQ(largest->chunk_count, MEDIA_MAX_CHUNKS);
    EXPECT_EQ(decrypt_media(*largest, largest->chunks)->size(), MEDIA_ENCRYPT_MAX_BYTES);
    EXPECT_FALSE(encrypt_media(Bytes(MEDIA_ENCRYPT_MAX_BYTES + 1), "video/mp4", 0));

    auto mime64 = encrypt_media({}, std::string(64, 'm'), 0);
    ASSERT_TRUE(mime64);
    // 101 fixed bytes plus 64 of MIME type, the longest one allowed.
    EXPECT_EQ(encode_media_header(*mime64).size(), 165u);
    EXPECT_FALSE(encrypt_media({}, std::string(65, 'm'), 0));
}

TEST(Media, DecryptRefusesMalformedItems) {
    // Fills three chunks, the last one ending in 100 bytes of padding.
    const Bytes content = content_of(3 * 49'152 - 100);
    const EncryptedMedia media = encrypt_media(content, "image/jpeg", 0).value();
    const MediaHeader& h = media;

    // A short chunk that opens under the key, with a matching digest: what a
    // peer who knows the key could send to make the cut read past the data.
    auto forged = [&](std::size_t plain_len) {
        MediaHeader fh = h;
        fh.chunk_count = 1;
        fh.size = 49'152;
        Bytes chunk = seal_aead(fh.key, derive_media_chunk_nonce(fh.key, fh.salt, 0), aad_of(fh, 0),
                                Bytes(plain_len, 0x41));
        fh.digest = hash_sha256(chunk);
        return std::pair{fh, std::vector<Bytes>{chunk}};
    };

    struct Case {
        const char* name;
        MediaHeader header;
        std::vector<Bytes> chunks;
    };
    std::vector<Case> cases;
    // `rehash`: the digest is recomputed over the changed chunks, so the
    // refusal has to come from a later check.
    auto with = [&](const char* name, auto change_header, auto change_chunks, bool rehash = false) {
        Case c{name, h, media.chunks};
        change_header(c.header);
        change_chunks(c.chunks);
        if (rehash) {
            Bytes all;
            for (auto& ch : c.chunks) all.insert(all.end(), ch.begin(), ch.end());
            c.header.digest = hash_sha256(all);
        }
        cases.push_back(std::move(c));
    };
    auto same_header = [](MediaHeader&) {};
    auto same_chunks = [](std::vector<Bytes>&) {};
    // Count and lengths still fit after the swap, so the digest has to refuse it.
    with("two chunks swapped", same_header, [](auto& c) { std::swap(c[0], c[1]); });
    with("one chunk fewer", same_header, [](auto& c) { c.pop_back(); });
    with("one chunk more", same_header, [&](auto& c) { c.push_back(media.chunks[0]); });
    // Three chunks hold 147,456 bytes, one fewer than this size claims.
    with(
        "size larger than the chunks hold", [](auto& hh) { hh.size = 3 * 49'152 + 1; }, same_chunks);
    // The digest covers sealed bytes and still matches, so the refusal has to come from the tag.
    with(
        "wrong key", [](auto& hh) { hh.key[0] ^= 1; }, same_chunks);
    with(
        "altered chunk, digest to match", same_header, [](auto& c) { c[2][5] ^= 1; }, true);
    with(
        "chunk one byte short, digest to match", same_header, [](auto& c) { c[2].pop_back(); }, true);
    // One plaintext far too short and one a single byte too long.
    for (std::size_t len : {std::size_t{10}, std::size_t{49'152 + 1}}) {
        auto [fh, fc] = forged(len);
        cases.push_back(Case{len == 10 ? "short chunk that opens" : "long chunk that opens", fh, fc});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decrypt_media(c.header, c.chunks));
    }

    // More chunks than the largest item has, even when they are all there.
    MediaHeader too_many = h;
    too_many.chunk_count = MEDIA_MAX_CHUNKS + 1;
    EXPECT_FALSE(decrypt_media(too_many, std::vector<Bytes>(MEDIA_MAX_CHUNKS + 1, Bytes(49'168))));

    // Count 0, size 0, no chunks: empty content, only under the digest of nothing.
    MediaHeader empty = h;
    empty.chunk_count = 0;
    empty.size = 0;
    // The header still has the digest of the three-chunk item, which does not match an empty one.
    EXPECT_FALSE(decrypt_media(empty, {}));
    empty.digest = hash_sha256({});
    auto opened = decrypt_media(empty, {});
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
}

TEST(Media, HeaderParseIsStrict) {
    const Bytes good = encode_media_header(encrypt_media({}, "text/plain", 5).value());
    ASSERT_TRUE(parse_media_header(good));
    // Byte 100 is the MIME length, the last of the 101 fixed bytes.
    auto mime_len = [](Bytes b, std::uint8_t m) {
        b[100] = m;
        return b;
    };
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes bad_utf8 = good;
    // 0xc3 announces a two-byte character, but 0x28 does not continue it.
    bad_utf8[101] = 0xc3;
    bad_utf8[102] = 0x28;
    // The length byte agrees with the 65 bytes that follow, so only the limit of 64 can refuse
    // this one.
    Bytes wide(101 + 65, 'a');
    wide[100] = 65;
    // The good header ends in the ten characters of "text/plain". Cutting it at 100 removes the
    // length byte, and a length of 11 asks for one byte more than there is.
    const Bytes refused[] = {
        Bytes(good.begin(), good.begin() + 100),
        trailing,
        Bytes(good.begin(), good.end() - 1),
        mime_len(good, 11),
        wide,
        bad_utf8,
    };
    for (const auto& b : refused) EXPECT_FALSE(parse_media_header(b)) << to_hex(b);

    // Zeros in every field are well formed: the parser checks neither the digest nor whether size
    // and count make sense.
    Bytes bare(101, 0);
    auto empty_mime = parse_media_header(bare);
    ASSERT_TRUE(empty_mime);
    EXPECT_EQ(empty_mime->mime, "");
}

TEST(Media, ChunkTokensDependOnSaltAndIndexOnly) {
    const auto a = encrypt_media({}, "x", 0).value();
    const auto b = encrypt_media({}, "x", 0).value();
    EXPECT_NE(derive_media_chunk_token(a.salt, 0), derive_media_chunk_token(b.salt, 0));
    EXPECT_NE(derive_media_chunk_token(a.salt, 0), derive_media_chunk_token(a.salt, 1));
    ByteWriter w;
    w.text("wendlar/v1/media-chunk").u32(7);
    // The joined input gives the same HMAC as the separate parts, so no separator or length stands
    // between label and index.
    EXPECT_EQ(derive_media_chunk_token(a.salt, 7), hmac_sha256(a.salt, {w.view()}));

    ByteWriter n;
    n.text("wendlar/v1/media/chunk-nonce").bytes(a.salt).u32(7);
    const Digest mac = hmac_sha256(a.key.view(), {n.view()});
    const Nonce nonce = derive_media_chunk_nonce(a.key, a.salt, 7);
    // Compares only as many bytes as the nonce has; the rest of the MAC is not used.
    EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), mac.begin()));
}

}  // namespace
}  // namespace wendlar
