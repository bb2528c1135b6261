/*
 * Checks chat messages end to end: how bodies are padded, encrypted and framed, how frames are
 * judged on arrival, and what a peer's texts and files do to terminal, disk and history. The wire
 * tests push bodies through a local stream pair and two matching ratchets; the received-file tests
 * hand encoded bodies straight to a BodyHandler. That handler is stateful: an offer opens a file,
 * chunks fill it and an end body closes it, so the order of handle() calls matters. Its output
 * collects in a StringSink, and its answers to the peer wait until take_replies().
 */
#include "chat/chat_message.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "base/text.hpp"
#include "core_testsupport/ratchet_wire.hpp"
#include "histdb/history.hpp"
#include "testsupport/chat_harness.hpp"
#include "testsupport/stream_pair.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {
namespace {

using test::ScratchDir;
using ::testing::HasSubstr;

// The tag byte counts towards the body, hence one letter fewer than `body_size`. The size must be
// at least 1, or the unsigned subtraction wraps.
Bytes text_body_of_size(std::size_t body_size) { return encode_text_body(std::string(body_size - 1, 't')); }

std::uint32_t message_number(const Frame& frame) { return decode_ratchet_message(frame.payload)->n; }

// Uses EXPECT throughout, because the ASSERT macros contain a plain `return`, which a coroutine
// may not have. The returned 0 carries no meaning; a failed stream pair is what comes back as an
// error.
Task<Result<int>> sizes_on_the_wire() {
    auto pair = test::local_stream_pair();
    if (!pair) co_return fail(pair.error());
    ByteStream& a = *pair->first;
    ByteStream& b = *pair->second;
    auto states = test::make_ratchets();
    SharedRatchet sender(std::move(states.initiator)), receiver(std::move(states.responder));

    // The kick-off: an empty body in one pad block.
    auto sent = co_await test::send_chat_message(sender, a, {});
    EXPECT_TRUE(sent);
    auto kick_off = co_await read_frame(b);
    EXPECT_TRUE(kick_off);
    EXPECT_EQ(kick_off->payload.size(), kKickOffPayloadSize);
    // 40 bytes of header, one 256-byte pad block and a 16-byte authentication tag: 40 + 256 + 16 =
    // 312.
    EXPECT_EQ(kKickOffPayloadSize, 312u);
    auto got = receive_chat_frame(receiver, *kick_off);
    EXPECT_EQ(got.kind, ReceivedFrame::Kind::Body);
    EXPECT_TRUE(got.body.empty());

    // The largest body fits one frame; one byte more is refused before the
    // ratchet is touched, so the next message takes the next number.
    const Bytes largest = text_body_of_size(65276);
    const Bytes too_long = text_body_of_size(65277);
    const Bytes after = encode_text_body("after");
    auto ok = co_await test::send_chat_message(sender, a, largest);
    auto refused = co_await test::send_chat_message(sender, a, too_long);
    auto next = co_await test::send_chat_message(sender, a, after);
    EXPECT_TRUE(ok && next);
    EXPECT_FALSE(refused);
    if (!refused) {
        EXPECT_EQ(refused.error().message, kMessageTooLong);
    }
    // Just two frames are expected for three sends, since the refused body put nothing on the
    // stream. Had it done so, the second read would not yield "after".
    auto f1 = co_await read_frame(b);
    auto f2 = co_await read_frame(b);
    EXPECT_TRUE(f1 && f2);
    EXPECT_EQ(f1->payload.size(), 40u + 65280u + 16u);
    EXPECT_EQ(receive_chat_frame(receiver, *f1).body, largest);
    EXPECT_EQ(receive_chat_frame(receiver, *f2).body, after);
    // The kick-off came before these, so the largest body has number 1. The refusal used none up,
    // which leaves 2 for the message after it.
    EXPECT_EQ(message_number(*f1), 1u);
    EXPECT_EQ(message_number(*f2), 2u);
    co_return 0;
}

TEST(ChatMessages, KickOffAndTheLargestBody) {
    auto r = run_to_completion<int>(sizes_on_the_wire);
    ASSERT_TRUE(r) << r.error().message;
}

TEST(ChatMessages, ReceiveRuleIgnoresForeignFramesAndChecksOnlyTheLengthPrefix) {
    auto states = test::make_ratchets();
    RatchetState sender = std::move(states.initiator);
    SharedRatchet receiver(std::move(states.responder));
    // Encrypting advances the one shared `sender`, so frames have to be built in the order in
    // which they are received. The braced list of cases below guarantees that, as its elements are
    // evaluated left to right.
    auto frame_of = [&](ByteView plaintext, std::uint8_t kind = 4) {
        auto m = encrypt_ratchet_message(sender, plaintext, as_bytes(kChatAssociatedData));
        return Frame{kind, test::encode_ratchet_message(m)};
    };
    using K = ReceivedFrame::Kind;
    // Length 10, then the body, then padding that is not zero.
    Bytes odd_padding(256, 0xee);
    store_u32_be(odd_padding.data(), 10);
    // 256 bytes of plaintext leave 252 after the prefix, so a length of 253 is the smallest that
    // runs past the end.
    Bytes overlong(256, 0);
    store_u32_be(overlong.data(), 253);
    struct Case {
        const char* name;
        Frame frame;
        K kind;
        std::size_t body_size = 0;
    };
    // Kind and minimum size are judged first: 39 bytes cannot hold the 40-byte header and are
    // ignored, while 40 bytes get as far as a decryption that fails. A frame that decrypts but has
    // an impossible length prefix is reported as Undecryptable too. The last case has a 10-byte
    // body followed by 242 bytes of non-zero padding, and is accepted.
    const Case cases[] = {
        {"other kind", frame_of(pad_frame(encode_text_body("x")), 5), K::Ignored},
        {"39 bytes", Frame{4, Bytes(39, 0)}, K::Ignored},
        {"40 bytes of garbage", Frame{4, Bytes(40, 0)}, K::Undecryptable},
        {"length prefix past the plaintext", frame_of(overlong), K::Undecryptable},
        {"plaintext shorter than the prefix", frame_of(Bytes(3, 0)), K::Undecryptable},
        {"padding is not inspected", frame_of(odd_padding), K::Body, 10},
    };
    for (const auto& c : cases) {
        auto got = receive_chat_frame(receiver, c.frame);
        EXPECT_EQ(got.kind, c.kind) << c.name;
        EXPECT_EQ(got.body.size(), c.body_size) << c.name;
    }
}

// Keep-alives are not handed on, and once a peer has sent one, a silence
// longer than the limit ends its stream. A peer that never sent one is not
// held to any (it is looked at after the other, whose limit is longer, was
// dropped).
TEST(ChatFrames, APeerThatSentKeepalivesIsDroppedWhenItFallsSilent) {
    using namespace std::chrono_literals;
    auto r = run_to_completion<int>(
        []() -> Task<Result<int>> {
            auto keeping = test::local_stream_pair();
            auto plain = test::local_stream_pair();
            if (!keeping || !plain) co_return fail("no stream pair");
            // The limits are far apart on purpose: waiting out the 300 ms of `kept` also lets the
            // 100 ms of `unkept` pass several times over.
            ChatFrames kept(*keeping->first, 300ms), unkept(*plain->first, 100ms);
            const auto chat = kind_byte(FrameKind::ChatMessage);
            const auto keepalive = kind_byte(FrameKind::Keepalive);
            (void)co_await write_frame(*plain->second, chat, as_bytes("zero"));
            auto zero = co_await unkept.next();
            EXPECT_TRUE(zero && as_text(zero->payload) == "zero");

            (void)co_await write_frame(*keeping->second, keepalive, {});
            (void)co_await write_frame(*keeping->second, chat, as_bytes("one"));
            (void)co_await write_frame(*keeping->second, keepalive, {});
            // The first keep-alive is swallowed inside next(), so the chat frame queued behind it
            // is the first thing returned.
            auto one = co_await kept.next();
            EXPECT_TRUE(one && one->kind == chat && as_text(one->payload) == "one");
            // This call consumes the second keep-alive, finds nothing more and fails once the
            // limit has run out. went_silent() is what tells this end from other failures of the
            // stream.
            auto after = co_await kept.next();
            EXPECT_FALSE(after);
            EXPECT_TRUE(kept.went_silent());

            (void)co_await write_frame(*plain->second, chat, as_bytes("two"));
            auto two = co_await unkept.next();
            EXPECT_TRUE(two && as_text(two->payload) == "two");
            EXPECT_FALSE(unkept.went_silent());
            co_return 0;
        },
        1);
    ASSERT_TRUE(r) << r.error().chain();
}

TEST(ChatMessages, FileNames) {
    // Replacement goes by character, not by byte: the two bytes of "ü" become one underscore, as
    // do the three of U+FFFD. Dots survive, but with separators replaced and "recv-" in front the
    // result is a single path component and can't be "..".
    const std::pair<std::string, std::string> received[] = {
        {"../../etc/passwd", "recv-.._.._etc_passwd"},
        {"", "recv-"},
        {"über.txt", "recv-_ber.txt"},
        {"a b\tc\\d", "recv-a_b_c_d"},
        {"\xEF\xBF\xBD.txt", "recv-_.txt"},
        {"ok-Name_1.tar.gz", "recv-ok-Name_1.tar.gz"},
    };
    for (const auto& [name, path] : received) EXPECT_EQ(received_file_name(name), path) << name;

    // The last real component is used, so a trailing slash or "." is dropped. Where nothing
    // nameable is left, as with "..", "/" or an empty path, the name falls back to "file".
    const std::pair<std::string, std::string> sent[] = {
        {"dir/a.txt", "a.txt"}, {"a.txt", "a.txt"}, {"dir/./", "dir"}, {"x/.", "x"}, {"dir/..", "file"},
        {"..", "file"},         {".", "file"},      {"/", "file"},     {"", "file"},
    };
    for (const auto& [path, name] : sent) EXPECT_EQ(sent_file_name(path), name) << path;

    // Offers: trailing bytes are ignored; a name length past the body (also
    // one near 2^32, where 32-bit sums would wrap) makes no offer.
    Bytes offer = encode_file_offer("a", 7);
    offer.push_back(0x99);
    auto decoded = decode_file_offer(offer);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->name, "a");
    EXPECT_EQ(decoded->size, 7u);
    // The name length sits right behind the tag byte, at offset 1. A length of 2 for the one-byte
    // name would swallow the first byte of the size and leave that field a byte short.
    for (std::uint32_t length : {2u, 0xfffffff8u, 0xffffffffu}) {
        Bytes bad = encode_file_offer("a", 7);
        store_u32_be(bad.data() + 1, length);
        EXPECT_FALSE(decode_file_offer(bad)) << length;
    }
    // A tag and three bytes: the four-byte length itself is cut off.
    EXPECT_FALSE(decode_file_offer(Bytes{1, 0, 0, 0}));
}

