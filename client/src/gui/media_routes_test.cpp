// The media routes over loopback HTTP: the upload's refusals, an item sent
// in chunks and received through the poll, and the stored items served.
#include "gui/media_routes.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <filesystem>

#include "base/files.hpp"
#include "gui/routes.hpp"
#include "histdb/disappear.hpp"
#include "histdb/history.hpp"
#include "histdb/media_files.hpp"
#include "store/contact_store.hpp"
#include "testsupport/gui_relay.hpp"
#include "testsupport/scopes.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar::gui {
namespace {

using nlohmann::json;
using test::HttpReply;

// Builds a body in the order parse_media_upload reads it. "bob", 1, "image/png" and "x" give
// 2+3+1+1+9+1 = 17 bytes. The casts cut the lengths to 16 and 8 bits, so a name must stay within
// 65535 bytes and a MIME type within 255, or the prefix would no longer match the text.
std::string upload(std::string_view name, std::uint8_t force, std::string_view mime, std::string_view file) {
    ByteWriter w;
    w.u16(static_cast<std::uint16_t>(name.size())).text(name).u8(force).u8(static_cast<std::uint8_t>(mime.size()));
    w.text(mime).text(file);
    return std::string(as_text(w.view()));
}

// Random content makes an equality check on a served file meaningful: a lost, repeated or
// reordered chunk would show up as a difference.
std::string some_bytes(std::size_t n) {
    Bytes b(n);
    random_bytes(b);
    return std::string(as_text(b));
}

// Reads go through the real HTTP route, and what they find depends on the profile in use, so a
// test selects the profile before calling either helper.
class MediaRoutes : public test::GuiRelayTest {
protected:
    HttpReply get(const std::string& id) { return test::http_call(server_.port(), "GET", "/api/media/" + id); }
    // The route gives one identical reply whether the file is missing, fails to open or holds a
    // refused type, so the whole reply is compared and not just the status.
    void expect_not_found(const std::string& id) {
        const HttpReply r = get(id);
        EXPECT_EQ(r.status, 404) << id;
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, "not found");
    }
};

TEST_F(MediaRoutes, MalformedOrRefusedUploadsSendNothing) {
    test::use_profile("gui-media-refusals");
    // Well formed but with no file bytes: parsing succeeds with an empty rest, and the emptiness
    // check that follows gives the error.
    const std::string header = upload("bob", 1, "image/png", "");
    struct Case {
        std::string body;
        std::string error;
    };
    // The hand-written bodies pass an explicit length because they begin with a zero byte, at
    // which a plain C string would end. The literals are split after the length bytes because the
    // "b" of "bob" is a hex digit and would be absorbed into the escape. In the 12-byte case the
    // MIME length says 10 while 5 bytes remain. "bob" need not be a contact here, since size and
    // type are checked before the contact is looked up.
    const Case cases[] = {
        {"", "malformed media request"},
        {std::string("\x00", 1), "malformed media request"},
        {std::string("\x00\x05"
                     "bob",
                     5),
         "malformed media request"},  // name runs past the body
        {std::string("\x00\x03"
                     "bob",
                     5),
         "malformed media request"},  // no force byte
        {std::string("\x00\x03"
                     "bob\x01",
                     6),
         "malformed media request"},  // no MIME length
        {std::string("\x00\x03"
                     "bob\x01\x0a"
                     "image",
                     12),
         "malformed media request"},
        {upload("b\xff", 1, "image/png", "x"), "malformed media request"},
        {upload("bob", 1, "image/\xff", "x"), "malformed media request"},
        {header, "empty media"},
        {upload("bob", 1, "IMAGE/PNG", "x"), "unsupported media type 'IMAGE/PNG' (images/MP4/WebM only)"},
        {upload("bob", 1, "image/png ", "x"), "unsupported media type 'image/png ' (images/MP4/WebM only)"},
        {upload("bob", 1, "image/png", std::string(kMediaUploadMaxBytes + 1, 'x')), "media too large (max 16 MB)"},
    };
    for (const Case& c : cases) {
        const HttpReply r = test::page_post(server_.port(), "/api/media/send", c.body);
        // Several cases share one error text, so the body size is printed to tell them apart.
        EXPECT_EQ(r.status, 400) << c.error << " " << c.body.size();
        EXPECT_EQ(r.body, fmt::format("{{\"error\":{}}}", json_quote(c.error))) << c.body.size();
    }
}

