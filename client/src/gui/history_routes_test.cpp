// The history routes over loopback HTTP against the real route table. The
// history database is one per process, so every test writes under contact
// names and texts of its own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "base/files.hpp"
#include "gui/server.hpp"
#include "histdb/disappear.hpp"
#include "histdb/history.hpp"
#include "histdb/media_files.hpp"
#include "oskeystore/storage_key.hpp"
#include "testsupport/gui_server.hpp"
#include "testsupport/http_client.hpp"

namespace wendlar::gui {
namespace {

using nlohmann::json;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class HistoryRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        (void)storage_key();
        server_.emplace();
    }
    std::uint16_t port() const { return server_->port(); }
    test::HttpReply post(std::string_view path, std::string_view body) const {
        return test::page_post(port(), path, body);
    }
    // The texts of a search, in reply order.
    std::vector<std::string> search(std::string_view query) const {
        auto r = post("/api/search", query);
        EXPECT_EQ(r.status, 200) << query;
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        std::vector<std::string> texts;
        const json reply = json::parse(r.body);
        for (const auto& item : reply["results"]) texts.push_back(item["text"]);
        return texts;
    }

    std::optional<gui_testing::ServerThread> server_;
};

TEST_F(HistoryRoutes, ConversationInOrderAfterThePurge) {
    const std::string name = "hist \"one\"";
    const auto now = now_ms();
    record_message(name, true, now + 2, "third");
    record_message(name, false, now, "first\n\"quoted\"");
    record_message(name, true, now + 1, "second a");
    record_message(name, false, now + 1, "second b");
    record_message(name, false, 1000, "expired");
    ASSERT_TRUE(write_disappear_secs(name, 3600));

    auto r = post("/api/history", "  " + name + "\n");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.body, fmt::format("{{\"messages\":[{{\"sent\":false,\"ts\":{},\"text\":\"first\\n\\\"quoted\\\"\"}},"
                                  "{{\"sent\":true,\"ts\":{},\"text\":\"second a\"}},"
                                  "{{\"sent\":false,\"ts\":{},\"text\":\"second b\"}},"
                                  "{{\"sent\":true,\"ts\":{},\"text\":\"third\"}}]}}",
                                  now, now + 1, now + 1, now + 2));
    EXPECT_EQ(load_history(name).value().size(), 4u);  // the expired one is gone from the database

    EXPECT_EQ(post("/api/history", "nobody at all").body, "{\"messages\":[]}");
    auto empty = post("/api/history", " ");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, "{\"error\":\"need a contact\"}");
}

TEST_F(HistoryRoutes, SearchMatchesLiterallyAndLeavesMediaOut) {
    const auto now = now_ms();
    for (const char* text : {"zq1 50% more", "zq1 50 more", "zq1a_b", "zq1axb", "zq1 back\\slash",
                             "\x02zq1media\x02image/png", "zq1media in plain words"})
        record_message("searcher", false, now, text);

    struct Case {
        const char* query;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {"zq1 50%", {"zq1 50% more"}},
        {"ZQ1 50%", {"zq1 50% more"}},
        {"zq1a_b", {"zq1a_b"}},
        {"zq1 back\\", {"zq1 back\\slash"}},
        {"zq1media", {"zq1media in plain words"}},
        {"image/png", {}},
        {"  \n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(search(c.query), c.found) << c.query;

    auto first = post("/api/search", "zq1 50%");
    EXPECT_EQ(json::parse(first.body)["results"][0],
              json::parse(fmt::format("{{\"contact\":\"searcher\",\"sent\":false,\"ts\":{},\"text\":\"zq1 50% more\"}}",
                                      now)));
}

TEST_F(HistoryRoutes, SearchLimits) {
    EXPECT_EQ(search(std::string(256, 'q')), std::vector<std::string>{});
    auto long_query = post("/api/search", std::string(257, 'q'));
    EXPECT_EQ(long_query.status, 400);
    EXPECT_EQ(long_query.body, "{\"error\":\"query too long\"}");
    std::string accents;
    for (int i = 0; i < 129; ++i) accents += "é";  // 258 bytes
    EXPECT_EQ(post("/api/search", accents).status, 400);

    for (int i = 0; i < 205; ++i) record_message("many", i % 2 == 0, i, fmt::format("zq2 number {}", i));
    const auto found = search("zq2 number");
    ASSERT_EQ(found.size(), 200u);
    EXPECT_EQ(found.front(), "zq2 number 204");
    EXPECT_EQ(found.back(), "zq2 number 5");
}

TEST_F(HistoryRoutes, DeleteTakesOneMatchingRowAtATime) {
    record_message("deleter", true, 77, "twin");
    record_message("deleter", true, 77, "twin");
    record_message("deleter", false, 78, "");
    record_message("deleter", false, 79, "two\nlines ");
    record_message("deleter", false, -1, "x");  // what the largest stamp would wrap to
    const auto del = [&](std::string_view body) { return post("/api/message/delete", body).body; };

    EXPECT_EQ(del("deleter\n77\n0\ntwin"), "{\"deleted\":false}");  // sent differs
    EXPECT_EQ(del("deleter\n77\n1\ntwin"), "{\"deleted\":true}");
    EXPECT_EQ(del(" deleter \n +77 \n 1 \ntwin"), "{\"deleted\":true}");
    EXPECT_EQ(del("deleter\n77\n1\ntwin"), "{\"deleted\":false}");
    EXPECT_EQ(del("deleter\n78\n0"), "{\"deleted\":true}");  // no text line: the empty text
    EXPECT_EQ(del("deleter\n79\n0\ntwo\nlines"), "{\"deleted\":false}");  // the text is not trimmed
    EXPECT_EQ(del("deleter\n79\n0\ntwo\nlines "), "{\"deleted\":true}");
    EXPECT_EQ(del("deleter\n18446744073709551615\n0\nx"), "{\"deleted\":false}");
    const auto left = load_history("deleter").value();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].ts_ms, -1);

    for (const char* bad : {"deleter\n-5\n1\nx", "deleter\nabc\n1\nx", "deleter", "deleter\n\n1\nx", " \n5\n1\nx",
                            "deleter\n+\n1", "deleter\n18446744073709551616\n1\nx"}) {
        auto r = post("/api/message/delete", bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.body, "{\"error\":\"bad delete request\"}") << bad;
    }
}

TEST_F(HistoryRoutes, DeletingAMediaMessageDeletesItsFile) {
    const std::string marker = "\x02" "media-del-1" "\x02" "image/jpeg";
    record_message("pictures", false, 5, marker);
    ASSERT_TRUE(write_atomic(media_path("media-del-1"), as_bytes(std::string_view("sealed"))));
    EXPECT_EQ(post("/api/message/delete", "pictures\n5\n0\n" + marker).body, "{\"deleted\":true}");
    EXPECT_FALSE(std::filesystem::exists(media_path("media-del-1")));
}

}  // namespace
}  // namespace wendlar::gui