TEST(ChatMessages, DisplayForms) {
    // The number of replacements depends on how far the bytes could still have become a character.
    // E2 82 is a valid start that merely stops early, so it counts once. After E0 the byte 80 is
    // not allowed, so E0 is replaced alone and both 80s are then stray bytes, giving three; ED A0
    // 80 goes the same way.
    const std::pair<Bytes, std::string> lossy[] = {
        {to_bytes("plain ü"), "plain ü"},
        {Bytes{'a', 0xff, 'b'}, "a\uFFFDb"},
        {Bytes{0xe2, 0x82}, "\uFFFD"},                    // a truncated sequence is one replacement
        {Bytes{0xe0, 0x80, 0x80}, "\uFFFD\uFFFD\uFFFD"},  // an overlong form: one each
        {Bytes{0xed, 0xa0, 0x80}, "\uFFFD\uFFFD\uFFFD"},  // a surrogate
        {Bytes{0xf0, 0x9f, 0x98, 0x80}, "\U0001F600"},
    };
    for (const auto& [bytes, text] : lossy) EXPECT_EQ(decode_utf8_lossy(bytes), text);
}

// ---- Received files ------------------------------------------------------------

Bytes chunk(std::size_t n, std::uint8_t fill = 'x') {
    // `n` counts file bytes only; the tag comes on top, so chunk(8192) is a body of 8193 bytes.
    Bytes b(1 + n, fill);
    b[0] = static_cast<std::uint8_t>(BodyTag::FileChunk);
    return b;
}
// The end body is a bare tag without a size, so the receiver can judge completeness only against
// the size in the offer.
const Bytes kEnd{static_cast<std::uint8_t>(BodyTag::FileEnd)};

