#include "oskeystore/storage_key.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/files.hpp"
#include "testsupport/profile_env.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {
namespace {

// A keyring entry held in memory.
struct FakeKeyring : KeyringEntry {
    bool reachable = true;
    bool keeps_writes = true;
    std::optional<Bytes> secret;

    KeyringLookup get() override {
        if (!reachable) return KeyringLookup::unavailable();
        if (!secret || secret->size() != 32) return KeyringLookup::missing();
        return KeyringLookup::found(Key32::from_view(*secret));
    }
    bool set(const Key32& key) override {
        if (!reachable || !keeps_writes) return false;
        secret = Bytes(key.view().begin(), key.view().end());
        return true;
    }
};

enum class Keyring { Holds, HoldsShort, Empty, Refuses, Unreachable };
enum class DevKey { None, SameAsKeyring, Other, Short, Unreadable };
enum class Used { KeyringKey, DeviceKey, New, FromDeviceFile, Locked, Fails };
enum class DevAfter { Gone, AsBefore, HoldsKeyUsed };

struct Row {
    const char* name;
    Keyring keyring;
    DevKey devkey;
    bool marker;
    Used used;
    DevAfter devkey_after;
    bool keyring_holds_key_used;
    bool marker_after;
    const char* warning;  // a piece of the warning printed, or none
};

class StorageKeyTable : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "wendlar-skey-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    StorageKeyFiles files(const std::string& tag) const {
        return {dir_ + "/" + tag + "-devkey", dir_ + "/" + tag + "-marker", dir_ + "/" + tag + "-readme"};
    }
    std::string dir_;
};

std::optional<Bytes> contents(const std::string& path) {
    auto r = read_file(path);
    if (!r) return std::nullopt;
    return *r;
}

Bytes bytes_of(const Key32& k) { return Bytes(k.view().begin(), k.view().end()); }

