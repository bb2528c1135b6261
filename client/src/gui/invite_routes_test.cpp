// The invite routes over loopback HTTP against the real route table: the QR
// code's query rules and image, and the whole invite road between two
// profiles through a relay running as a child process.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "base/files.hpp"
#include "gui/server.hpp"
#include "invite_client/invite_text.hpp"
#include "oskeystore/storage_key.hpp"
#include "store/contact_store.hpp"
#include "store/identity_store.hpp"
#include "testsupport/gui_server.hpp"
#include "testsupport/http_client.hpp"
#include "testsupport/profile_env.hpp"
#include "testsupport/relay_process.hpp"
#include "testsupport/scopes.hpp"
#include "wendlar/core/handshake.hpp"

namespace wendlar::gui {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string fresh_profile(const std::string& who) {
    static int serial = 0;
    return "gui-invite-" + who + "-" + std::to_string(++serial);
}

// Overwrites the profile variable, which is set before the server starts.

class InviteRoutes : public ::testing::Test {
protected:
    InviteRoutes()
        : env_({{"WENDLAR_PROFILE", fresh_profile("start")},
                {"WENDLAR_RELAY", std::nullopt},
                {"WENDLAR_RELAY_KEY", std::nullopt},
                {"WENDLAR_RELAY_POW", "0"},
                {"WENDLAR_RELAY_TCP", std::nullopt},
                {"WENDLAR_RELAY2", std::nullopt},
                {"WENDLAR_TOR_BRIDGE", std::nullopt}}) {
        (void)storage_key();
        std::filesystem::remove(user_file());
        server_.emplace();
    }
    ~InviteRoutes() override {
        server_.reset();
        std::filesystem::remove(user_file());
    }
    static std::string user_file() { return data_file_path("wendlar-user.conf"); }
    std::uint16_t port() const { return server_->port(); }
    test::HttpReply get(const std::string& target) const { return test::http_call(port(), "GET", target); }
    test::HttpReply post(std::string_view path, std::string_view body) const {
        return test::page_post(port(), path, body);
    }
    std::string error_of(std::string_view path, std::string_view body) const {
        auto r = post(path, body);
        EXPECT_EQ(r.status, 400) << path << " " << body;
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        return json::parse(r.body).value("error", "(no error)");
    }

    test::EnvScope env_;
    std::optional<gui_testing::ServerThread> server_;
};

TEST_F(InviteRoutes, QrRefusesEverythingButOneFirstHexPiece) {
    const std::string max_hex(8192, 'a');
    struct Case {
        std::string target, reply;
    };
    for (const Case& c : {
             Case{"/api/invite/qr", "bad qr data"},
             Case{"/api/invite/qr?", "bad qr data"},
             Case{"/api/invite/qr?d=", "bad qr data"},
             Case{"/api/invite/qr?D=ab12", "bad qr data"},
             Case{"/api/invite/qr?x=1&d&dd=ab", "bad qr data"},
             // The first "d=" piece decides, even when a later one is good.
             Case{"/api/invite/qr?x=ab&d=ab1g&d=ab12", "bad qr data"},
             // The query is taken as it stands, not percent-decoded.
             Case{"/api/invite/qr?d=%41%42", "bad qr data"},
             Case{"/api/invite/qr?d=" + max_hex + "a", "bad qr data"},
             // Passes the check, but no QR version holds that much.
             Case{"/api/invite/qr?d=" + max_hex, "could not encode QR"},
         }) {
        auto r = get(c.target);
        EXPECT_EQ(r.status, 400) << c.target.substr(0, 60);
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, c.reply) << c.target.substr(0, 60);
    }
}

