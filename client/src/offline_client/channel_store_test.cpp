// Where a contact's offline channel is kept, when a new one may start, and
// what happens to a file that no longer opens.
#include "offline_client/channel_store.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <functional>

#include "base/files.hpp"
#include "store/contact_store.hpp"
#include "store/identity_store.hpp"
#include "testsupport/scopes.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Sets only the leading bytes and leaves the rest zero: 16 digits fill 8 of the 32. The text must
// be valid hex, since the result is used unchecked.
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

// The steps build on each other: the first load writes no file, the save creates it, and the
// refusal cases then replace and restore that same file.
TEST(OfflineChannelStore, SavedStateComesBackAndOnlyAMissingFileStartsAnew) {
    test::EnvScope env{{"WENDLAR_PROFILE", "chan-store"}};
    const Key32 root = random_secret<32>();
    const PublicKey own = load_identity().public_key();
    const PublicKey peer = random_array<32>();
    // With no file stored, a load checks the profile's identity and looks for this key pinned with
    // this root, so the contact must be in the book first.
    ASSERT_TRUE(update_contacts([&](ContactBook& book) {
        book["peer"] = Contact{false, true, root, peer};
        return true;
    }));
    const std::string owner = offline_owner_text(own);
    const std::string path = offline_channel_path(owner, peer);

    // No file: a new channel.
    auto fresh = load_offline_channel(root, own, peer, owner);
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(*fresh, new_offline_channel(root, own, peer));

    OfflineChannel changed = *fresh;
    ASSERT_TRUE(seal_async_message(changed, as_bytes(std::string_view("queued"))));
    // The extra outbox entry makes the state differ from a new channel, so the comparison after
    // loading would catch a load that started anew.
    changed.outbox.push_back(OutboxEntry{Bytes(40, 3), 0, false});
    ASSERT_TRUE(save_offline_channel(changed, owner, peer));
    auto back = load_offline_channel(root, own, peer, owner);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, changed);

    // Keys that are no longer the profile's or the book's (a rotation that
    // moved the channel meanwhile) start nothing.
    const PublicKey unpinned = random_array<32>();
    // No file exists under this key's name, so the load reaches the check of current keys. Root
    // and identity still match; only the contact key is missing from the book.
    auto stale = load_offline_channel(root, own, unpinned, owner);
    ASSERT_FALSE(stale);
    EXPECT_THAT(stale.error().message, HasSubstr("an identity key changed"));
    const PublicKey not_mine = random_array<32>();
    // Here the contact is pinned with the root, so the identity comparison alone refuses.
    EXPECT_FALSE(load_offline_channel(root, not_mine, peer, offline_owner_text(not_mine)));

    // Anything else at the path is an error that names it, and stays as it is.
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* says;
    };
    const Bytes good = *read_file(path);
    // The first two can be read but not opened. The last two fail in the read itself, and since
    // something is still found at the path, they are not taken for a missing file. For the
    // dangling link this depends on lstat, which looks at the link and not at its absent target.
    const Case cases[] = {
        {"damaged", [&] { ASSERT_TRUE(write_atomic(path, Bytes(200, 0x5a))); }, "is damaged"},
        {"cut short", [&] { ASSERT_TRUE(write_atomic(path, Bytes(good.begin(), good.end() - 1))); }, "is damaged"},
        {"a directory", [&] { fs::create_directory(path); }, "cannot be read"},
        {"a dangling link", [&] { fs::create_symlink(path + ".gone", path); }, "cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory or link cannot be created where a file already stands.
        fs::remove_all(path);
        c.make();
        // The status of the link itself is taken, since following a dangling one would report
        // nothing there.
        const auto before = fs::symlink_status(path).type();
        // A directory or dangling link yields no bytes before or after, so for those two the type
        // comparison is what shows that the path was left alone.
        const Bytes content = read_file(path).value_or(Bytes{});
        auto refused = load_offline_channel(root, own, peer, owner);
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error().message, HasSubstr("offline channel file '" + path + "' " + c.says));
        EXPECT_EQ(fs::symlink_status(path).type(), before);
        EXPECT_EQ(read_file(path).value_or(Bytes{}), content);
        fs::remove_all(path);
        ASSERT_TRUE(write_atomic(path, good));
    }
}

}  // namespace
}  // namespace wendlar
