// The status and settings routes over loopback HTTP against the real route
// table, each test in a profile of its own.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "base/files.hpp"
#include "gui/routes.hpp"
#include "gui/server.hpp"
#include "oskeystore/storage_key.hpp"
#include "relay_client/relay_connect.hpp"
#include "store/identity_store.hpp"
#include "testsupport/gui_profile_test.hpp"
#include "testsupport/http_client.hpp"
#include "testsupport/scopes.hpp"

namespace wendlar::gui {
namespace {

using nlohmann::json;
using test::http_call;
using test::page_post;

// Drives the status and settings routes by real HTTP calls to the fixture's port, with get for
// reads and page_post for changes, then checks reply bodies, cache headers and the files the
// handlers leave behind. The server shares this process, so a test can change the environment,
// LAST_UI_SEEN or the relay status directly and see the next request answer from it. That state
// outlives a request, so tests set it before relying on it or restore it afterwards.
class StatusRoutes : public test::GuiProfileTest {
protected:
    StatusRoutes() : GuiProfileTest("gui-status") {}
    test::HttpReply get(std::string_view path) const { return http_call(port(), "GET", path); }
};

TEST_F(StatusRoutes, WhoamiNamesTheProfileAndItsIdentity) {
    auto r = get("/api/whoami");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Cache-Control"), std::nullopt);
    // The whole body is compared as text, which also pins the field order.
    EXPECT_EQ(r.body, fmt::format("{{\"profile\":\"{}\",\"identity\":\"{}\"}}", profile_,
                                  short_fingerprint(load_identity().public_key())));

    // A quote and a backslash must be escaped to keep the reply valid JSON, and an empty name must
    // come back empty. The body is parsed here, so the check doesn't depend on how the escapes are
    // spelled.
    for (const std::string& odd : {std::string("we\"ird\\one"), std::string()}) {
        test::EnvScope env{{"WENDLAR_PROFILE", odd}};
        auto o = get("/api/whoami");
        ASSERT_EQ(o.status, 200);
        EXPECT_EQ(json::parse(o.body)["profile"], odd) << o.body;
    }
}

// Pending means only that the marker file is missing: the handler looks for it with stat and
// doesn't read what it holds.
TEST_F(StatusRoutes, FirstRunIsDueUntilAcknowledged) {
    auto before = get("/api/firstrun");
    EXPECT_EQ(before.body, "{\"pending\":true}");
    EXPECT_EQ(before.header("Cache-Control"), "no-store");

    // The posted body is ignored; the marker holds "1" whatever the page sends.
    auto ack = page_post(port(), "/api/firstrun/ack", "anything");
    EXPECT_EQ(ack.status, 200);
    EXPECT_EQ(ack.body, "{\"ok\":true}");
    EXPECT_EQ(ack.header("Cache-Control"), std::nullopt);
    EXPECT_EQ(get("/api/firstrun").body, "{\"pending\":false}");
    EXPECT_EQ(as_text(*read_file(profile_file_path("firstrun"))), "1");

    // An acknowledgement that cannot be stored still answers ok.
    test::EnvScope env{{"WENDLAR_PROFILE", "no/such/dir"}};
    EXPECT_EQ(page_post(port(), "/api/firstrun/ack", "").body, "{\"ok\":true}");
    // The handler drops the result of the write, so only this second request shows that no marker
    // was stored.
    EXPECT_EQ(get("/api/firstrun").body, "{\"pending\":true}");
}

// The delay is a random number modulo 8001 plus 4000, so a remainder of 0 gives 4000 and 8000
// gives 12000, both allowed. Forty draws sample the range rather than prove it.
TEST_F(StatusRoutes, PollDelayStaysInItsRange) {
    for (int i = 0; i < 40; ++i) {
        auto r = get("/api/poll-delay");
        ASSERT_EQ(r.header("Cache-Control"), "no-store");
        const auto ms = json::parse(r.body)["ms"].get<std::int64_t>();
        EXPECT_GE(ms, 4000);
        EXPECT_LE(ms, 12000);
    }
}

TEST_F(StatusRoutes, ConfigIsTheHeartbeatThatUiStatusReads) {
    test::EnvScope env{{"WENDLAR_RELAY", "relay.example:9911"}};
    // Zero puts the last sighting at the epoch, far more than 7 seconds ago, so the page counts as
    // closed until /api/config stores the current time.
    LAST_UI_SEEN = 0;
    EXPECT_EQ(get("/api/ui-status").body, "{\"open\":false}");
    auto c = get("/api/config");
    // The exact match also proves that no "warning" field is added when the configuration files
    // have no problems.
    EXPECT_EQ(c.body,
              "{\"relay\":\"relay.example:9911\",\"version\":\"0.1.48\",\"relay_source\":\"WENDLAR_RELAY\","
              "\"max_text\":64000}");
    EXPECT_EQ(c.header("Cache-Control"), std::nullopt);
    auto open = get("/api/ui-status");
    EXPECT_EQ(open.body, "{\"open\":true}");
    EXPECT_EQ(open.header("Cache-Control"), "no-store");

    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // An age of exactly 7 is already closed, since open needs less than 7. If the clock ticks
    // before the request the age is 8, with the same answer, so the check doesn't depend on
    // timing.
    LAST_UI_SEEN = now - 7;
    EXPECT_EQ(get("/api/ui-status").body, "{\"open\":false}");
    // A sighting in the future counts as age 0. Plain unsigned subtraction would wrap to a huge
    // age and report the page closed.
    LAST_UI_SEEN = now + 100;  // a clock that went back
    EXPECT_EQ(get("/api/ui-status").body, "{\"open\":true}");
}

TEST_F(StatusRoutes, TorStatusFollowsTheRelayState) {
    // The last entry is no named state; it takes the default branch and reads as idle with an
    // empty message.
    const std::pair<RelayStatus, const char*> cases[] = {
        {RelayStatus::Idle, "{\"state\":\"idle\",\"msg\":\"\"}"},
        {RelayStatus::Connecting, "{\"state\":\"connecting\",\"msg\":\"Connecting privately over Tor…\"}"},
        {RelayStatus::Ready, "{\"state\":\"ready\",\"msg\":\"Connected privately over Tor.\"}"},
        {RelayStatus::Error, "{\"state\":\"error\",\"msg\":\"Still connecting over Tor — retrying…\"}"},
        {static_cast<RelayStatus>(9), "{\"state\":\"idle\",\"msg\":\"\"}"},
    };
    for (const auto& [status, body] : cases) {
        set_relay_status(status);
        auto r = get("/api/tor-status");
        EXPECT_EQ(r.body, body);
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
    }
    // The loop ends on the unnamed value 9, and the status is process-wide, so it is put back for
    // whatever runs next.
    set_relay_status(RelayStatus::Idle);
}

TEST_F(StatusRoutes, PastedRelaySettings) {
    test::EnvScope env{{"WENDLAR_RELAY", std::nullopt}};
    const std::string user_conf = resolve_data_dir() + "/wendlar-user.conf";
    // Starts without a saved file, so the existence checks below speak only of this test's posts.
    std::filesystem::remove(user_conf);

    auto bad = page_post(port(), "/api/config/relay", "key=00\n# nothing else\n");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.header("Content-Type"), "application/json");
    EXPECT_EQ(bad.body, "{\"error\":\"paste your relay config — it needs a line like `relay=…onion`\"}");
    EXPECT_FALSE(std::filesystem::exists(user_conf));
    // A proof of work that no request solves in seconds is refused, not saved.
    for (const char* pow : {"pow=40", "pow=25", "pow=lots"}) {
        auto hard = page_post(port(), "/api/config/relay", std::string("relay=abc.onion\n") + pow + "\n");
        EXPECT_EQ(hard.status, 400) << pow;
        EXPECT_EQ(json::parse(hard.body)["error"],
                  std::string("relay config: the proof-of-work setting ") + pow +
                      " is refused — more than 24 bits cannot be solved in seconds; nothing was saved");
    }
    EXPECT_FALSE(std::filesystem::exists(user_conf));

