// The history routes over loopback HTTP against the real route table. The
// history database is one per process, so every test writes under contact
// names and texts of its own.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

// Wall-clock milliseconds since the Unix epoch. Stamps taken from here are fresh under timers of
// 60 or 3600 seconds, while the small literal stamps such as 1000 or 2000 lie a few seconds after
// the start of 1970 and so count as long expired.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class HistoryRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        (void)storage_key();
        // The optional delays building the server until the storage key has been asked for. It
        // goes away with the fixture, so each test talks to a server of its own, although the rows
        // stored by earlier tests remain.
        server_.emplace();
    }
    std::uint16_t port() const { return server_->port(); }
    test::HttpReply post(std::string_view path, std::string_view body) const {
        return test::page_post(port(), path, body);
    }
    // The texts of a search, in reply order.
    std::vector<std::string> search(std::string_view query) const {
        auto r = post("/api/search", query);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
        // function has to return a vector.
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
    // The row with the latest stamp is stored first, so that order by stamp and order by row id
    // differ and the checks below can tell them apart. The two rows stamped now + 1 test a tie.
    record_message(name, true, now + 2, "third");
    record_message(name, false, now, "first\n\"quoted\"");
    record_message(name, true, now + 1, "second a");
    record_message(name, false, now + 1, "second b");
    record_message(name, false, 1000, "expired");
    // With 3600 seconds the cut-off lies an hour before now, so of the five rows only the one
    // stamped 1000 falls past it.
    ASSERT_TRUE(write_disappear_secs(name, 3600));

    // The blanks around the name must be trimmed off before the lookup, while the quotes and the
    // space inside it belong to the name.
    auto r = post("/api/history", "  " + name + "\n");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    const json got = json::parse(r.body)["messages"];
    ASSERT_EQ(got.size(), 4u) << r.body;
    // Each carries the id of its row: in the order stored, whatever the stamps.
    EXPECT_EQ(r.body.substr(0, r.body.find('}') + 1),
              fmt::format("{{\"messages\":[{{\"id\":{},\"sent\":false,\"ts\":{},\"text\":\"first\\n\\\"quoted\\\"\"}}",
                          got[0]["id"].get<std::int64_t>(), now));
    const auto field = [&](const char* key) {
        std::vector<json> out;
        for (const auto& m : got) out.push_back(m[key]);
        return out;
    };
    // Ordered by stamp; the tie at now + 1 keeps the order of storing, "second a" before "second
    // b".
    EXPECT_EQ(field("text"), (std::vector<json>{"first\n\"quoted\"", "second a", "second b", "third"}));
    EXPECT_EQ(field("ts"), (std::vector<json>{now, now + 1, now + 1, now + 2}));
    const auto ids = field("id");
    // "third" comes last by stamp but was stored first, so its id is the smallest. The other three
    // were stored in the order in which they are shown.
    EXPECT_TRUE(ids[3] < ids[0] && ids[0] < ids[1] && ids[1] < ids[2]) << r.body;
    EXPECT_EQ(load_history(name).value().size(), 4u);  // the expired one is gone from the database

    // A contact without history gets an empty list, not an error; only a name that is blank after
    // trimming is refused.
    EXPECT_EQ(post("/api/history", "nobody at all").body, "{\"messages\":[]}");
    auto empty = post("/api/history", " ");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, "{\"error\":\"need a contact\"}");
}

