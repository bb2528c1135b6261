// Keeps the client tests away from the user's files, settings and desktop
// keyring: one scratch profile's environment for the whole test process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "testsupport/profile_env.hpp"

namespace {

class IsolatedEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "wendlar-client-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir_ = tmpl;
        wendlar::test::apply_env(wendlar::test::profile_env(dir_));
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
