// Where a contact's offline channel is kept, and what happens to a file
// that no longer opens.
#include "offline_client/channel_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "main/files.hpp"
#include "testsupport/scopes.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {
namespace {

namespace fs = std::filesystem;

PublicKey key_from_hex(std::string_view hex16) {
    PublicKey k{};
    const auto head = from_hex(hex16);
    std::copy(head->begin(), head->end(), k.begin());
    return k;
}

TEST(OfflineChannelStore, FileIsNamedByBothFingerprints) {
    test::EnvScope env{{"WENDLAR_PROFILE", "chan-name"}};
    const PublicKey own = key_from_hex("1a2b3c4d5e6f7081");
    const PublicKey peer = key_from_hex("9a8b7c6d5e4f3021");
    EXPECT_EQ(offline_owner_text(own), "1a2b3c4d5e6f7081");
    EXPECT_EQ(offline_channel_path(offline_owner_text(own), peer),
              profile_file_path("offline-1a2b3c4d5e6f7081-9a8b7c6d5e4f3021"));
}

TEST(OfflineChannelStore, SavedStateComesBackAndAnUnreadableFileIsKeptAside) {
    test::EnvScope env{{"WENDLAR_PROFILE", "chan-store"}};
    const Key32 root = random_secret<32>();
    const PublicKey own = random_array<32>(), peer = random_array<32>();
    const std::string owner = offline_owner_text(own);
    const std::string path = offline_channel_path(owner, peer);

    // No file: a new channel.
    auto fresh = load_offline_channel(root, own, peer, owner);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*fresh, new_offline_channel(root, own, peer));

    OfflineChannel changed = *fresh;
    ASSERT_TRUE(seal_async_message(changed, as_bytes(std::string_view("queued"))));
    changed.outbox.push_back(OutboxEntry{Bytes(40, 3), 0, false});
    ASSERT_TRUE(save_offline_channel(changed, owner, peer));
    auto back = load_offline_channel(root, own, peer, owner);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, changed);

    // A damaged file is moved aside, not overwritten by the next save.
    const Bytes damaged(200, 0x5a);
    ASSERT_TRUE(write_atomic(path, damaged));
    testing::internal::CaptureStderr();
    auto anew = load_offline_channel(root, own, peer, owner);
    const std::string warning = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(anew);
    EXPECT_EQ(*anew, new_offline_channel(root, own, peer));
    EXPECT_FALSE(fs::exists(path));
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(fs::path(path).parent_path()))
        if (e.path().string().starts_with(path + ".unreadable-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(*read_file(kept[0].string()), damaged);
    EXPECT_NE(warning.find("could not be opened; kept as '" + kept[0].string() + "'"), std::string::npos) << warning;
}

}  // namespace
}  // namespace wendlar
