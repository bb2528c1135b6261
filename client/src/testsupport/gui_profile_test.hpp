// A fixture for the browser routes: each test in a profile of its own (the
// prefix and a serial number), with the real route table served on a
// loopback port.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <optional>
#include <string>

#include "gui/server.hpp"
#include "oskeystore/storage_key.hpp"
#include "testsupport/gui_server.hpp"
#include "testsupport/profile_env.hpp"

namespace wendlar::test {

class GuiProfileTest : public ::testing::Test {
protected:
    explicit GuiProfileTest(std::string prefix) : prefix_(std::move(prefix)) {}
    void SetUp() override {
        (void)storage_key();
        static int n = 0;
        profile_ = prefix_ + std::to_string(n++);
        test::use_profile(profile_);
        server_.emplace();
    }
    void TearDown() override {
        server_.reset();
        test::use_default_profile();
    }
    std::uint16_t port() const { return server_->port(); }

    std::string prefix_;
    std::string profile_;
    std::optional<gui::gui_testing::ServerThread> server_;
};

}  // namespace wendlar::test