// The size check refuses what is greater than the limit, so a file of exactly 16,777,216 bytes
// passes it and goes on to the first chunk deposit, which fails at the dead relay.
TEST_F(MediaRoutes, TheLargestFileIsTakenAndAFailedChunkDepositEndsTheUpload) {
    test::Pair pair("gui-media-down");
    test::EnvScope down{{"WENDLAR_RELAY", test::dead_relay()}};
    test::use_profile(pair.alice.profile);
    const HttpReply r = test::page_post(
        server_.port(), "/api/media/send",
        upload(pair.alice.peer_name, 1, "video/mp4", std::string(kMediaUploadMaxBytes, 'v')));
    EXPECT_EQ(r.status, 400);
    // Just the prefix is compared, as the rest is the transport's own error text.
    EXPECT_TRUE(json::parse(r.body).value("error", "").starts_with("media upload failed: ")) << r.body;
    // The chunks go out before offline_send is called, so a failed deposit leaves neither a
    // history row nor a queued message.
    EXPECT_TRUE(load_history(pair.alice.peer_name).value().empty());
    EXPECT_TRUE(pair.channel(pair.alice).outbox.empty());
}

// The header can only go to a contact with a pairwise root: that is checked
// before the first chunk is uploaded (the relay here would refuse it).
TEST_F(MediaRoutes, TheContactIsCheckedBeforeAnyChunkIsUploaded) {
    test::Pair pair("gui-media-who");
    test::EnvScope down{{"WENDLAR_RELAY", test::dead_relay()}};
    test::use_profile(pair.alice.profile);
    ASSERT_TRUE(update_contacts([](ContactBook& book) {
        // A default contact is known by name but has no pairwise root, which separates the second
        // refusal from that of an unknown name.
        book["rootless"] = Contact{};
        return true;
    }));
    const std::pair<std::string, std::string> cases[] = {
        {"nobody", "unknown contact 'nobody'"},
        {"rootless", "no pairwise root for 'rootless' yet — connect once first"},
    };
    for (const auto& [name, error] : cases) {
        const HttpReply r = test::page_post(server_.port(), "/api/media/send", upload(name, 1, "image/png", "x"));
        EXPECT_EQ(r.status, 400) << name;
        // Had a chunk been tried first, the error would begin with "media upload failed: "
        // instead.
        EXPECT_EQ(r.body, fmt::format("{{\"error\":{}}}", json_quote(error)));
    }
}

