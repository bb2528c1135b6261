// The contact routes over loopback HTTP against the real route table, each
// test in a profile of its own.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "base/files.hpp"
#include "gui/server.hpp"
#include "histdb/disappear.hpp"
#include "histdb/history.hpp"
#include "histdb/media_files.hpp"
#include "oskeystore/storage_key.hpp"
#include "store/contact_store.hpp"
#include "store/identity_store.hpp"
#include "testsupport/gui_profile_test.hpp"
#include "testsupport/http_client.hpp"
#include "testsupport/keys.hpp"
#include "testsupport/scopes.hpp"
#include "wendlar/core/handshake.hpp"

namespace wendlar::gui {
namespace {

using nlohmann::json;
using test::page_post;

using test::key_of;
using test::root_of;

// Writes the record straight into the contact book, past the routes, and replaces a record of the
// same name. Without a root, has_root keeps its default, which the list reports as not ready and
// the emoji route refuses. The assertion checks that the book was saved, not what the callback
// returned, and as a fatal one it leaves only this helper, so the calling test runs on.
void add_contact(const std::string& name, std::uint8_t key, std::optional<std::uint8_t> root, bool verified = false) {
    ASSERT_TRUE(update_contacts([&](ContactBook& book) {
        Contact c;
        c.key = key_of(key);
        c.verified = verified;
        if (root) {
            c.has_root = true;
            c.root = root_of(*root);
        }
        book[name] = c;
        return true;
    }));
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// One byte is enough, since the tests look only at whether a file is there and never read it back.
void touch(const std::string& path) { ASSERT_TRUE(write_atomic(path, as_bytes(std::string_view("x")))); }

class ContactRoutes : public test::GuiProfileTest {
protected:
    ContactRoutes() : GuiProfileTest("gui-contacts") {}
    test::HttpReply post(std::string_view path, std::string_view body) const { return page_post(port(), path, body); }
    // Sends the request itself, so whatever the route does before refusing has happened by the
    // time this returns. A reply without an error field yields the fallback text, which fails the
    // caller's comparison instead of throwing.
    std::string error_of(std::string_view path, std::string_view body) const {
        auto r = post(path, body);
        EXPECT_EQ(r.status, 400) << path << " " << body;
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        return json::parse(r.body).value("error", "(no error)");
    }
};

TEST_F(ContactRoutes, ListInNameOrderWithEscapedNames) {
    EXPECT_EQ(test::http_call(port(), "GET", "/api/contacts").body, "{\"contacts\":[]}");
    // Added in reverse of the expected order, so the list can't pass by echoing the order of
    // insertion.
    add_contact("zoë", 2, 7, true);
    add_contact("al\"ice\\", 1, std::nullopt);
    auto r = test::http_call(port(), "GET", "/api/contacts");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Cache-Control"), std::nullopt);
    // The quote and the backslash in the first name each come out with a backslash before them,
    // while the ë passes through as it is. Only the second contact was given a root, hence its
    // ready flag.
    EXPECT_EQ(r.body,
              fmt::format("{{\"contacts\":[{{\"name\":\"al\\\"ice\\\\\",\"fp\":\"{}\",\"verified\":false,"
                          "\"ready\":false}},{{\"name\":\"zoë\",\"fp\":\"{}\",\"verified\":true,\"ready\":true}}]}}",
                          short_fingerprint(key_of(1)), short_fingerprint(key_of(2))));
}

TEST_F(ContactRoutes, SafetyEmojiAndVerification) {
    add_contact("bob", 3, 9);
    add_contact("rootless", 4, std::nullopt);

    // The blanks and the line break around the name are trimmed before the lookup. The expected
    // emoji derive from the root made of 9, not from the contact's key 3.
    auto sas = post("/api/sas", "  bob\n");
    ASSERT_EQ(sas.status, 200);
    EXPECT_EQ(sas.body, fmt::format("{{\"sas\":{},\"verified\":false}}", json_quote(derive_safety_emoji(root_of(9)))));
    EXPECT_EQ(error_of("/api/sas", "rootless"), "no shared key with this contact yet");
    // An unknown name gets the same answer as a contact without a root, because the route tests
    // both in one condition.
    EXPECT_EQ(error_of("/api/sas", "nobody"), "no shared key with this contact yet");
    EXPECT_EQ(error_of("/api/sas", " \t\n"), "need a contact");

    // The second round finds the flag already set and must answer just like the first.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(post("/api/verify", "bob").body, "{\"verified\":true}");
    EXPECT_TRUE(load_contacts().at("bob").verified);
    EXPECT_FALSE(load_contacts().at("rootless").verified);
    EXPECT_TRUE(json::parse(post("/api/sas", "bob").body)["verified"].get<bool>());
    EXPECT_EQ(error_of("/api/verify", "nobody"), "unknown contact");
    EXPECT_EQ(error_of("/api/verify", ""), "need a contact");
}

// A verification that cannot be saved is refused: the flag would be lost,
// and a later key change of the contact would not be gated.
TEST_F(ContactRoutes, VerificationThatCannotBeSavedIsAnError) {
    add_contact("gina", 9, 9);
    std::string error;
    {
        // The limit covers only the request: the contact is stored before it, and the book is read
        // again after the scope has ended.
        test::FileSizeLimit limit(64);  // fewer bytes than the sealed book has
        error = error_of("/api/verify", "gina");
    }
    EXPECT_THAT(error, ::testing::HasSubstr("could not save the contact book"));
    // The route sets the flag on the book in memory before the save fails, so only a fresh load
    // shows that the stored record is unchanged.
    EXPECT_FALSE(load_contacts().at("gina").verified);
}

TEST_F(ContactRoutes, RemovalForgetsEverythingStoredAboutTheContact) {
    const std::string name = "carol " + profile_;
    add_contact(name, 5, 6);
    add_contact("keeper", 8, 8);
    // Current stamps keep both of the contact's rows well within the one-day timer set below, so
    // expiry can't be what empties the history.
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // A media message is the byte 2, the media id, the byte 2 again and the type. Splitting the
    // literals ends each hex escape, which would otherwise swallow a following digit or letter
    // from a to f.
    record_message(name, false, now_ms,
                   "\x02"
                   "media-rm-1"
                   "\x02"
                   "image/png");
    record_message(name, true, now_ms, "hello");
    record_message("keeper", true, now_ms,
                   "\x02"
                   "media-keep"
                   "\x02"
                   "image/png");
    touch(media_path("media-rm-1"));
    touch(media_path("media-keep"));
    ASSERT_TRUE(write_disappear_secs(name, 86400));
    touch(legacy_history_path(name));
    const auto nospace = [](std::string s) {
        std::erase(s, ' ');
        return s;
    };
    // Must match the name the route builds: own fingerprint first, then the contact's, both
    // without spaces. The 5 is the key given to this contact above.
    const std::string channel = profile_file_path(fmt::format("offline-{}-{}",
                                                              nospace(short_fingerprint(load_identity().public_key())),
                                                              nospace(short_fingerprint(key_of(5)))));
    touch(channel);

    auto r = post("/api/contact/remove", name);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"removed\":true}");
    EXPECT_FALSE(load_contacts().contains(name));
    EXPECT_TRUE(load_contacts().contains("keeper"));
    EXPECT_TRUE(load_history(name).value().empty());
    EXPECT_EQ(load_history("keeper").value().size(), 1u);
    EXPECT_FALSE(exists(media_path("media-rm-1")));
    EXPECT_TRUE(exists(media_path("media-keep")));
    EXPECT_FALSE(exists(disappear_file_path(name)));
    EXPECT_FALSE(exists(legacy_history_path(name)));
    EXPECT_FALSE(exists(channel));

    // The name has left the book, so the callback returns false, and the route gives this case and
    // a failed save one shared message.
    EXPECT_EQ(error_of("/api/contact/remove", name),
              "couldn't remove — the contact is unknown, or the contacts file couldn't be saved");
    EXPECT_EQ(error_of("/api/contact/remove", "  "), "need a contact");
}

// A second record of one key (a duplicate that older versions made): its
// removal leaves the offline channel, which is named by the key and holds
// the queue both records send through, and the media the other record's chat
// shows. Removing the last record of the key takes them.
TEST_F(ContactRoutes, RemovingADuplicateKeepsWhatTheKeyStillUses) {
    const std::string real = "dana " + profile_, twin = "127.0.0.1:7 " + profile_;
    // Both records hold key 9 but different roots, so it is the key alone that makes them count as
    // sharing.
    add_contact(real, 9, 1, true);
    add_contact(twin, 9, 2);
    const std::string shared = "media-twin-shared-" + profile_, own = "media-twin-own-" + profile_;
    record_message(real, false, 1, "\x02" + shared + "\x02image/png");
    record_message(twin, false, 1, "\x02" + shared + "\x02image/png");
    record_message(twin, false, 2, "\x02" + own + "\x02image/png");
    touch(media_path(shared));
    touch(media_path(own));
    const auto nospace = [](std::string s) {
        std::erase(s, ' ');
        return s;
    };
    const std::string channel = profile_file_path(fmt::format("offline-{}-{}",
                                                              nospace(short_fingerprint(load_identity().public_key())),
                                                              nospace(short_fingerprint(key_of(9)))));
    touch(channel);

    // The other record still holds the key, so its history supplies the ids to keep: the shared id
    // is spared, the twin's own is deleted, and the channel file stays.
    ASSERT_EQ(post("/api/contact/remove", twin).body, "{\"removed\":true}");
    EXPECT_TRUE(exists(channel));
    EXPECT_TRUE(exists(media_path(shared)));
    EXPECT_FALSE(exists(media_path(own)));
    EXPECT_TRUE(load_contacts().at(real).verified);
    EXPECT_EQ(load_history(real).value().size(), 1u);

    // Now nobody else holds the key, so nothing is kept back and the channel file goes too.
    ASSERT_EQ(post("/api/contact/remove", real).body, "{\"removed\":true}");
    EXPECT_FALSE(exists(channel));
    EXPECT_FALSE(exists(media_path(shared)));
}

TEST_F(ContactRoutes, DisappearingTimer) {
    struct Case {
        const char* body;
        std::uint64_t ttl;
    };
    // The cases run in order on one contact, so a zero after a nonzero value also shows that the
    // timer file is removed. Text that doesn't parse counts as 0 and is still answered with 200.
    // The largest 64-bit value is accepted, while one more overflows and gives 0 rather than the
    // maximum.
    const Case cases[] = {
        {"dave\n3600", 3600},
        {"dave", 0},
        {"dave\n+60", 60},
        {"dave\n-5", 0},
        {"dave\nabc", 0},
        {"dave\n", 0},
        {"  dave \n 120 \n", 120},
        {"dave\n18446744073709551615", UINT64_MAX},
        {"dave\n18446744073709551616", 0},
    };
    for (const auto& c : cases) {
        // No such contact is in the book: the timer routes work on the name alone.
        auto r = post("/api/disappear/set", c.body);
        ASSERT_EQ(r.status, 200) << c.body;
        EXPECT_EQ(r.body, fmt::format("{{\"ttl\":{}}}", c.ttl)) << c.body;
        EXPECT_EQ(read_disappear_secs("dave"), c.ttl) << c.body;
        EXPECT_EQ(exists(disappear_file_path("dave")), c.ttl != 0) << c.body;
        EXPECT_EQ(post("/api/disappear/get", "dave").body, fmt::format("{{\"ttl\":{}}}", c.ttl));
    }
    EXPECT_EQ(post("/api/disappear/get", "never-set").body, "{\"ttl\":0}");
    EXPECT_EQ(error_of("/api/disappear/get", "\n"), "need a contact");
    // The seconds are valid here, but the blank name is refused before anything is written.
    EXPECT_EQ(error_of("/api/disappear/set", " \n60"), "need a contact");

    // Setting a timer purges what is already older than it.
    const std::string name = "erin " + profile_;
    // The stamp is in milliseconds, one second into 1970, so a timer of 3600 seconds leaves it far
    // behind the cutoff, while the row stamped now stays inside.
    record_message(name, true, 1000, "ancient");
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    record_message(name, true, now_ms, "fresh");
    EXPECT_EQ(post("/api/disappear/set", name + "\n3600").body, "{\"ttl\":3600}");
    const auto left = load_history(name).value();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].text, "fresh");
}

}  // namespace
}  // namespace wendlar::gui
