// For the tests of the browser routes that reach a relay: the route table
// served on loopback, and the program's relay as a child process (the
// server's runtime is the only one the test process may run).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "gui/server.hpp"
#include "oskeystore/storage_key.hpp"
#include "testsupport/gui_server.hpp"
#include "testsupport/http_client.hpp"
#include "testsupport/offline_pair.hpp"

namespace wendlar::test {

class GuiRelayTest : public ::testing::Test {
protected:
    GuiRelayTest() { (void)storage_key(); }
    void SetUp() override { ASSERT_TRUE(relay_.started()) << relay_.err(); }

    // A request of the page of `as`'s profile.
    HttpReply post_as(const Party& as, const std::string& path, const std::string& body) {
        use_profile(as.profile);
        return page_post(server_.port(), path, body);
    }

    EnvScope env_{{"WENDLAR_RELAY_POW", "0"},
                  {"WENDLAR_RELAY_KEY", std::nullopt},
                  {"WENDLAR_RELAY2", std::nullopt},
                  {"WENDLAR_RELAY_TCP", std::nullopt},
                  {"WENDLAR_COVER_TRAFFIC", std::nullopt},
                  {"WENDLAR_PROFILE", std::nullopt}};
    ScratchDir dir_;
    RelayProcess relay_{{.dir = dir_.path().string()}};
    EnvScope relay_env_{{"WENDLAR_RELAY", relay_.address()}};
    gui::gui_testing::ServerThread server_;
};

}  // namespace wendlar::test