// The feed: every message stored after a row, of every contact, each once
// and in the order stored, never one past its timer.
TEST_F(HistoryRoutes, FeedCarriesEveryMessageAfterARowOnce) {
    // An empty body returns no messages, only the newest row id as a starting point. Beginning
    // from it keeps rows that other tests left in the shared database out of the checks below.
    const auto start = json::parse(post("/api/feed", "").body);
    ASSERT_EQ(start["messages"], json::array());
    const std::int64_t last = start["last"];
    const auto now = now_ms();
    ASSERT_TRUE(write_disappear_secs("feed b", 3600));
    record_message("feed a", false, now, "a one");
    record_message("feed b", true, 1000, "b expired");
    // Stamped before "a one" but stored after it: the expected order below holds only if the feed
    // goes by row and not by stamp.
    record_message("feed b", true, now - 5, "b two");
    record_message("feed a", true, now + 9, "a three");

    auto r = post("/api/feed", fmt::format(" {}\n", last));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    const auto reply = json::parse(r.body);
    std::vector<std::string> seen;
    for (const auto& m : reply["messages"])
        seen.push_back(fmt::format("{} {} {}", m["contact"].get<std::string>(), m["sent"].get<bool>(),
                                   m["text"].get<std::string>()));
    EXPECT_EQ(seen, (std::vector<std::string>{"feed a false a one", "feed b true b two", "feed a true a three"}));
    // The id handed back is that of the final message, and asking again with it returns nothing,
    // so the bound is exclusive and a poller can pass it on unchanged.
    EXPECT_EQ(reply["last"], reply["messages"][2]["id"]);
    EXPECT_EQ(reply["more"], false);
    EXPECT_EQ(json::parse(post("/api/feed", std::to_string(reply["last"].get<std::int64_t>())).body)["messages"],
              json::array());

    // A long gap comes in pages.
    for (int i = 0; i < 205; ++i) record_message("feed c", false, now, fmt::format("c {}", i));
    const auto page = json::parse(post("/api/feed", std::to_string(reply["last"].get<std::int64_t>())).body);
    EXPECT_EQ(page["messages"].size(), 200u);
    EXPECT_EQ(page["more"], true);
    EXPECT_EQ(json::parse(post("/api/feed", std::to_string(page["last"].get<std::int64_t>())).body)["messages"].size(),
              5u);

    // The last value is 2^63, one more than a signed 64-bit row id can hold; it must be refused
    // rather than wrapped to a negative id.
    for (const char* bad : {"-1", "x", "9223372036854775808"}) {
        auto refused = post("/api/feed", bad);
        EXPECT_EQ(refused.status, 400) << bad;
        EXPECT_EQ(refused.body, "{\"error\":\"bad feed request\"}");
    }
}

TEST_F(HistoryRoutes, SearchShowsNothingPastItsTimer) {
    const auto now = now_ms();
    record_message("search timer", false, 2000, "zq3 old");
    record_message("search timer", false, now, "zq3 young");
    // Set after both rows are stored, so the search itself has to keep the old one out of its
    // reply.
    ASSERT_TRUE(write_disappear_secs("search timer", 60));
    EXPECT_EQ(search("zq3"), std::vector<std::string>{"zq3 young"});
    EXPECT_EQ(load_history("search timer").value().size(), 1u) << "the expired one is gone";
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
    // Each query has a near miss among the texts. Were '%' or '_' a wildcard, "zq1 50%" would also
    // find "zq1 50 more" and "zq1a_b" would find "zq1axb". Letter case is ignored, text inside a
    // media marker is not found, and a blank query finds nothing.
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

    // Comparing the whole object also fixes its set of fields: a search result has no row id,
    // unlike a history message.
    auto first = post("/api/search", "zq1 50%");
    EXPECT_EQ(json::parse(first.body)["results"][0],
              json::parse(
                  fmt::format("{{\"contact\":\"searcher\",\"sent\":false,\"ts\":{},\"text\":\"zq1 50% more\"}}", now)));
}