    // Spaces around the key and the value are dropped, so the reply carries the bare address.
    auto ok = page_post(port(), "/api/config/relay", "  relay = abc.onion:9911 \npow=12\n");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.header("Cache-Control"), "no-store");
    EXPECT_EQ(ok.body, "{\"relay\":\"abc.onion:9911\",\"in_force\":\"abc.onion:9911\",\"source\":" +
                           json(user_conf).dump() + "}");
    EXPECT_EQ(json::parse(get("/api/config").body)["relay"], "abc.onion:9911");
    {
        // Saved, but the environment's relay is the one in force, and the
        // reply says so.
        test::EnvScope relay_env{{"WENDLAR_RELAY", "env.example:7000"}};
        const auto shadowed = json::parse(page_post(port(), "/api/config/relay", "relay=other.onion").body);
        EXPECT_EQ(shadowed["relay"], "other.onion");
        EXPECT_EQ(shadowed["in_force"], "env.example:7000");
        EXPECT_EQ(shadowed["source"], "WENDLAR_RELAY");
        EXPECT_EQ(json::parse(get("/api/config").body)["relay_source"], "WENDLAR_RELAY");
    }
    EXPECT_EQ(page_post(port(), "/api/config/relay", "relay=127.0.0.1:99999").status, 400);
    // The refused port, above 65535, left the earlier paste in place, and with the inner scope
    // over, the saved relay is in force again.
    EXPECT_EQ(json::parse(get("/api/config").body)["relay"], "other.onion");

