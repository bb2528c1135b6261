// Keeps the client tests away from the user's files and desktop keyring: a
// private data directory and no session bus for the whole test process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class IsolatedEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "wendlar-client-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir_ = tmpl;
        ::setenv("WENDLAR_DATA_DIR", (dir_ + "/data").c_str(), 1);
        ::setenv("HOME", dir_.c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
        ::unsetenv("WENDLAR_PROFILE");
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string dir_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new IsolatedEnvironment);

}  // namespace