// Width attribute, viewBox side, and dark-module area of an SVG reply.
struct SvgShape {
    int px = 0, side = 0, dark = 0;
};
SvgShape shape_of(const std::string& svg) {
    SvgShape s;
    std::smatch m;
    if (std::regex_search(svg, m, std::regex(R"re(width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)")re")) &&
        m[1] == m[2] && m[3] == m[4]) {
        s.px = std::stoi(m[1]);
        s.side = std::stoi(m[3]);
    }
    const std::regex run(R"(M(\d+) (\d+)h(\d+)v1h-(\d+)z)");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), run); it != std::sregex_iterator(); ++it) {
        const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), len = std::stoi((*it)[3]);
        // Every dark run lies inside the code, clear of the 4-module quiet zone.
        if (x < 4 || y < 4 || x + len > s.side - 4 || y >= s.side - 4) return {};
        s.dark += len;
    }
    return s;
}

TEST_F(InviteRoutes, QrDrawsAnSvgWithQuietZoneAndWholePixelModules) {
    test::use_profile(fresh_profile("qr"));
    const std::string invite = json::parse(post("/api/invite/create", "").body)["invite"];
    std::string upper = invite;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& data : {std::string("ab12"), std::string("AB12"), invite, upper}) {
        for (const std::string& target : {"/api/invite/qr?d=" + data, "/api/invite/qr?v=1&d=" + data + "&d=zz"}) {
            auto r = get(target);
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(r.header("Content-Type"), "image/svg+xml");
            EXPECT_EQ(r.header("Cache-Control"), "no-store");
            EXPECT_NE(r.body.find("fill=\"#1A2E25\""), std::string::npos);
            EXPECT_NE(r.body.find("fill=\"#FFFFFF\""), std::string::npos);
            const SvgShape s = shape_of(r.body);
            // A version-v code is 17 + 4v modules wide, plus the quiet zone.
            EXPECT_EQ((s.side - 8 - 17) % 4, 0) << s.side;
            EXPECT_GE(s.side, 21 + 8);
            EXPECT_GE(s.px, 260);
            EXPECT_EQ(s.px % s.side, 0);
            EXPECT_GE(s.px / s.side, 3) << "a module of fewer than 3 pixels does not scan";
            EXPECT_TRUE(s.px / s.side == 3 || s.px - s.side < 260)
                << "the module size is the smallest that reaches 260 pixels";
            EXPECT_GT(s.dark, 0);
        }
    }
    // Small data takes the smallest version; the invite in capitals (as the
    // page draws it) a smaller one than in small letters.
    EXPECT_EQ(shape_of(get("/api/invite/qr?d=ab12").body).side, 21 + 8);
    EXPECT_LT(shape_of(get("/api/invite/qr?d=" + upper).body).side,
              shape_of(get("/api/invite/qr?d=" + invite).body).side);
}