    // A user file that is there but cannot be read is named, never passed
    // over for "no relay" without a word.
    std::filesystem::remove(user_conf);
    // A directory under the file's name exists but can't be read as a file, whatever rights the
    // test runs with.
    std::filesystem::create_directory(user_conf);
    const auto broken = json::parse(get("/api/config").body);
    EXPECT_EQ(broken["relay"], "");
    EXPECT_NE(broken["warning"].get<std::string>().find("the configuration file " + user_conf + " cannot be read"),
              std::string::npos)
        << broken.dump();
    std::filesystem::remove_all(user_conf);
}

TEST_F(StatusRoutes, WindowGeometryIsStoredOnlyWhenValid) {
    struct Case {
        const char* body;
        const char* stored;  // nullptr: nothing stored
    };
    // Pieces that don't parse are skipped before counting, so "abc" and a lone "+" still leave
    // four numbers, while a value too big for 64 bits leaves three and nothing is stored. A size
    // outside 320 to 10000 drops the whole post; a position is clamped instead, -6000 becoming
    // -5000.
    const Case cases[] = {
        {"1280 800 -6000 25000", "1280 800 -5000 20000"},
        {"1280 abc 800 + 10 20", "1280 800 10 20"},
        {"  +1024\t768\n-3 4 ", "1024 768 -3 4"},
        {"10000 320 0 0", "10000 320 0 0"},
        {"1280 800 -9223372036854775808 9223372036854775807", "1280 800 -5000 20000"},
        {"1280 800 10 20 30", nullptr},
        {"319 800 0 0", nullptr},
        {"1280 10001 0 0", nullptr},
        {"1280 800 10", nullptr},
        {"1280 800 10 99999999999999999999", nullptr},
        {"", nullptr},
    };
    const std::string path = profile_file_path("window");
    for (const auto& c : cases) {
        // Without this, a file from the case before would make a refused post look stored.
        std::filesystem::remove(path);
        auto r = page_post(port(), "/api/window", c.body);
        EXPECT_EQ(r.body, "{\"ok\":true}") << c.body;
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        auto file = read_file(path);
        if (c.stored) {
            ASSERT_TRUE(file) << c.body;
            EXPECT_EQ(as_text(*file), c.stored);
        } else {
            EXPECT_FALSE(file) << c.body;
        }
    }
}

}  // namespace
}  // namespace wendlar::gui