// A sent item whose copy here cannot be saved is still sent and recorded,
// and the reply says that it will not show again.
TEST_F(MediaRoutes, ACopyThatCannotBeKeptIsReported) {
    test::Pair pair("gui-media-nokeep");
    // Sealing does not shrink the data, so 400,000 bytes cannot fit under the 262,144-byte limit
    // set for the send.
    const std::string file = some_bytes(400'000);
    {
        // The history's write-ahead log starts empty, so that its one new
        // row stays under the limit below.
        HistoryLock lock = open_history_db().lock();
        // TRUNCATE moves the logged pages into the database and cuts the log to zero bytes. The
        // lock is released at the end of this block, before the send needs the history itself.
        ASSERT_EQ(sqlite3_exec(lock.db(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    HttpReply sent;
    {
        // The limit covers just the send and ends with this block, before the history is read
        // back.
        test::FileSizeLimit limit(256 * 1024);  // the channel and the history fit; the sealed copy does not
        sent = post_as(pair.alice, "/api/media/send", upload(pair.alice.peer_name, 1, "image/jpeg", file));
    }
    ASSERT_EQ(sent.status, 200) << sent.body;
    const json reply = json::parse(sent.body);
    const std::string id = reply.at("id").get<std::string>();
    EXPECT_EQ(reply.at("delivered"), 1);
    EXPECT_TRUE(
        reply.value("warning", "")
            .starts_with("sent, but the copy kept on this device could not be saved (it will not show here again): "))
        << sent.body;
    test::use_profile(pair.alice.profile);
    // The history row exists although its file does not: when storing fails, the send makes a
    // fresh id for the marker and the reply, and reading that id gives 404.
    ASSERT_EQ(load_history(pair.alice.peer_name).value().size(), 1u);
    expect_not_found(id);
}

TEST_F(MediaRoutes, AnUploadReachesThePeerAndBothSidesServeIt) {
    test::Pair pair("gui-media");
    // Three chunks, the last one short.
    const std::string file = some_bytes(2 * 49'152 + 1000);

    // Without Bob's prekeys only the force byte 1 sends.
    const HttpReply refused = post_as(pair.alice, "/api/media/send",
                                      upload(pair.alice.peer_name, 2, "image/png", file));
    // The refusal comes from offline_send, after the chunks were deposited and the local copy was
    // stored. That copy is then removed and no row is recorded. The status is 200 because the page
    // is being asked to confirm, not told of an error.
    ASSERT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body, fmt::format("{{\"need_pcs\":true,\"contact\":{}}}", json_quote(pair.alice.peer_name)));
    test::use_profile(pair.alice.profile);
    EXPECT_TRUE(load_history(pair.alice.peer_name).value().empty());

    const HttpReply sent = post_as(pair.alice, "/api/media/send", upload(pair.alice.peer_name, 1, "image/png", file));
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(sent.header("Cache-Control"), std::nullopt);
    const std::string id = json::parse(sent.body).at("id").get<std::string>();
    // The exact match also shows that no "warning" key is present, so the local copy was kept.
    EXPECT_EQ(sent.body, fmt::format("{{\"id\":{},\"delivered\":1}}", json_quote(id)));
    // The history holds this marker in place of the file: the id the page fetches by, then the
    // MIME type.
    const std::string marker = std::string("\x02") + id + "\x02" + "image/png";
    test::use_profile(pair.alice.profile);
    const auto rows = load_history(pair.alice.peer_name).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].sent);
    EXPECT_EQ(rows[0].text, marker);

    const HttpReply own = get(id);
    ASSERT_EQ(own.status, 200);
    EXPECT_EQ(own.header("Content-Type"), "image/png");
    EXPECT_EQ(own.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(own.header("Cache-Control"), std::nullopt);
    EXPECT_EQ(own.body, file);

    // Bob keeps his copy under an id of his own; the message id is the one
    // Alice's send made.
    const HttpReply polled = post_as(pair.bob, "/api/offline/poll", "");
    ASSERT_EQ(polled.status, 200);
    const auto message = json::parse(polled.body).at("messages").at(0);
    EXPECT_EQ(message.at("contact"), pair.bob.peer_name);
    const std::string bob_marker = message.at("text").get<std::string>();
    const auto bob_id = media_id_of(bob_marker);
    ASSERT_TRUE(bob_id) << bob_marker;
    EXPECT_NE(*bob_id, id);
    // The MIME type reached Bob through the encrypted header, while the id in his marker is local
    // to him.
    EXPECT_EQ(bob_marker, std::string("\x02") + std::string(*bob_id) + "\x02" + "image/png");
    // Bob's copy belongs to his profile, so the switch has to come before the read.
    test::use_profile(pair.bob.profile);
    EXPECT_EQ(get(std::string(*bob_id)).body, file);
}

TEST_F(MediaRoutes, OnlyAnItemSealedForItsOwnIdWithAnAllowedTypeIsServed) {
    test::use_profile("gui-media-get");
    expect_not_found("never-stored");
    store_media_at_rest("other-id", "image/gif", as_bytes(std::string_view("GIF89a")));
    const auto sealed = read_file(media_path("other-id"));
    ASSERT_TRUE(sealed);
    // The bytes are intact, but the label used to open them is built from the requested id, so a
    // file sealed for "other-id" does not open as "copied-id".
    ASSERT_TRUE(write_atomic(media_path("copied-id"), *sealed));
    expect_not_found("copied-id");
    store_media_at_rest("page-id", "text/html", as_bytes(std::string_view("<script>")));
    // The allowed types are checked again on reading, so an item is not served as HTML even when
    // it is sealed under its own id.
    expect_not_found("page-id");
    ASSERT_TRUE(write_atomic(media_path("garbage-id"), as_bytes(std::string_view("not sealed"))));
    expect_not_found("garbage-id");
    // An empty file is served as it is.
    store_media_at_rest("empty-id", "image/webp", {});
    // The plaintext still carries the MIME length and type, so it is well formed with nothing
    // after them. Uploads refuse an empty file, but reading does not.
    const HttpReply empty = get("empty-id");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("Content-Type"), "image/webp");
    EXPECT_EQ(empty.body, "");
    // The original still opens, so the copy's refusal was due to its id and not to damaged bytes.
    EXPECT_EQ(get("other-id").body, "GIF89a");
}

}  // namespace
}  // namespace wendlar::gui