TEST_F(InviteRoutes, CreateIgnoresItsBodyAndMakesADifferentInviteEachTime) {
    test::use_profile(fresh_profile("create"));
    auto a = post("/api/invite/create", "");
    auto b = post("/api/invite/create", "some body\nthat is ignored");
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(b.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    EXPECT_EQ(a.header("Cache-Control"), std::nullopt);
    const std::string ta = json::parse(a.body)["invite"], tb = json::parse(b.body)["invite"];
    EXPECT_EQ(a.body, "{\"invite\":\"" + ta + "\",\"carries_relay_key\":false}");
    EXPECT_NE(ta, tb);
    EXPECT_TRUE(decode_invite_text(ta));
    EXPECT_EQ(load_pending_invites().size(), 2u);

    // With an access key the invite hands it out, and the page is told so.
    test::EnvScope keyed({{"WENDLAR_RELAY", "127.0.0.1:9"}, {"WENDLAR_RELAY_KEY", std::string(64, 'a')}});
    const json c = json::parse(post("/api/invite/create", "").body);
    EXPECT_TRUE(c["carries_relay_key"].get<bool>());
    EXPECT_EQ(decode_invite_text(c["invite"].get<std::string>())->settings,
              "relay=127.0.0.1:9\nkey=" + std::string(64, 'a') + "\npow=0\n");
}

TEST_F(InviteRoutes, RequestAndAcceptRefuseBadInput) {
    const std::string inviter = fresh_profile("bad");
    test::use_profile(inviter);
    const std::string invite = json::parse(post("/api/invite/create", "").body)["invite"];
    test::use_profile(fresh_profile("bad-requester"));
    EXPECT_EQ(error_of("/api/invite/request", "127.0.0.1:9\n" + invite), "need relay, invite and name");
    EXPECT_EQ(error_of("/api/invite/request", ""), "need relay, invite and name");
    EXPECT_EQ(error_of("/api/invite/request", "127.0.0.1:9\nabc\nalice"), "invite is not valid hex");
    EXPECT_TRUE(load_contacts().empty());

    EXPECT_EQ(error_of("/api/invite/accept", " \t\u00a0\n"), "need a relay address");
    EXPECT_EQ(error_of("/api/invite/accept", ""), "need a relay address");
    // A relay that refuses connections: the run's own error.
    test::use_profile(inviter);
    EXPECT_FALSE(error_of("/api/invite/accept", "127.0.0.1:" + std::to_string(test::free_port())).empty());
    EXPECT_EQ(post("/api/invite/request", std::string("\xff\n\n")).status, 400);
}

// The road the page takes: the inviter creates, the invitee requests with a
// name and is answered before the deposit, which pins the inviter once the
// request is on the relay; the inviter's poll accepts one pairing; both end
// with the same safety emoji.
TEST_F(InviteRoutes, RequestThenAcceptPinsBothSides) {
    test::ScratchDir scratch;
    test::RelayProcess relay({scratch.path().string()});
    ASSERT_TRUE(relay.started()) << relay.err();
    const std::string alice = fresh_profile("alice"), bob = fresh_profile("bob");

    test::use_profile(alice);
    const std::string invite = json::parse(post("/api/invite/create", "").body)["invite"];
    const std::string alice_fp = short_fingerprint(load_identity().public_key());
    EXPECT_EQ(post("/api/invite/accept", relay.address()).body, "{\"accepted\":[]}");

    // Twice at once, as a double click sends it: one request.
    test::use_profile(bob);
    const std::string body = " " + relay.address() + " \r\n" + invite + "\r\n  al\nice \n";
    auto twice = std::async(std::launch::async, [&] { return post("/api/invite/request", body); });
    auto r = post("/api/invite/request", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(twice.get().body, r.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const json req = json::parse(r.body);
    EXPECT_EQ(req["peer"], alice_fp);
    for (int i = 0; i < 200 && !load_contacts().contains("al\nice"); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(load_contacts().contains("al\nice")) << "the name keeps inner line breaks";
    const Contact pinned = load_contacts().at("al\nice");
    ASSERT_TRUE(pinned.has_root);
    EXPECT_EQ(req["sas"], derive_safety_emoji(pinned.root));
    EXPECT_EQ(r.body, "{\"peer\":\"" + alice_fp + "\",\"sas\":" + json_quote(derive_safety_emoji(pinned.root)) + "}");
    const std::string bob_fp = short_fingerprint(load_identity().public_key());

    // The deposit runs in the background: poll as the page does.
    test::use_profile(alice);
    json accepted;
    for (int i = 0; i < 100; ++i) {
        auto a = post("/api/invite/accept", relay.address() + "\n");
        ASSERT_EQ(a.status, 200) << a.body;
        accepted = json::parse(a.body)["accepted"];
        if (!accepted.empty()) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0]["name"], bob_fp);
    EXPECT_EQ(accepted[0]["sas"], req["sas"]);
    EXPECT_TRUE(load_contacts().contains(bob_fp));
    EXPECT_TRUE(load_pending_invites().empty());
    EXPECT_EQ(post("/api/invite/accept", relay.address()).body, "{\"accepted\":[]}");
}

}  // namespace
}  // namespace wendlar::gui
