// The offline and rotation routes over loopback HTTP, between two profiles
// and a relay served in-process.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>

#include "base/files.hpp"
#include "gui/routes.hpp"
#include "gui/server.hpp"
#include "histdb/history.hpp"
#include "invite_client/invite_text.hpp"
#include "store/contact_store.hpp"
#include "testsupport/gui_relay.hpp"

namespace wendlar::gui {
namespace {

using nlohmann::json;
using test::HttpReply;

class OfflineRoutes : public test::GuiRelayTest {};

TEST_F(OfflineRoutes, SendBodiesWithoutAContactOrAMessageAreRefused) {
    test::use_profile("gui-offline-refusals");
    for (const char* body : {"", "bob", "bob\n1", "bob\n1\n", "\n1\nhello", " \t\n0\nhello"}) {
        const HttpReply r = test::page_post(server_.port(), "/api/offline/send", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, "{\"error\":\"need a contact and a message\"}") << body;
    }
    // An operation error is passed on as it is.
    const HttpReply unknown = test::page_post(server_.port(), "/api/offline/send", "nobody\n1\nhi");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_NE(json::parse(unknown.body).value("error", ""), "");
}

TEST_F(OfflineRoutes, SendAsksForForceThenDeliversAndThePollReturnsIt) {
    test::Pair pair("gui-send");
    const std::string to_bob = "  " + pair.alice.peer_name + " \r";

    // Too long a text is refused with the numbers before any question of
    // reduced security, and nothing is sent or stored.
    const std::string too_long(kOfflineTextMaxBytes + 1, 'x');
    const HttpReply refused = post_as(pair.alice, "/api/offline/send", to_bob + "\n0\n" + too_long);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "{\"error\":\"message too long: 64001 bytes, and a message holds at most 64000 bytes\"}");

    // Bob has published no prekeys: only "1" forces the send.
    for (const char* flag : {"", "yes", "true", "0"}) {
        const HttpReply r = post_as(pair.alice, "/api/offline/send", to_bob + "\n" + flag + "\nhello");
        EXPECT_EQ(r.status, 200) << flag;
        EXPECT_EQ(r.header("Cache-Control"), std::nullopt);
        EXPECT_EQ(r.body, fmt::format("{{\"need_pcs\":true,\"contact\":{}}}", json_quote(pair.alice.peer_name)));
    }

    const std::string text = " two lines\nof text ";
    const HttpReply sent = post_as(pair.alice, "/api/offline/send", to_bob + "\n 1 \n" + text);
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    const auto reply = json::parse(sent.body);
    const std::string id = reply.at("id").get<std::string>();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]+-[0-9]+")));
    EXPECT_EQ(sent.body, fmt::format("{{\"id\":{},\"delivered\":1}}", json_quote(id)));
    test::use_profile(pair.alice.profile);
    ASSERT_EQ(load_history(pair.alice.peer_name).value().size(), 1u);
    EXPECT_EQ(load_history(pair.alice.peer_name).value()[0].text, text);

    const HttpReply polled = post_as(pair.bob, "/api/offline/poll", "ignored");
    ASSERT_EQ(polled.status, 200);
    EXPECT_EQ(polled.body, fmt::format("{{\"messages\":[{{\"contact\":{},\"id\":{},\"text\":{}}}],"
                                       "\"lost\":0,\"discarded\":0,\"more_waiting\":"
                                       "false,\"incomplete\":[],\"errors\":[]}}",
                                       json_quote(pair.bob.peer_name), json_quote(id), json_quote(text)));
    EXPECT_EQ(post_as(pair.bob, "/api/offline/poll", "").body,
              "{\"messages\":[],\"lost\":0,\"discarded\":0,\"more_waiting\":false,\"incomplete\":[],"
              "\"errors\":[]}");
}

TEST_F(OfflineRoutes, RotationUsesTheRelayOfTheBody) {
    test::Pair pair("gui-rotate");
    // The relay setting names a relay that is down; the routes must not use it.
    test::EnvScope down{{"WENDLAR_RELAY", test::dead_relay()}};

    for (const char* path : {"/api/rotate", "/api/rotate/check"}) {
        const HttpReply r = post_as(pair.alice, path, "   ");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "{\"error\":\"need a relay address\"}");
        const HttpReply unreachable = post_as(pair.alice, path, test::dead_relay());
        EXPECT_EQ(unreachable.status, 400) << unreachable.body;
        EXPECT_NE(json::parse(unreachable.body).value("error", ""), "");
    }

    const HttpReply rotated = post_as(pair.alice, "/api/rotate", " " + relay_.address() + "\n");
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    EXPECT_EQ(rotated.header("Cache-Control"), std::nullopt);
    test::use_profile(pair.alice.profile);
    const std::string fp = short_fingerprint(load_identity().public_key());
    EXPECT_EQ(rotated.body, fmt::format("{{\"new\":{},\"notified\":1}}", json_quote(fp)));

    const HttpReply applied = post_as(pair.bob, "/api/rotate/check", relay_.address());
    ASSERT_EQ(applied.status, 200) << applied.body;
    EXPECT_EQ(applied.body, fmt::format("{{\"applied\":[{{\"name\":{},\"new\":{}}}]}}", json_quote(pair.bob.peer_name),
                                        json_quote(fp)));
    EXPECT_EQ(post_as(pair.bob, "/api/rotate/check", relay_.address()).body, "{\"applied\":[]}");
}

// A body that is not UTF-8 is refused before the handler runs, on every
// route that takes one, whether or not the handler reads it: a poll must not
// pull (and so burn) what waits on the relay, an invite must not be made.
TEST_F(OfflineRoutes, BodiesThatAreNotUtf8AreRefusedAndChangeNothing) {
    test::Pair pair("gui-utf8");
    ASSERT_EQ(post_as(pair.alice, "/api/offline/send", pair.alice.peer_name + "\n1\nstill there").status, 200);

    const std::string bad = "x\xff\xfe\n";
    for (const char* path : {"/api/offline/send", "/api/offline/poll", "/api/rotate", "/api/rotate/check",
                             "/api/invite/create", "/api/invite/request", "/api/invite/accept", "/api/firstrun/ack"}) {
        const HttpReply r = post_as(pair.bob, path, bad + relay_.address() + "\n" + pair.bob.peer_name + "\nhi");
        EXPECT_EQ(r.status, 400) << path;
        EXPECT_TRUE(r.body.starts_with("Request body didn't contain valid UTF-8")) << path << ": " << r.body;
    }
    test::use_profile(pair.bob.profile);
    EXPECT_TRUE(load_pending_invites().empty());
    EXPECT_FALSE(std::filesystem::exists(profile_file_path("firstrun")));
    const HttpReply polled = post_as(pair.bob, "/api/offline/poll", "");
    EXPECT_NE(polled.body.find("still there"), std::string::npos) << polled.body;
}

}  // namespace
}  // namespace wendlar::gui