TEST_F(StorageKeyTable, EveryRowOfTheDecision) {
    constexpr const char* kKept = "warning: kept the device-key file";
    constexpr const char* kForgotten = "warning: the OS keyring no longer holds this profile's storage key";
    const Row rows[] = {
        {"found, no device key", Keyring::Holds, DevKey::None, false, Used::KeyringKey, DevAfter::Gone, true, false,
         nullptr},
        {"found, same device key", Keyring::Holds, DevKey::SameAsKeyring, true, Used::KeyringKey, DevAfter::Gone, true,
         true, nullptr},
        {"found, other device key kept", Keyring::Holds, DevKey::Other, false, Used::KeyringKey, DevAfter::AsBefore,
         true, false, kKept},
        {"found, short device key kept", Keyring::Holds, DevKey::Short, false, Used::KeyringKey, DevAfter::AsBefore,
         true, false, kKept},
        {"found, unreadable device key kept", Keyring::Holds, DevKey::Unreadable, false, Used::KeyringKey,
         DevAfter::AsBefore, true, false, kKept},
        {"missing, device key handed over", Keyring::Empty, DevKey::Other, false, Used::DeviceKey, DevAfter::Gone, true,
         true, nullptr},
        {"16-byte entry counts as missing", Keyring::HoldsShort, DevKey::Other, false, Used::DeviceKey, DevAfter::Gone,
         true, true, nullptr},
        {"missing, hand-over refused", Keyring::Refuses, DevKey::Other, false, Used::DeviceKey, DevAfter::AsBefore,
         false, false, nullptr},
        {"missing, new key", Keyring::Empty, DevKey::None, false, Used::New, DevAfter::Gone, true, true, nullptr},
        {"missing although the marker says held: new key, warned", Keyring::Empty, DevKey::None, true, Used::New,
         DevAfter::Gone, true, true, kForgotten},
        {"missing, short device key: stops", Keyring::Empty, DevKey::Short, false, Used::Fails, DevAfter::AsBefore,
         false, false, nullptr},
        {"missing, unreadable device key: stops", Keyring::Empty, DevKey::Unreadable, false, Used::Fails,
         DevAfter::AsBefore, false, false, nullptr},
        {"missing, new key refused: kept in file", Keyring::Refuses, DevKey::None, false, Used::New,
         DevAfter::HoldsKeyUsed, false, false, nullptr},
        {"missing, new key refused, short file: stops", Keyring::Refuses, DevKey::Short, true, Used::Fails,
         DevAfter::AsBefore, false, true, nullptr},
        {"unavailable, device key", Keyring::Unreachable, DevKey::Other, true, Used::DeviceKey, DevAfter::AsBefore,
         false, true, nullptr},
        {"unavailable, marker: locked", Keyring::Unreachable, DevKey::None, true, Used::Locked, DevAfter::Gone, false,
         true, nullptr},
        {"unavailable, short file, marker: locked", Keyring::Unreachable, DevKey::Short, true, Used::Locked,
         DevAfter::AsBefore, false, true, nullptr},
        {"unavailable, nothing: device file created", Keyring::Unreachable, DevKey::None, false, Used::FromDeviceFile,
         DevAfter::HoldsKeyUsed, false, false, nullptr},
        {"unavailable, short file: stops", Keyring::Unreachable, DevKey::Short, false, Used::Fails, DevAfter::AsBefore,
         false, false, nullptr},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const StorageKeyFiles f = files("r" + std::to_string(n++));
        const Key32 keyring_key = random_secret<32>();
        const Key32 device_key = random_secret<32>();

        FakeKeyring kr;
        if (row.keyring == Keyring::Holds) kr.secret = bytes_of(keyring_key);
        if (row.keyring == Keyring::HoldsShort) kr.secret = Bytes(16, 7);
        if (row.keyring == Keyring::Refuses) kr.keeps_writes = false;
        if (row.keyring == Keyring::Unreachable) kr.reachable = false;
        const auto keyring_before = kr.secret;

        switch (row.devkey) {
            case DevKey::None:
                break;
            case DevKey::SameAsKeyring:
                ASSERT_TRUE(write_atomic(f.devkey, keyring_key.view(), 0600));
                break;
            case DevKey::Other:
                ASSERT_TRUE(write_atomic(f.devkey, device_key.view(), 0600));
                break;
            case DevKey::Short:
                ASSERT_TRUE(write_atomic(f.devkey, Bytes(31, 9), 0600));
                break;
            case DevKey::Unreadable:
                ASSERT_TRUE(std::filesystem::create_directory(f.devkey));
                break;
        }
        const auto devkey_before = contents(f.devkey);
        if (row.marker) {
            ASSERT_TRUE(write_keyring_marker(f.marker));
        }

        ::testing::internal::CaptureStderr();
        std::optional<Key32> got;
        std::string fatal;
        try {
            got = obtain_storage_key(&kr, f);
        } catch (const Fatal& e) {
            fatal = e.what();
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (row.used == Used::Fails) {
            EXPECT_NE(fatal.find("device-key file " + f.devkey), std::string::npos) << fatal;
        } else {
            EXPECT_EQ(fatal, "");
        }

        switch (row.used) {
            case Used::KeyringKey:
                EXPECT_TRUE(got && *got == keyring_key);
                break;
            case Used::DeviceKey:
                EXPECT_TRUE(got && *got == device_key);
                break;
            case Used::New:
            case Used::FromDeviceFile:
                ASSERT_TRUE(got);
                EXPECT_FALSE(*got == keyring_key || *got == device_key);
                break;
            case Used::Locked:
            case Used::Fails:
                EXPECT_FALSE(got);
                break;
        }
        switch (row.devkey_after) {
            case DevAfter::Gone:
                EXPECT_FALSE(std::filesystem::exists(f.devkey));
                break;
            case DevAfter::AsBefore:
                if (row.devkey == DevKey::Unreadable) {
                    EXPECT_TRUE(std::filesystem::is_directory(f.devkey));
                } else {
                    EXPECT_EQ(contents(f.devkey), devkey_before);
                }
                break;
            case DevAfter::HoldsKeyUsed: {
                ASSERT_TRUE(got);
                EXPECT_EQ(contents(f.devkey), bytes_of(*got));
                struct stat st {};
                ASSERT_EQ(::stat(f.devkey.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0600u);
                break;
            }
        }
        if (row.keyring_holds_key_used) {
            ASSERT_TRUE(got);
            EXPECT_EQ(kr.secret, bytes_of(*got));
        } else {
            EXPECT_EQ(kr.secret, keyring_before);
        }
        EXPECT_EQ(std::filesystem::exists(f.marker), row.marker_after);
        if (row.marker_after) {
            EXPECT_EQ(contents(f.marker), to_bytes("1"));
        }
        if (row.warning != nullptr) {
            EXPECT_NE(err.find(row.warning), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        EXPECT_FALSE(std::filesystem::exists(f.notice)) << "only the exit writes the notice";
    }
}

TEST_F(StorageKeyTable, AMarkerThatCannotBeWrittenIsReportedAndTheDeviceKeyKept) {
    for (const bool had_device_key : {true, false}) {
        SCOPED_TRACE(had_device_key ? "hand-over" : "new key");
        StorageKeyFiles f = files(had_device_key ? "m1" : "m2");
        f.marker = dir_ + "/no-such-dir/marker";
        const Key32 device_key = random_secret<32>();
        if (had_device_key) {
            ASSERT_TRUE(write_atomic(f.devkey, device_key.view(), 0600));
        }
        FakeKeyring kr;
        ::testing::internal::CaptureStderr();
        const auto got = obtain_storage_key(&kr, f);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(got);
        if (had_device_key) {
            EXPECT_EQ(*got, device_key);
        }
        EXPECT_EQ(kr.secret, bytes_of(*got));
        EXPECT_EQ(contents(f.devkey), bytes_of(*got)) << "the device key stays for the next start";
        EXPECT_NE(err.find("could not write the keyring marker " + f.marker), std::string::npos) << err;
    }
}

TEST_F(StorageKeyTable, AKeyThatCannotBeKeptAnywhereStopsTheStart) {
    const std::string unreadable = dir_ + "/dir-devkey";
    ASSERT_TRUE(std::filesystem::create_directory(unreadable));
    struct Case {
        const char* what;
        std::string devkey;
        bool reachable;
    } cases[] = {
        {"keyring refuses, device-key file unreadable", unreadable, true},
        {"keyring refuses, device-key file unwritable", dir_ + "/no-such-dir/devkey", true},
        {"no keyring, device-key file unwritable", dir_ + "/no-such-dir/devkey", false},
    };
    for (const auto& c : cases) {
        FakeKeyring kr;
        kr.keeps_writes = false;
        kr.reachable = c.reachable;
        StorageKeyFiles f = files("x");
        f.devkey = c.devkey;
        EXPECT_THROW(obtain_storage_key(&kr, f), Fatal) << c.what;
    }
    EXPECT_TRUE(std::filesystem::is_directory(unreadable));
}

TEST_F(StorageKeyTable, NoticeAndMarkerTexts) {
    ASSERT_EQ(kKeyringLockedNotice.size(), 351u);
    const StorageKeyFiles f = files("t");
    ASSERT_TRUE(write_keyring_locked_notice(f.notice));
    EXPECT_EQ(contents(f.notice), to_bytes(kKeyringLockedNotice));
    const std::string dir = resolve_data_dir();
    test::use_default_profile();
    const StorageKeyFiles p = storage_key_files();
    EXPECT_EQ(p.devkey, dir + "/wendlar-default-devkey.bin");
    EXPECT_EQ(p.marker, dir + "/wendlar-default-oskey-in-keyring.bin");
    EXPECT_EQ(p.notice, dir + "/wendlar-default-KEYRING-LOCKED-README.txt.bin");
}

// ---- The device-key file ------------------------------------------------------

class DeviceKey : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wendlar-devkey-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = (dir_ / "wendlar-default-devkey.bin").string();
    }
    void TearDown() override {
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
        std::filesystem::remove_all(dir_);
    }
    void write(const Bytes& content, mode_t mode = 0644) {
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        ::chmod(path_.c_str(), mode);
    }
    Bytes content() const {
        std::ifstream in(path_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    mode_t mode() const {
        struct stat st {};
        ::stat(path_.c_str(), &st);
        return st.st_mode & 07777;
    }
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
    }
    std::filesystem::path dir_;
    std::string path_;
};

// A device-key file that is made is said once, to a person at a terminal.
TEST_F(DeviceKey, AMadeFileIsSaidOnceAtATerminal) {
    int terminal = -1, side = -1;
    if (::openpty(&terminal, &side, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(side, STDERR_FILENO);
    ASSERT_TRUE(load_or_create_device_key(path_));
    ASSERT_TRUE(load_or_create_device_key(path_));
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(side);
    ::fcntl(terminal, F_SETFL, O_NONBLOCK);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(n));
    ::close(terminal);
    EXPECT_NE(said.find("notice: no OS keyring took this profile's storage key, so it was written to " + path_),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("notice:"), said.rfind("notice:")) << "said once";
}

TEST_F(DeviceKey, CreatesAMissingFileAndKeepsAGoodOne) {
    // Missing: a new key, written 0600 by rename.
    auto first = load_or_create_device_key(path_);
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(content(), Bytes(first->view().begin(), first->view().end()));
    EXPECT_EQ(mode(), 0600u);
    EXPECT_EQ(entries(), 1u) << "no temporary file is left";

    // A 32-byte file is the key; the file is left as it is (mode included).
    const Bytes kept(32, 0x11);
    write(kept, 0640);
    struct stat before {};
    ::stat(path_.c_str(), &before);
    auto k = load_or_create_device_key(path_);
    ASSERT_TRUE(k);
    EXPECT_EQ(Bytes(k->view().begin(), k->view().end()), kept);
    struct stat after {};
    ::stat(path_.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(mode(), 0640u);
}

TEST_F(DeviceKey, AFileThatHoldsNoKeyIsNeverReplaced) {
    // Whatever was sealed under the key such a file held would be lost with it.
    for (std::size_t len : {0, 31, 33}) {
        write(Bytes(len, 0xab), 0600);
        try {
            (void)load_or_create_device_key(path_);
            ADD_FAILURE() << len << " bytes: no failure";
        } catch (const Fatal& e) {
            EXPECT_NE(std::string(e.what()).find(path_), std::string::npos) << e.what();
        }
        EXPECT_EQ(content(), Bytes(len, 0xab)) << len;
    }

    // A directory where the file should be, and a link to nothing.
    std::filesystem::remove(path_);
    std::filesystem::create_directory(path_);
    EXPECT_THROW((void)load_or_create_device_key(path_), Fatal);
    EXPECT_TRUE(std::filesystem::is_directory(path_));
    std::filesystem::remove(path_);
    std::filesystem::create_symlink(dir_ / "gone", path_);
    EXPECT_THROW((void)load_or_create_device_key(path_), Fatal);
    EXPECT_TRUE(std::filesystem::is_symlink(path_));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "gone"));
    std::filesystem::remove(path_);

    if (::geteuid() != 0) {  // root reads files whatever their mode
        const Bytes old(32, 0x22);
        write(old, 0000);
        EXPECT_THROW((void)load_or_create_device_key(path_), Fatal);
        ::chmod(path_.c_str(), 0600);
        EXPECT_EQ(content(), old);
    }
}

TEST_F(DeviceKey, AFailedWriteIsAnErrorNotANewKey) {
    auto k = load_or_create_device_key((dir_ / "missing-dir" / "devkey").string());
    ASSERT_FALSE(k);
    EXPECT_NE(k.error().chain().find("(os error 2)"), std::string::npos) << k.error().chain();

    if (::geteuid() != 0) {  // root writes into read-only directories
        ::chmod(dir_.c_str(), 0500);
        auto r = load_or_create_device_key(path_);
        ::chmod(dir_.c_str(), 0700);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().chain().find("(os error 13)"), std::string::npos) << r.error().chain();
        EXPECT_EQ(entries(), 0u);
    }
}

}  // namespace
}  // namespace wendlar
