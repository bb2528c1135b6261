// The passphrase mailbox against a relay child on loopback: send then recv,
// the burn, the hours a message can be fetched in, blobs that do not open,
// the size limit, and a relay that fails between the two pulls.
#include "relay_client/passphrase_mailbox.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "net/frame.hpp"
#include "net/relay_wire.hpp"
#include "relay_client/relay_client.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/relay_process.hpp"
#include "testsupport/relay_suite.hpp"
#include "testsupport/scopes.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/relay.hpp"

namespace wendlar {
namespace {

// Drives mailbox_send and mailbox_recv through a relay and judges them by the result and the text
// written to a StringSink. The clock is an argument, so tests move between hours without waiting.
// Fixture tests go through send and recv, and reach below them with deposit_raw or relay_peek
// where the stored blobs themselves matter. They stay apart by passphrase, since the token comes
// from the passphrase and the hour alone. The last test brings its own server, because it needs a
// relay that breaks partway.
constexpr std::uint64_t kHour = kMailboxEpochSecs;
// 99 seconds into hour 470000, so the hour tests have room on both sides of a boundary.
constexpr std::uint64_t kNow = 470000 * kHour + 99;
const std::string kSummaryOf2 = "--- 2 message(s) pulled and burned from the relay ---\n";
const std::string kNothing = "(no messages waiting for this queue)\n";
const std::string kNotOpened = "[a blob failed to decrypt — wrong passphrase?]\n";

// Fills the struct directly instead of calling mailbox_relay, so the relay settings of the process
// play no part. The bits default to 0, not the struct's 20, to keep proof of work from slowing
// each request.
MailboxRelay box(const std::string& relay, const std::string& passphrase, std::uint8_t bits = 0) {
    return MailboxRelay{relay, derive_queue_secret(as_bytes(passphrase)), std::nullopt, bits};
}

class PassphraseMailbox : public test::SharedRelaySuite<PassphraseMailbox> {
protected:
    // A passphrase no other test uses.
    static std::string passphrase(const std::string& name) {
        // The counter also separates calls with the same name: three calls with "blobs" give three
        // passphrases, hence three queues.
        static int n = 0;
        return name + " " + std::to_string(n++);
    }

