/*
 * Tests the control protocol code by feeding a reader whole conversations and by querying single
 * lines. feed_all returns the completed replies in the order they finish, so the tests can index
 * them.
 */
#include "tor/control.hpp"

#include <gtest/gtest.h>

namespace wendlar {
namespace {

std::vector<ControlReply> feed_all(ControlReplyReader& r, std::initializer_list<std::string_view> lines) {
    std::vector<ControlReply> out;
    for (auto line : lines) {
        auto got = r.feed(line);
        // A refused line fails the test but does not stop it, so the remaining lines are still
        // fed.
        EXPECT_TRUE(got) << line;
        if (got && *got) out.push_back(std::move(**got));
    }
    return out;
}

TEST(ControlReplies, AssemblesLinesDataBlocksAndEvents) {
    ControlReplyReader r;
    auto replies = feed_all(r, {
                                   "250-ServiceID=abc",
                                   "250-PrivateKey=ED25519-V3:k+/=",
                                   "250 OK",
                                   "650 STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=85 TAG=ap_conn SUMMARY=\"Connecting\"",
                                   "250+info/names=",
                                   "..dotted",
                                   "plain",
                                   ".",
                                   "250 OK",
                                   "650 HS_DESC UPLOADED abc UNKNOWN $F00 DESCID",
                               });
    // Ten lines make four replies: three lines, one event, a data block with its closing line, and
    // another event.
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0].value("ServiceID"), "abc");
    EXPECT_EQ(replies[0].value("PrivateKey"), "ED25519-V3:k+/=");
    EXPECT_EQ(replies[1].code, 650);
    EXPECT_EQ(bootstrap_progress(replies[1].lines[0]), 85);
    // The block's opening line, its data and the final text share one reply; the lone dot leaves
    // no line.
    EXPECT_EQ(replies[2].lines, (std::vector<std::string>{"info/names=", ".dotted", "plain", "OK"}));
    auto hs = parse_hs_desc_event(replies[3]);
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs->action, "UPLOADED");
    EXPECT_EQ(hs->address, "abc");

    EXPECT_FALSE(r.feed("garbage"));
    ControlReplyReader mixed;
    ASSERT_TRUE(mixed.feed("250-a"));
    // The open 250 reply cannot take a line with code 550.
    EXPECT_FALSE(mixed.feed("550 b"));
}

TEST(ControlReplies, KeywordValuesWithQuotes) {
    const std::string line = R"(AUTH METHODS=COOKIE,SAFECOOKIE COOKIEFILE="/a b/\"c\"\\d" X=1)";
    EXPECT_EQ(keyword_value(line, "METHODS"), "COOKIE,SAFECOOKIE");
    EXPECT_EQ(keyword_value(line, "COOKIEFILE"), "/a b/\"c\"\\d");
    EXPECT_EQ(keyword_value(line, "X"), "1");
    // AUTH stands in the line, but without '=' it has no value.
    EXPECT_EQ(keyword_value(line, "AUTH"), std::nullopt);
    EXPECT_EQ(torrc_quote("/a \"b\"\\"), R"("/a \"b\"\\")");
    EXPECT_FALSE(torrc_quote("a\nb"));
}

}  // namespace
}  // namespace wendlar
