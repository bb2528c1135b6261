#include "histdb/media_crypto.hpp"

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>

#include "base/runtime.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {
namespace {

Bytes content_of(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 3);
    return b;
}

Digest digest_of(const std::vector<Bytes>& chunks) {
    Bytes all;
    for (const Bytes& c : chunks) all.insert(all.end(), c.begin(), c.end());
    return hash_sha256(all);
}

// Both directions against the one-thread functions of the core, with no
// helper (the caller alone), one, and more helpers than chunks.
TEST(MediaShared, SameItemsAsTheOneThreadFunctions) {
    for (std::size_t size : {std::size_t{0}, std::size_t{49'152}, std::size_t{49'153}, std::size_t{20 * 49'152 + 7}}) {
        const Bytes content = content_of(size);
        const EncryptedMedia reference = encrypt_media(content, "image/png", 42).value();
        for (unsigned helpers : {0u, 1u, 30u}) {
            SCOPED_TRACE(testing::Message() << size << " bytes, " << helpers << " helpers");
            auto media = encrypt_media_shared(content, "image/png", 42, helpers);
            ASSERT_TRUE(media);
            EXPECT_EQ(media->chunk_count, reference.chunk_count);
            EXPECT_EQ(media->size, size);
            EXPECT_EQ(media->expiry, 42u);
            EXPECT_EQ(media->digest, digest_of(media->chunks));
            EXPECT_EQ(decrypt_media(*media, media->chunks), content);
            EXPECT_EQ(decrypt_media_shared(reference, reference.chunks, helpers), content);
        }
    }
    EXPECT_FALSE(encrypt_media_shared(Bytes(MEDIA_ENCRYPT_MAX_BYTES + 1), "video/mp4", 0));
}

TEST(MediaShared, RefusesWhatDecryptMediaRefuses) {
    const Bytes content = content_of(12 * 49'152);
    const EncryptedMedia media = encrypt_media(content, "video/webm", 0).value();
    struct Case {
        const char* name;
        MediaHeader header;
        std::vector<Bytes> chunks;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, auto change, bool rehash) {
        Case c{name, media, media.chunks};
        change(c.header, c.chunks);
        if (rehash) c.header.digest = digest_of(c.chunks);
        cases.push_back(std::move(c));
    };
    add(
        "swapped chunks", [](MediaHeader&, std::vector<Bytes>& c) { std::swap(c[3], c[4]); }, false);
    add(
        "one chunk fewer", [](MediaHeader&, std::vector<Bytes>& c) { c.pop_back(); }, false);
    // Chunks that do not open under a matching digest: the first, one in the
    // middle while others are being opened, the last, and all of them.
    for (std::size_t at : {std::size_t{0}, std::size_t{6}, std::size_t{11}})
        add(
            "altered chunk", [at](MediaHeader&, std::vector<Bytes>& c) { c[at][100] ^= 1; }, true);
    add(
        "wrong key", [](MediaHeader& h, std::vector<Bytes>&) { h.key[0] ^= 1; }, false);
    for (const auto& c : cases)
        for (unsigned helpers : {0u, 3u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << helpers << " helpers");
            EXPECT_FALSE(decrypt_media_shared(c.header, c.chunks, helpers));
        }
}

// With every thread of the blocking pool held up, the helpers cannot start:
// the caller does all the work itself, and the helpers that start once the
// pool is free find nothing of the finished item to work on.
TEST(MediaShared, DoesNotWaitForHelpersThatCannotStart) {
    // Shared with the blockers, some of which run only after the test.
    auto released = std::make_shared<std::atomic<bool>>(false);
    for (int i = 0; i < 64; ++i) boost::asio::post(blocking_executor(), [released] { released->wait(false); });
    const Bytes content = content_of(8 * 49'152 + 1);
    auto media = encrypt_media_shared(content, "image/gif", 0, 3);
    ASSERT_TRUE(media);
    auto opened = decrypt_media_shared(*media, media->chunks, 3);
    released->store(true);
    released->notify_all();
    EXPECT_EQ(opened, content);
}

}  // namespace
}  // namespace wendlar