// Throws when the file is missing, so an absent file fails the test instead of passing for an
// empty one.
std::uintmax_t size_of(const std::string& path) { return std::filesystem::file_size(path); }

TEST(ReceivedFiles, WrittenUpToTheAnnouncedSizeWithTheRightReport) {
    struct Case {
        std::uint64_t announced;
        std::vector<std::size_t> chunks;
        std::string report;
        std::uintmax_t on_disk;
    };
    // Too little and too much both count as a mismatch. In the second case 8 bytes arrive for an
    // announced 5: five are written and the rest dropped, and the report still says mismatch
    // although the file has the announced size.
    const Case cases[] = {
        {100, {30, 30}, "✓ received file 'f' (60 bytes) [SIZE MISMATCH] -> recv-f\n", 60},
        {5, {8}, "✓ received file 'f' (5 bytes) [SIZE MISMATCH] -> recv-f\n", 5},
        {0, {}, "✓ received file 'f' (0 bytes) -> recv-f\n", 0},
        {8193, {8192, 1}, "✓ received file 'f' (8193 bytes) -> recv-f\n", 8193},
    };
    for (const auto& c : cases) {
        // A fresh directory for each case keeps the name at "recv-f"; in a shared one the second
        // file would become "recv-f (1)".
        ScratchDir dir;
        StringSink out;
        BodyHandler h(out, nullptr, dir.fd());
        h.handle(encode_file_offer("f", c.announced));
        for (auto n : c.chunks) h.handle(chunk(n));
        h.handle(kEnd);
        EXPECT_EQ(out.text(), fmt::format("[receiving file 'f' ({} bytes) -> recv-f]\n", c.announced) + c.report);
        EXPECT_EQ(size_of(dir / "recv-f"), c.on_disk);
        EXPECT_EQ(std::filesystem::status(dir / "recv-f").permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

TEST(ReceivedFiles, NeverFollowALinkNorReplaceAFile) {
    ScratchDir dir, elsewhere;
    { std::ofstream(dir / "recv-a.txt") << "mine"; }
    { std::ofstream(elsewhere / "target") << "keep"; }
    std::filesystem::create_symlink(elsewhere / "target", dir / "recv-b.txt");
    StringSink out;
    BodyHandler h(out, nullptr, dir.fd());
    // The number goes before the last extension, so "x.tar.gz" turns into "recv-x.tar (1).gz". A
    // name that merely begins with a dot has no extension in this sense, and ".profile" gets the
    // number at its end.
    const std::pair<std::string, std::string> offers[] = {
        {"a.txt", "recv-a (1).txt"},       {"a.txt", "recv-a (2).txt"},       {"b.txt", "recv-b (1).txt"},
        {".profile", "recv-.profile"},     {".profile", "recv-.profile (1)"}, {"x.tar.gz", "recv-x.tar.gz"},
        {"x.tar.gz", "recv-x.tar (1).gz"},
    };
    for (const auto& [name, path] : offers) {
        h.handle(encode_file_offer(name, 3));
        h.handle(chunk(3, 'n'));
        h.handle(kEnd);
        // Output piles up over all offers, hence the substring. The line break directly after the
        // path matches the final report alone, because the opening line has a bracket there.
        EXPECT_THAT(out.text(), HasSubstr("-> " + path + "\n")) << name;
        EXPECT_EQ(size_of(dir / path), 3u) << path;
    }
    // The files that were there first hold 4 bytes and received ones 3, so the size alone shows
    // whether something was overwritten, directly or through the link.
    EXPECT_EQ(size_of(dir / "recv-a.txt"), 4u);
    EXPECT_EQ(size_of(elsewhere / "target"), 4u);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "recv-b.txt"));
}

TEST(ReceivedFiles, StrayPiecesAreIgnoredAndANewOfferReplacesTheCurrentFile) {
    ScratchDir dir;
    StringSink out;
    BodyHandler h(out, nullptr, dir.fd());
    h.handle(chunk(4));
    h.handle(kEnd);
    h.handle(Bytes{9, 1, 2});
    EXPECT_EQ(out.text(), "");
    h.handle(Bytes{1, 0, 0});  // an offer too short to read
    EXPECT_EQ(out.text(), "");

    // The first file gets 4 of its 10 bytes before the second offer arrives. It is dropped without
    // a report, but its partial content stays on disk, unlike after a failed write, where the file
    // is removed.
    h.handle(encode_file_offer("first", 10));
    h.handle(chunk(4));
    h.handle(encode_file_offer("second", 2));
    h.handle(chunk(2));
    h.handle(kEnd);
    EXPECT_EQ(out.text(),
              "[receiving file 'first' (10 bytes) -> recv-first]\n"
              "[receiving file 'second' (2 bytes) -> recv-second]\n"
              "✓ received file 'second' (2 bytes) -> recv-second\n");
    EXPECT_EQ(size_of(dir / "recv-first"), 4u);
    EXPECT_FALSE(h.receiving());
}

TEST(ReceivedFiles, AFullDiskFailsTheTransfer) {
    ScratchDir dir;
    StringSink out;
    BodyHandler h(out, nullptr, dir.fd());
    h.handle(encode_file_offer("big", 20000));
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default kills the process. With the
    // signal ignored, write() fails with EFBIG instead.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    // Lowering just the soft limit lets it be raised again afterwards without privileges. The
    // first 8192 bytes fit under 10000; the second chunk would reach 16384 and fails. The
    // remaining chunk and the end body then find no open file and print nothing.
    small.rlim_cur = 10000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    h.handle(chunk(8192));
    h.handle(chunk(8192));
    h.handle(chunk(3616));
    h.handle(kEnd);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(out.text(),
              "[receiving file 'big' (20000 bytes) -> recv-big]\n"
              "[cannot save incoming file: File too large (os error 27); the part received was removed]\n");
    EXPECT_FALSE(h.receiving());
    EXPECT_FALSE(std::filesystem::exists(dir / "recv-big"));
    // One refusal in total, although more pieces arrived after the failure.
    const auto replies = h.take_replies();
    ASSERT_EQ(replies.size(), 1u);
    const auto refused = decode_file_refused(replies[0]);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->name, "big");
}

