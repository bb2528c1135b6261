// Media files at rest: their sealing label and what is stored, the allowed
// types and the media marker.
#include "histdb/media_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "oskeystore/storage_key.hpp"
#include "testsupport/scopes.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {
namespace {

TEST(MediaFiles, StoredUnderTheLabelOfItsOwnIdOnly) {
    // The ids in this test are fixed and a store never replaces a file, so it passes only in a
    // profile that holds no media files under these ids yet.
    test::EnvScope env{{"WENDLAR_PROFILE", "media-store"}};
    const std::string id = "1718000000-7";
    ASSERT_TRUE(store_media_at_rest(id, "image/png", as_bytes(std::string_view("PNGDATA"))));
    auto file = read_file(media_path(id));
    ASSERT_TRUE(file);
    auto plain = open_at_rest(storage_key(), media_at_rest_label(id), *file);
    ASSERT_TRUE(plain);
    // The first byte is the length of the MIME type: "image/png" has 9 characters, hence \x09, and
    // the content follows the type with no separator.
    EXPECT_EQ(as_text(*plain), std::string_view("\x09image/pngPNGDATA"));
    // The label is not just this prefix with the id appended: a key and file that are right still
    // do not open under that text.
    EXPECT_FALSE(open_at_rest(storage_key(), as_bytes(std::string("wendlar/media-at-rest/v1") + id), *file));
    EXPECT_FALSE(open_at_rest(storage_key(), media_at_rest_label("1718000000-8"), *file));

    // The MIME length must fit its one byte.
    EXPECT_TRUE(store_media_at_rest("mime-255", std::string(255, 'm'), {}));
    // A length of 256 would wrap to 0 in the one-byte prefix, so the store refuses it before
    // sealing or writing.
    EXPECT_FALSE(store_media_at_rest("mime-256", std::string(256, 'm'), {}));
    auto longest = read_file(media_path("mime-255"));
    ASSERT_TRUE(longest);
    // One length byte, 255 bytes of type and no content make 256.
    EXPECT_EQ(open_at_rest(storage_key(), media_at_rest_label("mime-255"), *longest)->size(), 256u);
    EXPECT_FALSE(std::filesystem::exists(media_path("mime-256")));
}

TEST(MediaFiles, NewMediaGetsAnIdOfItsOwnAndNothingIsReplaced) {
    test::EnvScope env{{"WENDLAR_PROFILE", "media-new"}};
    auto first = store_new_media("image/png", as_bytes(std::string_view("ONE")));
    auto second = store_new_media("image/png", as_bytes(std::string_view("TWO")));
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->size(), 32u);
    // Hex digits pass through the file name mapping unchanged, so two different new ids cannot end
    // up at the same path.
    EXPECT_EQ(media_path(*first), profile_file_path("media-" + *first)) << "the id is its own file name";
    for (const auto& [id, content] : {std::pair{*first, "ONE"}, std::pair{*second, "TWO"}}) {
        auto plain = open_at_rest(storage_key(), media_at_rest_label(id), *read_file(media_path(id)));
        ASSERT_TRUE(plain);
        EXPECT_EQ(as_text(*plain), "\x09image/png" + std::string(content));
    }

    // A second store under a taken id leaves the first file as it was.
    const Bytes before = *read_file(media_path(*first));
    // Both type and content differ from the first store, and the comparison below is of the sealed
    // bytes on disk.
    EXPECT_FALSE(store_media_at_rest(*first, "image/gif", as_bytes(std::string_view("OTHER"))));
    EXPECT_EQ(*read_file(media_path(*first)), before);
    // No temporary file stays behind.
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(media_path(*first)).parent_path()))
        EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
}

TEST(MediaFiles, OnlyTheSixTypesAreAllowedAsWritten) {
    for (std::string_view ok : {"image/png", "image/jpeg", "image/gif", "image/webp", "video/mp4", "video/webm"})
        EXPECT_TRUE(allowed_media_mime(ok)) << ok;
    // Matching is exact: upper case, a parameter, a trailing space or an empty type is each enough
    // to be refused.
    for (std::string_view no : {"image/PNG", "image/png; charset=x", "image/svg+xml", "", "video/mp4 "})
        EXPECT_FALSE(allowed_media_mime(no)) << no;
    EXPECT_EQ(media_upload_error(Error("relay full")).message, "media upload failed: relay full");
    // The literal is split after the first \x02 because a hex escape takes in every hex digit that
    // follows: "\x021" would be one character, not U+0002 and "1".
    EXPECT_EQ(media_marker("1-2", "image/gif"),
              "\x02"
              "1-2\x02image/gif");
}

}  // namespace
}  // namespace wendlar
