// Writes the seed corpus of every fuzz target: valid encodings made by the
// code itself (against the targets' fixtures), and for the structured
// targets short scripts of the scenarios they play.
//   seedgen DIR   writes DIR/<target>/<seed>, replacing seeds of the same name
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "chat/chat_message.hpp"
#include "fixtures.hpp"
#include "fuzz.hpp"
#include "invite_client/invite_text.hpp"
#include "net/relay_wire.hpp"
#include "offline_client/offline_common.hpp"
#include "old_store_bytes.hpp"
#include "wendlar/core/keystore.hpp"
#include "wendlar/core/media.hpp"
#include "wendlar/core/relay.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

namespace {

// Base directory that seed() joins each target name to. main sets it before the first seed
// function runs; while it is empty, the target directories would land in the working directory.
std::filesystem::path root;
int written = 0;

// Takes the name by value because it rewrites it: "rough network" for ratchet_session ends up as
// ratchet_session/rough-network. Truncation lets a short seed replace a longer old one without
// leaving its tail, and binary mode keeps line ends and zero bytes as given. A file that cannot be
// opened leaves the stream failed, which the check sees before the count goes up.
void seed(const std::string& target, std::string name, ByteView bytes) {
    const auto dir = root / target;
    std::filesystem::create_directories(dir);
    std::replace(name.begin(), name.end(), ' ', '-');
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    FUZZ_CHECK(out.good());
    ++written;
}
// The length comes from the string_view, so a literal is written without its terminating zero, and
// one with a zero byte inside would be cut there.
void seed(const std::string& target, const std::string& name, std::string_view text) {
    seed(target, name, as_bytes(text));
}

// A script for a structured target: operation bytes and their arguments.
struct Script {
    ByteWriter w;
    Script& op(std::uint8_t code, std::uint8_t side) {
        w.u8(code).u8(side);
        return *this;
    }
    Script& u8(std::uint8_t v) {
        w.u8(v);
        return *this;
    }
    Script& u16(std::uint16_t v) {
        w.u16(v);
        return *this;
    }
    // One byte carries the length, so a text may have at most 255 bytes. A longer one would be
    // written whole behind a length taken modulo 256, and the operations after it would be read
    // from the wrong place. "hi bob" becomes a 6 and then its six bytes.
    Script& text(std::string_view t) {
        w.u8(static_cast<std::uint8_t>(t.size())).text(t);
        return *this;
    }
    ByteView view() const { return w.view(); }
};

void sealed_files() {
    seed("identity_file", "seed", alice().seed());
    seed("migration", "alice-to-bob", encode_migration(sign_migration(alice(), bob())));

    // The same Contact is reused, so the order of assignments matters: alice goes in verified and
    // without a root, and only then does bob's entry get has_root and a root. The two default
    // contacts add an empty name and one that is not ASCII.
    ContactBook book;
    Contact c;
    c.key = alice().public_key();
    c.verified = true;
    book.emplace("alice", c);
    c.key = bob().public_key();
    c.verified = false;
    c.has_root = true;
    c.root = fixed_key("pairwise root");
    book.emplace("bob", c);
    book.emplace("", Contact{});
    book.emplace("\xc3\xa9lise", Contact{});
    // Sealing and opening again with the same key and label yields the plaintext encoding of the
    // book, so mutations of this seed reach the parser and are not stopped by authentication.
    seed("contact_book", "four",
         *open_at_rest(storage_key(), kContactsAtRestLabel, *seal_contacts(book, storage_key())));
    // Braces make this a single byte holding the version, which is a book without entries;
    // parentheses would ask for that many zero bytes.
    seed("contact_book", "empty", Bytes{kContactBookVersion});

    ByteWriter log;
    log.u8(0).u64(1'700'000'000'000).u32(5).text("hello");
    log.u8(1).u64(1'700'000'001'000).u32(0);
    log.u8(1).u64(1'700'000'002'000).u32(8).text("caf\xc3\xa9 \xe2\x98\x95");
    seed("message_log", "three", log.view());
}

// The three messages come from one handshake over one transcript, so auth and confirm belong to
// this very hello.
void handshake_seeds() {
    seed("handshake_hello", "bob", handshake().hello);
    seed("handshake_auth", "alice", handshake().auth);
    seed("handshake_confirm", "bob", handshake().confirm);
}

void ratchet_seeds() {
    // The fixture's receiver has already opened messages 5 and 7, so those two seeds are repeats
    // to it, while the others are still unopened.
    for (std::size_t i = 0; i < ratchet().messages.size(); ++i)
        seed("ratchet_message", "message-" + std::to_string(i), ratchet().messages[i]);

    // 0 send, 1 burst, 2 deliver any, 3 deliver oldest, 4 duplicate, 5 drop,
    // 6 alter, 7 other associated data, 8 made up, 9 other header.
    Script talk;
    // The side byte names who acts: the sender for a send, the receiver for a delivery. A text
    // from side 0 is therefore followed by a delivery on side 1.
    talk.op(0, 0)
        .text("hi bob")
        .op(3, 1)
        .op(0, 1)
        .text("hi alice")
        .op(3, 0)
        .op(0, 0)
        .text("again")
        .op(0, 0)
        .text("and again");
    // Two messages are waiting here. Index 1 takes "and again" first and the oldest, "again",
    // comes after it, so the receiver has to cope with a late message before it replies.
    talk.op(2, 1).u16(1).op(3, 1).op(0, 1).text("ok").op(3, 0);
    seed("ratchet_session", "conversation", talk.view());

    Script rough;
    rough.op(1, 0).u16(40).op(2, 1).u16(17).op(4, 1).u16(3).op(5, 1).u16(0).op(6, 1).u16(2).u8(0).u16(45).u8(1);
    rough.op(0, 1).text("reply").op(7, 0).u16(0).op(9, 0).u16(0).u16(0).u16(1).u16(0).u16(2).op(3, 0);
    rough.op(1, 0).u16(5).op(3, 1).op(2, 1).u16(30).op(8, 0).u8(8);
    seed("ratchet_session", "rough network", rough.view());

    Script limits;  // a gap of 256, then one of 257
    limits.op(1, 0).u16(258).op(2, 1).u16(256).op(2, 1).u16(256).op(3, 1);
    seed("ratchet_session", "skip limits", limits.view());
}

void prekey_seeds() {
    const PrekeyFixture& f = prekeys();
    for (std::size_t i = 0; i < f.publics.size(); ++i) {
        const Bytes sealed = seal_prekey(f.seal_key, f.publics[i]);
        seed("prekey", "sealed-" + std::to_string(i), sealed);
        // A sealed prekey is a nonce followed by the ciphertext. The reader takes the nonce off
        // the front and subspan passes on the rest; the associated data is empty, as it must match
        // what sealing used. The plaintext is a seed of its own because a changed sealed copy
        // fails authentication before any field is parsed.
        const auto plain = open_aead(f.seal_key, *ByteReader(sealed).array<kNonceSize>(), {},
                                     ByteView(sealed).subspan(kNonceSize));
        seed("prekey", "plaintext-" + std::to_string(i), *plain);
        seed("prekey_header", "header-" + std::to_string(i), encode_prekey_header(f.headers[i]));
    }
}

void offline_seeds() {
    const OfflineFixture& f = offline();
    seed("offline_payload", "text", encode_offline_payload("msg-1", kOfflineKindText, as_bytes("hello \xe2\x98\x95")));
    seed("offline_payload", "media",
         encode_offline_payload("msg-2", kOfflineKindMedia, fixed_bytes<96>("media header")));
    seed("offline_payload", "bare text", "a message from before ids");
    // Envelope 2 was already opened by the fixture's receiver, and envelope 3 is the one sealed
    // with a prekey, so the set holds a repeat, late ones and both ways of sealing.
    for (std::size_t i = 0; i < f.envelopes.size(); ++i)
        seed("offline_envelope", "envelope-" + std::to_string(i), f.envelopes[i]);

    // Works on a copy, as the fixture is shared and const. The outbox entries borrow the fixture's
    // envelopes as content, one with the flag clear and one with it set. Peer prekeys are added
    // only after the first encoding, so the next seed differs from it by just those.
    OfflineChannel stored = f.receiver;
    stored.outbox.push_back({f.envelopes[0], 0, false});
    stored.outbox.push_back({f.envelopes[1], 1, true});
    seed("offline_channel", "two prekeys two outbox", encode_offline_channel(stored)->view());
    stored.peer_prekeys = prekeys().publics;
    seed("offline_channel", "the contact's prekeys kept", encode_offline_channel(stored)->view());
    // The own key comes before the peer's, so this is bob's channel with alice before any message
    // and before prekeys are put in.
    seed("offline_channel", "new",
         encode_offline_channel(new_offline_channel(f.root, bob().public_key(), alice().public_key()))->view());

    // 0 send, 1 send with a prekey, 2 lose a run, 3 deliver any, 4 deliver oldest,
    // 5 duplicate, 6 drop, 7 alter, 8 publish, 9 save and load, 10 load
    // after the prekeys expired.
    Script talk;
    talk.op(8, 1).u8(1).op(1, 0).u16(0).text("with a prekey").op(0, 0).text("without").op(4, 1).op(4, 1);
    // Side 0 is saved and loaded while "back" is still on its way, so the loaded state has to open
    // it. The last send names prekey 1, where the earlier one named prekey 0.
    talk.op(0, 1).text("back").op(9, 0).op(4, 0).op(1, 0).u16(1).text("second prekey").op(3, 1).u16(0);
    seed("offline_session", "conversation", talk.view());

    Script rough;
    rough.op(8, 1).u8(2).op(0, 0).text("a").op(0, 0).text("b").op(1, 0).u16(2).text("late prekey").op(0, 0).text("c");
    // Four envelopes are waiting, so index 5 lies past the end of the queue and the script also
    // covers an index that is out of range.
    rough.op(3, 1).u16(5).op(3, 1).u16(1).op(9, 1).op(3, 1).u16(0).op(5, 1).u16(2).op(7, 1).u16(1).u8(0).u16(9).u8(4);
    rough.op(6, 1).u16(0).op(10, 1).op(4, 1).op(4, 1).op(4, 1);
    seed("offline_session", "rough relay", rough.view());

    Script gap;  // 2,000 lost: the next opens; 2,001: it does not
    // The argument is one less than the run that is lost: 1999 loses 2,000 messages and 2000 loses
    // 2,001. Lost messages never queue up, so the delivery after each run gets the text sent right
    // behind it.
    gap.op(2, 0).u16(1999).op(0, 0).text("far").op(4, 1).op(2, 0).u16(2000).op(0, 0).text("too far").op(4, 1);
    seed("offline_session", "gap limit", gap.view());
}

void invite_seeds() {
    const InviteFixture& f = invite();
    const Bytes bare = encode_invite(f.invite.invite);
    // Invite, pending state and request belong together: the request answers this invite, and the
    // pending state holds the secrets needed to read it.
    seed("invite", "bob", bare);
    seed("pending_invite", "bob", encode_pending_invite(f.invite.pending).view());
    seed("invite_request", "alice", f.request);

    // The text forms, and the bytes behind the hex (the target reads its
    // input both ways).
    seed("invite_text", "bare", hex_lower(bare));
    const std::string settings = "relay=exampleonionaddressxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.onion\nkey=00ff\n";
    ByteWriter with;
    // A u16 length parts the settings from the invite, which has no length of its own and so must
    // come last.
    with.u16(static_cast<std::uint16_t>(settings.size())).text(settings).bytes(bare);
    seed("invite_text", "settings bytes", with.view());
    std::string wrapped;
    const std::string digits = hex_lower(with.view());
    // Breaks the digits into lines of 64 with CRLF ends; substr shortens the last line by itself
    // when fewer digits are left.
    for (std::size_t i = 0; i < digits.size(); i += 64) wrapped += digits.substr(i, 64) + "\r\n";
    // Turns just the first line into capitals, so one text mixes both cases of hex. Reaching 64
    // characters in is within bounds because the settings alone are over 32 bytes, which gives
    // more than 64 digits.
    std::transform(wrapped.begin(), wrapped.begin() + 64, wrapped.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    seed("invite_text", "settings wrapped", wrapped);
}

void directory_seeds() {
    const DirectoryFixture& f = directory();
    seed("directory_record", "sealed", f.sealed);
    // Secret, label and bob's public key have to be those the record was sealed under; otherwise
    // opening yields nothing and the dereference of plain below has no value to read.
    const Key32 record_key = derive_directory_key(f.secret, kDirectoryKeyLabel, bob().public_key(), {});
    const auto plain = open_aead(record_key, *ByteReader(f.sealed).array<kNonceSize>(),
                                 as_bytes(kDirectoryAssociatedData), ByteView(f.sealed).subspan(kNonceSize));
    // The signature is the tail of the plaintext, so cutting kSignatureSize bytes leaves the body
    // that was signed.
    seed("directory_record", "body", ByteView(*plain).first(plain->size() - kSignatureSize));
}

void media_seeds() {
    MediaHeader h;
    h.mime = "image/png";
    h.salt = fixed_bytes<kMediaSaltSize>("media salt");
    h.key = fixed_key("media key");
    h.size = 70'000;
    h.chunk_count = 2;
    h.digest = fixed_bytes<kDigestSize>("media digest");
    // Lies 86,400 past the fixture clock, so the header has not expired at kNow.
    h.expiry = kNow + 86'400;
    seed("media_header", "two chunks", encode_media_header(h));

    ByteWriter one;  // 100 bytes, untouched
    one.u32(100).u8(3).text("abc");
    seed("media_chunks", "one chunk", one.view());
    ByteWriter three;  // three chunks; size cut, a digest fitted to a changed chunk
    // The 5 bytes over two full chunks force a third, short chunk, which exercises the handling of
    // a last chunk that is not full.
    three.u32(2 * MEDIA_CHUNK_SIZE + 5).u8(2).text("xy").u8(0).u16(0).u16(0).u32(1000);
    three.u8(6).u16(1).u16(0).u16(77).u8(4).u8(10).u16(0).u16(0);
    seed("media_chunks", "three chunks", three.view());

    // Uploads from the page: name, force byte, MIME type, file.
    ByteWriter upload;
    // Name and MIME type carry lengths but the file does not: it is whatever remains, so it must
    // be written last.
    upload.u16(5).text("alice").u8(1).u8(9).text("image/png").bytes(fixed_bytes<64>("media file"));
    seed("media_upload", "forced png", upload.view());
    ByteWriter empty;
    // Lengths count bytes, not characters: the first letter takes two bytes in UTF-8, which makes
    // this name 6 long. Nothing follows the MIME type, so the file is empty.
    empty.u16(6).text("\xc3\xa9lise").u8(0).u8(9).text("video/mp4");
    seed("media_upload", "empty file", empty.view());
}

void relay_seeds() {
    std::vector<Bytes> blobs;
    seed("blob_list", "empty", encode_blob_list(blobs));
    blobs = {to_bytes("first"), Bytes{}, to_bytes("third blob")};
    seed("blob_list", "three", encode_blob_list(blobs));

    // Settings: ttl, max blob, per token, total, bits, keyed; then 0 deposit,
    // 1 pull, 2 peek (token, skew, [blob], key choice, bits, made-for), 3 send
    // again, 4 sweep, 5 clock, 6 snapshot and restore, 7 extra record.
    auto request = [](ByteWriter& w, std::uint8_t op, std::uint16_t token, std::uint16_t skew, std::string_view blob) {
        w.u8(op).u16(token).u16(skew);
        if (op == 0) w.u8(static_cast<std::uint8_t>(blob.size())).text(blob);
        w.u8(0).u8(2).u8(1);
    };
    ByteWriter w;
    w.u8(60).u8(32).u8(3).u8(20).u8(2).u8(1);
    request(w, 0, 1, 400, "hello");
    request(w, 0, 1, 400, "world");
    request(w, 2, 1, 400, "");
    w.u8(3).u16(0);  // the first deposit again: replay
    request(w, 0, 2, 0, "stale");
    // The clock moves by 30 against a ttl of 60, so the snapshot is taken and restored while the
    // first deposits are still live, and the pull after it can find them.
    w.u8(5).u8(1).u16(30).u8(6);
    request(w, 1, 1, 400, "");
    w.u8(7).u16(3).u8(200).u8(4).text("old!").u8(4);
    request(w, 2, 3, 420, "");
    seed("relay_store", "keyed", w.view());

    // Pulls and peeks within a reply budget, a pull replayed from the journal.
    ByteWriter within;
    within.u8(60).u8(40).u8(5).u8(30).u8(0).u8(0);
    // Four blobs of 21 bytes stay within the limit of 5 per token and 40 per blob, but together
    // are 84 bytes, more than the budget of 70 below, so one reply cannot carry them all.
    for (int i = 0; i < 4; ++i) request(within, 0, 5, 400, "a blob of some length");
    // In these operations the budget comes before the token, unlike in request(). The peek goes
    // first because it leaves the blobs in place for the pull.
    within.u8(9).u16(70).u16(5).u16(400).u8(0).u8(0).u8(1);  // peek within 70 bytes
    within.u8(8).u16(70).u16(5).u16(400).u8(0).u8(0).u8(1);  // pull within 70 bytes
    within.u8(10).u16(5).u8(1);
    request(within, 1, 5, 400, "");
    seed("relay_store", "within a budget", within.view());

    ByteWriter open;
    open.u8(10).u8(8).u8(1).u8(3).u8(0).u8(0);
    // Six different tokens each stay within one blob per token, so it is the total of 3 that the
    // fourth deposit runs into. The clock then moves by 20 against a ttl of 10, so the sweep and
    // the last pull meet expired blobs.
    for (std::uint16_t t = 0; t < 6; ++t) request(open, 0, t, 400, "blob");
    open.u8(5).u8(1).u16(20).u8(4).u8(6);
    request(open, 1, 0, 400, "");
    seed("relay_store", "limits and expiry", open.view());
}

void wire_seeds() {
    // Pieces: count, then u16 sizes; then the frames on the wire.
    ByteWriter w;
    // A frame header is two bytes and a u32 length, six in all. The first piece of 3 bytes ends
    // inside the first header and the second covers the rest, so the reader must keep a partial
    // header between reads.
    w.u8(2).u16(3).u16(1000);
    w.u8(1).u8(1).u32(5).text("hello");
    w.u8(1).u8(4).u32(0);
    w.u8(1).u8(11).u32(88).bytes(Bytes(88, 0x11));
    w.u8(2).u8(4).u32(1);  // another version: the reading ends here
    seed("frame", "three frames", w.view());

    // Bodies, each after a u16 length: a text, an offer, two chunks, the end,
    // and an offer under the same name again.
    ByteWriter chat;
    auto body = [&](ByteView b) { chat.u16(static_cast<std::uint16_t>(b.size())).bytes(b); };
    // The text carries terminal escape sequences and U+009B, the one-character form of the same
    // introducer, so code that prints or filters control characters is reached.
    body(encode_text_body("hello \x1b[31mred\x1b[0m \xc2\x9b"));
    // The name holds a step to the parent directory, and the last offer repeats it, so both path
    // handling and a name clash come into play.
    body(encode_file_offer("../notes.txt", 10));
    body(concat({Bytes{static_cast<std::uint8_t>(BodyTag::FileChunk)}, to_bytes("0123")}));
    body(concat({Bytes{static_cast<std::uint8_t>(BodyTag::FileChunk)}, to_bytes("456789ABC")}));
    body(Bytes{static_cast<std::uint8_t>(BodyTag::FileEnd)});
    body(encode_file_offer("../notes.txt", 3));
    seed("chat_body", "transfer", chat.view());

    RelayRequest request;
    request.token = fixed_bytes<kRelayTokenSize>("relay token 0");
    request.time = kNow;
    request.random = 7;
    request.nonce = 12345;
    ByteWriter header;
    write_relay_header(header, request);
    // The blob follows the header without a length and runs to the end of the input.
    header.text("blob");
    seed("relay_header", "deposit", header.view());

    // flags (a journal) | snapshot length | snapshot | journal: a deposit,
    // a pull, a sweep.
    const auto token0 = fixed_bytes<kRelayTokenSize>("relay token 0");
    const auto token1 = fixed_bytes<kRelayTokenSize>("relay token 1");
    const auto journal_id = fixed_bytes<16>("journal id");
    // Snapshot and journal header get the same id, which marks them as a pair. Two blobs share
    // token0, and token1 has an empty one with an earlier time.
    const Bytes snapshot = old_snapshot({{token0, kNow, "first"}, {token0, kNow + 1, "second"}, {token1, kNow - 5, ""}},
                                        journal_id);
    ByteWriter journal;
    old_journal_header(journal, journal_id);
    // The view refers to a temporary writer, which lives until the end of the full expression, so
    // it is valid for this call but must not be stored.
    old_journal_record(journal, ByteWriter().u8(1).bytes(token1).u64(kNow).text("third").view());
    old_journal_record(journal, ByteWriter().u8(2).bytes(token0).u64(1).view());
    old_journal_record(journal, ByteWriter().u8(3).u64(kNow).view());
    ByteWriter files;
    files.u8(1).u32(static_cast<std::uint32_t>(snapshot.size())).bytes(snapshot).bytes(journal.view());
    seed("relay_import", "snapshot and journal", files.view());
    ByteWriter plain;
    plain.u8(0)
        .u32(static_cast<std::uint32_t>(snapshot.size() - 32))
        .bytes(ByteView(snapshot).first(snapshot.size() - 32));
    seed("relay_import", "snapshot alone", plain.view());

    seed("bridge_line", "obfs4",
         "Bridge obfs4 192.0.2.1:443 0123456789ABCDEF0123456789ABCDEF01234567 cert=abc iat-mode=0");
    seed("bridge_line", "plain", "[2001:db8::1]:9001");
    // Mixes the reply forms of the control protocol: plain lines, events in between, and a 250+
    // data block that ends at a lone dot, where a leading double dot stands for one dot.
    seed("tor_control", "replies",
         "250-version=0.4.8.9\r\n250 OK\r\n650 STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=100 TAG=done "
         "SUMMARY=\"Done\"\r\n250+onions/current=\r\nabc\r\n..dots\r\n.\r\n250 OK\r\n"
         "650 HS_DESC UPLOADED abcdefghijklmnop UNKNOWN $AAAA\r\n515 Authentication failed\r\n"
         "250 ServiceID=xyz\r\n");
    seed("tor_control", "quoted", "250 KEY=\"a \\\"b\\\" c\\n\" OTHER=1\r\n251 mixed");

    seed("tor_log", "lines",
         "Jun 01 12:00:00.000 [notice] {CIRC} Bootstrapped 100% (done): Done\n"
         "Jun 01 12:00:01.000 [warn] {rend,circ} Giving up on launching a rendezvous circuit\n"
         "Jun 01 12:00:02.000 [err] Reading config failed--see warnings above.\n"
         "Jun 01 12:00:03.000 [debug] {} empty domains\n[info] no date\n");
}

void update_seeds() {
    seed("update_reply", "newer",
         "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n"
         "{\"version\": \"v0.2.10\", \"url\": \"http://updates.example/wendlar-0.2.10.tar.gz\", "
         "\"sha256\": \"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\", "
         "\"notes\": \"caf\xc3\xa9 \\\"fixes\\\"\\n\"}");
    seed("update_reply", "no version", "HTTP/1.0 404 Not Found\r\nServer: x\r\n\r\n<html>not here</html>");
}

void config_seeds() {
    seed("config_text", "relay settings",
         "# wendlar relay config\nrelay=exampleonionaddressxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.onion\r\n"
         "KEY = 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff # the key\n"
         "pow=+18\nrelayc='203.0.113.7:8443'\nbridge=203.0.113.9:443 0123456789ABCDEF\n"
         "bridge = \"Bridge obfs4 192.0.2.1:443 FINGERPRINT cert=abc iat-mode=0\"\nrelay2=\xe2\x80\x83 spare.onion\n");
    seed("text", "timer", " +0086400\r\n");
    // The last bytes are not valid UTF-8: C0 AF is an overlong slash and ED A0 80 encodes a
    // surrogate. The characters before them are valid, up to four bytes long.
    seed("text", "names", "203.0.113.7:9999 caf\xc3\xa9\xe2\x80\x83\xf0\x9f\xa6\x8a \xc0\xaf\xed\xa0\x80 \t.. /x");
    seed("config_text", "odd lines", "=value\nkey=\nno equals\n  # only a comment\nbridge=bridge\n");
}

}  // namespace

// root has to be set before the calls below; their order among themselves does not matter, since
// each fixture is built on first use. A wrong argument count returns 2 and writes nothing.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: seedgen DIR\n");
        return 2;
    }
    root = argv[1];
    sealed_files();
    handshake_seeds();
    ratchet_seeds();
    prekey_seeds();
    offline_seeds();
    invite_seeds();
    directory_seeds();
    media_seeds();
    relay_seeds();
    wire_seeds();
    update_seeds();
    config_seeds();
    std::printf("seedgen: %d seeds under %s\n", written, root.c_str());
    return 0;
}