    struct Outcome {
        Result<void> result;
        std::string printed;
    };
    static Outcome send(const std::string& pass, const std::string& message, std::uint64_t now = kNow,
                        std::uint8_t bits = 0) {
        StringSink out;
        // Capturing by reference works because the task has finished before the locals go; out is
        // read only after that.
        auto r = run_to_completion<void>([&]() { return mailbox_send(message, box(relay(), pass, bits), now, out); });
        return {std::move(r), out.text()};
    }
    static Outcome recv(const std::string& pass, std::uint64_t now = kNow, std::string via = relay()) {
        StringSink out;
        auto r = run_to_completion<void>([&]() { return mailbox_recv(box(via, pass), now, out); });
        return {std::move(r), out.text()};
    }
    // Puts arbitrary bytes where recv will look, bypassing the sealing. The ASSERT leaves only
    // this helper when it fails; the calling test goes on.
    static void deposit_raw(const std::string& pass, std::uint64_t now, Bytes blob) {
        RelayTarget t;
        t.relay = relay();
        // Must match the token mailbox_recv derives, the hour number being now / kHour, or the
        // blob would never be pulled.
        t.token = derive_mailbox_locator(derive_queue_secret(as_bytes(pass)), now / kHour);
        t.pow_bits = 0;
        ASSERT_TRUE(run_to_completion<void>([&]() { return relay_deposit(t, blob); }));
    }
};

TEST_F(PassphraseMailbox, SendThenRecvPrintsInOrderAndBurns) {
    const std::string pass = passphrase("correct horse");
    const RelayToken token = derive_mailbox_locator(derive_queue_secret(as_bytes(pass)), kNow / kHour);

    auto sent = send(pass, "hello there");
    ASSERT_TRUE(sent.result) << sent.result.error().chain();
    EXPECT_EQ(sent.printed, "✓ deposited a sealed message under token " + token_prefix(token) +
                                "… — the relay cannot read it.\n  your peer pulls it with:  recv " + relay() +
                                " <same passphrase>\n");
    // An empty message is valid: its blob is just the nonce and the tag.
    ASSERT_TRUE(send(pass, "").result);

    // What the relay holds: 28 bytes over each message, nothing readable.
    RelayTarget t;
    t.relay = relay();
    t.token = token;
    t.pow_bits = 0;
    // A peek leaves the blobs in place; a pull here would leave nothing for the recv below.
    auto held = run_to_completion<std::vector<Bytes>>([&]() { return relay_peek(t); });
    ASSERT_TRUE(held);
    ASSERT_EQ(held->size(), 2u);
    // "hello there" is 11 bytes, so its blob is 11 + 28 = 39.
    EXPECT_EQ((*held)[0].size(), 11 + kMailboxOverhead);
    EXPECT_EQ((*held)[1].size(), kMailboxOverhead);
    EXPECT_EQ(as_text((*held)[0]).find("hello"), std::string_view::npos);

    auto got = recv(pass);
    ASSERT_TRUE(got.result) << got.result.error().chain();
    EXPECT_EQ(got.printed, "📬 hello there\n📬 \n" + kSummaryOf2);
    auto again = recv(pass);
    ASSERT_TRUE(again.result);
    EXPECT_EQ(again.printed, kNothing);
}

TEST_F(PassphraseMailbox, AMessageWaitsForTheSameOrTheNextHourOnly) {
    struct Case {
        std::uint64_t recv_at;
        bool received;
    };
    // Sent in hour 470000, the message is found by a recv in hour 470000 or 470001, up to the last
    // second of the latter. At the first second of hour 470002 recv pulls 470002 and 470001, and
    // misses it.
    for (const Case& c : std::vector<Case>{{kNow, true},
                                           {kNow + kHour, true},
                                           {(kNow / kHour + 1) * kHour + kHour - 1, true},
                                           {(kNow / kHour + 2) * kHour, false}}) {
        const std::string pass = passphrase("hours");
        ASSERT_TRUE(send(pass, "ping").result);
        auto got = recv(pass, c.recv_at);
        ASSERT_TRUE(got.result);
        EXPECT_EQ(got.printed,
                  c.received ? "📬 ping\n--- 1 message(s) pulled and burned from the relay ---\n" : kNothing)
            << c.recv_at - kNow;
        if (!c.received) {
            // Out of reach, not gone: the hour it was sent in still has it.
            EXPECT_EQ(recv(pass).printed, "📬 ping\n--- 1 message(s) pulled and burned from the relay ---\n");
        }
    }
}

TEST_F(PassphraseMailbox, BlobsThatDoNotOpen) {
    const Key32 foreign = derive_box_key(derive_queue_secret(as_bytes("another passphrase")));
    struct Case {
        const char* what;
        std::vector<Bytes> blobs;
        std::string printed;
    };
    const auto own_key = [](const std::string& pass) { return derive_box_key(derive_queue_secret(as_bytes(pass))); };
    std::vector<std::string> passes;
    // Made before the table because its rows seal with these keys; row i must use passes[i], the
    // queue it is deposited in.
    for (int i = 0; i < 3; ++i) passes.push_back(passphrase("blobs"));
    // In the first row three of four blobs fail to open but only two notices are expected, so one
    // is passed over silently; the summary counts opened messages only. When nothing opens, the
    // notice is followed by the empty-queue line. In the last row byte ff becomes U+FFFD and the
    // escape character is spelled out, while the tab passes through.
    const std::vector<Case> cases = {
        {"too short to hold a nonce, a bare nonce, a foreign seal, a good one",
         {Bytes(11, 1), Bytes(12, 2), seal_mailbox_message(foreign, "x").value(),
          seal_mailbox_message(own_key(passes[0]), "ok").value()},
         kNotOpened + kNotOpened + "📬 ok\n--- 1 message(s) pulled and burned from the relay ---\n"},
        {"nothing opens", {seal_mailbox_message(foreign, "x").value()}, kNotOpened + kNothing},
        {"invalid UTF-8 is replaced, terminal controls shown, not obeyed",
         {seal_mailbox_message(own_key(passes[2]), "\xff ok\x1b[2J\tend").value()},
         "📬 \xef\xbf\xbd ok\\x1b[2J\tend\n--- 1 message(s) pulled and burned from the relay ---\n"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        for (const Bytes& b : cases[i].blobs) deposit_raw(passes[i], kNow, b);
        auto got = recv(passes[i]);
        ASSERT_TRUE(got.result) << cases[i].what;
        EXPECT_EQ(got.printed, cases[i].printed) << cases[i].what;
        EXPECT_EQ(recv(passes[i]).printed, kNothing) << cases[i].what << ": burned, opened or not";
    }
}

TEST_F(PassphraseMailbox, SizeLimitAndWorkNotice) {
    const std::string pass = passphrase("sizes");
    // The message plus 28 bytes of overhead comes to exactly kMaxDepositBlob; one byte more must
    // fail without printing anything.
    auto largest = send(pass, std::string(kMaxDepositBlob - kMailboxOverhead, 'm'));
    EXPECT_TRUE(largest.result) << largest.result.error().chain();
    auto over = send(pass, std::string(kMaxDepositBlob - kMailboxOverhead + 1, 'm'));
    ASSERT_FALSE(over.result);
    EXPECT_EQ(over.result.error().chain(), "frame too large");
    EXPECT_EQ(over.printed, "");

    // 15 and 16 sit on either side of kPowNoticeBits, which is itself included in the notice.
    auto quiet = send(pass, "a", kNow, 15);
    ASSERT_TRUE(quiet.result);
    EXPECT_TRUE(quiet.printed.starts_with("✓ deposited")) << quiet.printed;
    auto notice = send(pass, "b", kNow, 16);
    ASSERT_TRUE(notice.result);
    EXPECT_TRUE(notice.printed.starts_with("computing proof of work (16 bits)…\n✓ deposited")) << notice.printed;
}

// A relay connection that answers the first pull of all with `records` and
// hangs up on every later one.
Task<void> failing_second_pull(std::shared_ptr<ByteStream> stream, Bytes records,
                               std::shared_ptr<std::atomic<int>> pulls) {
    (void)co_await read_frame(*stream);
    // The post-increment is atomic, so just one connection sees 0 even if several are served at
    // once.
    if ((*pulls)++ == 0) (void)co_await stream->write_all(*encode_frame(kind_byte(RelayFrameKind::Records), records));
    stream->close();
}

TEST(PassphraseMailboxFailure, ASecondPullThatFailsKeepsWhatWasPrinted) {
    const std::string pass = "failing relay";
    const Key32 key = derive_box_key(derive_queue_secret(as_bytes(pass)));
    // Sealed with the key recv derives from the same passphrase, so the one record does open.
    const Bytes records = encode_blob_list(std::vector<Bytes>{seal_mailbox_message(key, "first hour").value()});
    StringSink out;
    auto r = run_to_completion<void>([&]() -> Task<Result<void>> {
        // The counter is created once, with the lambda, and shared by its connections; a counter
        // per connection would answer every pull.
        test::LoopbackServer::Serve serve =
            [records, pulls = std::make_shared<std::atomic<int>>(0)](std::shared_ptr<ByteStream> stream) {
                return failing_second_pull(std::move(stream), records, pulls);
            };
        auto relay = co_await test::LoopbackServer::start(std::move(serve));
        auto result = co_await mailbox_recv(box(relay.address(), pass), kNow, out);
        // The result is kept first, so the server is stopped whether or not recv failed.
        co_await relay.stop();
        co_return result;
    });
    ASSERT_FALSE(r);
    // The first pull has already burned its message on a real relay, so the text must survive the
    // later error. No summary line follows.
    EXPECT_EQ(out.text(), "📬 first hour\n");
}

}  // namespace
}  // namespace wendlar