TEST_F(HistoryRoutes, SearchLimits) {
    // 256 bytes is the longest query accepted, and one more is refused.
    EXPECT_EQ(search(std::string(256, 'q')), std::vector<std::string>{});
    auto long_query = post("/api/search", std::string(257, 'q'));
    EXPECT_EQ(long_query.status, 400);
    EXPECT_EQ(long_query.body, "{\"error\":\"query too long\"}");
    std::string accents;
    // Only 129 characters, but two bytes each in UTF-8, so the refusal shows that the limit counts
    // bytes.
    for (int i = 0; i < 129; ++i) accents += "é";  // 258 bytes
    EXPECT_EQ(post("/api/search", accents).status, 400);

    // The stamps run from 0 to 204. Results come newest first and stop at 200, so they go from 204
    // down to 5 and the five oldest are cut off.
    for (int i = 0; i < 205; ++i) record_message("many", i % 2 == 0, i, fmt::format("zq2 number {}", i));
    const auto found = search("zq2 number");
    ASSERT_EQ(found.size(), 200u);
    EXPECT_EQ(found.front(), "zq2 number 204");
    EXPECT_EQ(found.back(), "zq2 number 5");
}

TEST_F(HistoryRoutes, DeleteTakesOneMatchingRowAtATime) {
    // Two identical rows: each delete may take only one of them, so the third request for the same
    // message finds nothing.
    record_message("deleter", true, 77, "twin");
    record_message("deleter", true, 77, "twin");
    record_message("deleter", false, 78, "");
    record_message("deleter", false, 79, "two\nlines ");
    record_message("deleter", false, -1, "x");  // what the largest stamp would wrap to
    // The body holds the contact, the stamp, the sent flag (1 or 0) and the text, one per line;
    // the text is everything after the third newline and may hold newlines itself.
    const auto del = [&](std::string_view body) { return post("/api/message/delete", body).body; };

    EXPECT_EQ(del("deleter\n77\n0\ntwin"), "{\"deleted\":false}");  // sent differs
    EXPECT_EQ(del("deleter\n77\n1\ntwin"), "{\"deleted\":true}");
    // The first three fields are trimmed and the stamp may carry a plus sign, so this still names
    // the second twin.
    EXPECT_EQ(del(" deleter \n +77 \n 1 \ntwin"), "{\"deleted\":true}");
    EXPECT_EQ(del("deleter\n77\n1\ntwin"), "{\"deleted\":false}");
    EXPECT_EQ(del("deleter\n78\n0"), "{\"deleted\":true}");               // no text line: the empty text
    EXPECT_EQ(del("deleter\n79\n0\ntwo\nlines"), "{\"deleted\":false}");  // the text is not trimmed
    EXPECT_EQ(del("deleter\n79\n0\ntwo\nlines "), "{\"deleted\":true}");
    // This is 2^64 - 1, which would turn into -1 as a signed 64-bit stamp and match the row stored
    // above. It is answered as an ordinary miss, and that row must be the one left.
    EXPECT_EQ(del("deleter\n18446744073709551615\n0\nx"), "{\"deleted\":false}");
    const auto left = load_history("deleter").value();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].ts_ms, -1);

    // Refused as malformed: a negative, non-numeric, empty or sign-only stamp, missing lines, a
    // blank contact, and 2^64, which no longer fits 64 bits.
    for (const char* bad : {"deleter\n-5\n1\nx", "deleter\nabc\n1\nx", "deleter", "deleter\n\n1\nx", " \n5\n1\nx",
                            "deleter\n+\n1", "deleter\n18446744073709551616\n1\nx"}) {
        auto r = post("/api/message/delete", bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.body, "{\"error\":\"bad delete request\"}") << bad;
    }
}

TEST_F(HistoryRoutes, DeletingAMediaMessageDeletesItsFile) {
    const std::string marker =
        "\x02"
        "media-del-1"
        "\x02"
        "image/jpeg";
    // The stored text is the marker itself; the id between its two control bytes is the one
    // media_path is given below.
    record_message("pictures", false, 5, marker);
    ASSERT_TRUE(write_atomic(media_path("media-del-1"), as_bytes(std::string_view("sealed"))));
    EXPECT_EQ(post("/api/message/delete", "pictures\n5\n0\n" + marker).body, "{\"deleted\":true}");
    EXPECT_FALSE(std::filesystem::exists(media_path("media-del-1")));
}

}  // namespace
}  // namespace wendlar::gui