// The reply a refusal sends, and the line it shows.
void expect_refused(BodyHandler& h, const StringSink& out, std::string_view line) {
    // Compares the whole output, so the refusal has to be the one line printed so far.
    EXPECT_EQ(out.text(), line);
    const auto replies = h.take_replies();
    ASSERT_EQ(replies.size(), 1u);
    const auto refused = decode_file_refused(replies[0]);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->name, "big");
    EXPECT_FALSE(h.receiving());
}

TEST(ReceivedFiles, AFileOverTheLimitIsRefusedBeforeAByteIsWritten) {
    // The variable counts in millions of bytes: "1" gives a limit of 1000000, and the offer is a
    // single byte over it. Declared first, the setting outlasts the handler.
    test::EnvScope env{{kReceivedFileLimitVariable, "1"}};
    ScratchDir dir;
    StringSink out;
    BodyHandler h(out, nullptr, dir.fd());
    h.handle(encode_file_offer("big", 1'000'001));
    // The peer may already have sent data before it learns of the refusal. Such a chunk must not
    // create the file.
    h.handle(chunk(8192));
    expect_refused(h, out,
                   "[refused the incoming file 'big' (1000001 bytes): it is larger than the limit of 1000000 "
                   "bytes]\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A small file system of its own (mounting needs root; skipped without):
// a file that would leave too little free is refused at its offer, and one
// that the disk cannot hold after all is removed and refused.
TEST(ReceivedFiles, ASmallFileSystemRefusesWhatItCannotHold) {
    ScratchDir dir;
    if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=20m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    // Opened after mounting, since a descriptor from before would still refer to the directory
    // hidden underneath.
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    {
        StringSink out;
        BodyHandler h(out, nullptr, fd);
        // The file itself would fit: of roughly 20.9 million bytes about 12.9 million would
        // remain. The refusal is about what has to stay free.
        h.handle(encode_file_offer("big", 8'000'000));
        EXPECT_THAT(out.text(), HasSubstr("[refused the incoming file 'big' (8000000 bytes): the disk it would go to "
                                          "has only "));
        // Taking the replies also empties the list, so the count at the end of the test covers the
        // second refusal alone.
        EXPECT_EQ(h.take_replies().size(), 1u);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

        h.handle(encode_file_offer("small", 100'000));
        ASSERT_TRUE(h.receiving()) << out.text();
        {
            std::ofstream filler(dir.path() / "filler", std::ios::binary);
            const std::string block(1 << 16, 'x');
            // Writes 64 KiB blocks until the stream fails, after the small file has already been
            // accepted. That way the lack of space shows up in a write and not at the offer.
            while (filler.write(block.data(), block.size())) {}
        }
        // 13 chunks of 8192 make 106496 bytes, enough for the 100000 announced, so the loop can't
        // run out before the file would be full.
        for (int i = 0; i < 13 && h.receiving(); ++i) h.handle(chunk(8192));
        EXPECT_THAT(out.text(), HasSubstr("[cannot save incoming file: No space left on device (os error 28); the "
                                          "part received was removed]\n"));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "recv-small"));
        EXPECT_EQ(h.take_replies().size(), 1u);
    }
    ::close(fd);
    ::umount(dir.path().c_str());
}

TEST(ReceivedFiles, TextsAreShownEscapedAndRecordedAsReceived) {
    // The history outlives the handler and is looked up by contact name; a random suffix keeps
    // rows from earlier runs out of the count below.
    const std::string contact = "texts-" + to_hex(random_array<4>());
    StringSink out;
    BodyHandler h(out, test::known_contact(contact));
    Bytes body = encode_text_body("hi \x1b[2J\xc2\x9b\tok");
    body.push_back(0xff);
    h.handle(body);
    EXPECT_EQ(out.text(), "peer> hi \\x1b[2J\\u009b\tok\uFFFD\n");
    // A text dressed as a media record is stored as a text: it can name no
    // media file for a removal to delete.
    h.handle(
        encode_text_body("\x02"
                         "1718000000-0\x02image/png"));
    const auto rows = load_history(contact).value();
    ASSERT_EQ(rows.size(), 2u);
    // The stored text keeps its control characters, so whatever displays a row has to escape it
    // again. The invalid byte is the exception: it is already U+FFFD here.
    EXPECT_EQ(rows[0].text, "hi \x1b[2J\xc2\x9b\tok\uFFFD");
    EXPECT_FALSE(rows[0].sent);
    // Just the leading 0x02 is replaced, which is enough to stop the row from reading as a media
    // record; the later one stays. In the body above the literal is split because "\x02" would
    // otherwise take the digits after it into the escape.
    EXPECT_EQ(rows[1].text,
              "\uFFFD"
              "1718000000-0\x02image/png");
}

// ---- Sending a file --------------------------------------------------------------

Task<Result<int>> file_round_trip(std::string path, int dir_fd, StringSink* sender_out, StringSink* receiver_out) {
    auto pair = test::local_stream_pair();
    if (!pair) co_return fail(pair.error());
    auto states = test::make_ratchets();
    std::shared_ptr<ByteStream> sending = std::move(pair->first);
    ChatWriter sender(sending, std::make_shared<SharedRatchet>(std::move(states.initiator)));
    SharedRatchet receiver(std::move(states.responder));
    // The whole file is sent before the first body is read, so test files have to stay small
    // enough for the stream pair to hold.
    auto sent = co_await send_file(path, sender, *sender_out);
    if (!sent) co_return fail(sent.error());
    // Closing the sending end is what makes next_body() fail after the last frame, and that is the
    // way out of the loop below.
    sending->close();
    BodyHandler h(*receiver_out, nullptr, dir_fd);
    std::vector<std::size_t> sizes;
    for (;;) {
        auto body = co_await test::next_body(*pair->second, receiver);
        if (!body) break;
        sizes.push_back(body->size());
        h.handle(*body);
    }
    co_return static_cast<int>(sizes.size());
}

TEST(SendFile, PiecesOfAFileAndReadErrors) {
    ScratchDir from, to;
    Bytes content(8193);
    // 7 is odd, so the pattern runs through all 256 byte values before repeating, and a lost or
    // shifted byte shows in the comparison.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(write_atomic(from / "data.bin", content));
    StringSink sender_out, receiver_out;
    auto pieces = run_to_completion<int>(
        [&] { return file_round_trip(from / "data.bin", to.fd(), &sender_out, &receiver_out); });
    ASSERT_TRUE(pieces) << pieces.error().message;
    EXPECT_EQ(*pieces, 4);  // offer, 8192, 1, end
    EXPECT_EQ(sender_out.text(), "you> [sent file 'data.bin' (8193 bytes)]\n");
    EXPECT_EQ(read_file(to / "recv-data.bin").value(), content);
    EXPECT_THAT(receiver_out.text(), HasSubstr("✓ received file 'data.bin' (8193 bytes) -> recv-data.bin\n"));

    ASSERT_TRUE(write_atomic(from / "empty", {}));
    auto empty = run_to_completion<int>(
        [&] { return file_round_trip(from / "empty", to.fd(), &sender_out, &receiver_out); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, 2);  // offer, end

    // On Linux a directory can be opened for reading, and it is the read that fails with EISDIR.
    // The error message quotes the path as it was given, not the shortened name used in offers.
    for (const auto& [path, reason] :
         {std::pair<std::string, std::string>{"", "No such file or directory (os error 2)"},
          {from / "", "Is a directory (os error 21)"}}) {
        auto failed = run_to_completion<int>(
            [&] { return file_round_trip(path, to.fd(), &sender_out, &receiver_out); });
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, fmt::format("can't read '{}': {}", path, reason));
    }
}

}  // namespace
}  // namespace wendlar
