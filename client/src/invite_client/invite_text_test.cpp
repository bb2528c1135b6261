// Invite texts, the pending-invite list on disk and invite blobs.
#include "invite_client/invite_text.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "invite_client/sealed_list.hpp"
#include "oskeystore/storage_key.hpp"
#include "testsupport/scopes.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/invite.hpp"

namespace wendlar {
namespace {

using test::CwdScope;
using test::EnvScope;
using test::ScratchDir;

std::string user_file() { return data_file_path("wendlar-user.conf"); }

// Each test in its own profile and an empty working directory, with none of
// the relay settings set.
class InviteFiles : public ::testing::Test {
protected:
    // Raising the serial gives each test a profile name of its own, such as "invite-text-1", so no
    // test sees the list another one wrote.
    InviteFiles()
        : cwd_(dir_.path()), env_({{"WENDLAR_PROFILE", "invite-text-" + std::to_string(++serial_)},
                                   {"WENDLAR_RELAY", std::nullopt},
                                   {"WENDLAR_RELAY_KEY", std::nullopt},
                                   {"WENDLAR_RELAY_POW", std::nullopt},
                                   {"WENDLAR_RELAY_TCP", std::nullopt},
                                   {"WENDLAR_RELAY2", std::nullopt},
                                   {"WENDLAR_TOR_BRIDGE", std::nullopt}}) {
        // This file is not tied to the test's own profile name, so it is removed before and after
        // each test; a relay setting left in it could otherwise show up in the invites made here.
        std::filesystem::remove(user_file());
    }
    ~InviteFiles() override { std::filesystem::remove(user_file()); }

    static std::string list_path() { return profile_file_path(kInvitesFileName); }

    // The order of these members matters: cwd_ is built from dir_.path(), and destruction runs in
    // reverse, so the working directory is restored before the scratch directory goes.
    ScratchDir dir_;
    CwdScope cwd_;
    EnvScope env_;
    // Static because gtest builds a new fixture object for each test; a counter in the object
    // would start again at zero every time.
    static inline int serial_ = 0;
};

// A bad text fails the test but does not stop it; the empty result is then caught by the caller's
// check of the size.
Bytes hex_bytes(const std::string& text) {
    auto b = from_hex(text);
    EXPECT_TRUE(b) << "not hex";
    return b.value_or(Bytes{});
}

TEST(InviteText, DecodingForms) {
    Bytes invite(kInviteSize);
    // The pattern wraps at 256 (byte 36 is 252, byte 37 is 3) and runs through all byte values, so
    // every hex digit occurs in both halves of a pair.
    for (std::size_t i = 0; i < invite.size(); ++i) invite[i] = static_cast<std::uint8_t>(i * 7);
    const std::string plain = hex_lower(invite);
    ASSERT_EQ(plain.size(), 2 * kInviteSize);

    std::string upper = plain;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
    std::string wrapped = "  \t";  // indented lines of 60 with CR LF
    for (std::size_t i = 0; i < upper.size(); i += 60) wrapped += upper.substr(i, 60) + "\r\n\f ";

    const std::string settings = "relay=abc.onion\n";
    ByteWriter w;
    // The settings form is put together by hand rather than by create_invite, so the test pins the
    // layout itself: length, text, invite.
    w.u16(static_cast<std::uint16_t>(settings.size())).text(settings).bytes(invite);
    const std::string with_settings = hex_lower(w.view());

    struct Case {
        std::string text;
        std::optional<std::string> settings;  // expected on success
        std::string error;                    // empty: success
    };
    // The bad-digit cases keep the number of characters even, so the digit check must catch them
    // and not the length check: "é" is two bytes in place of two digits. The split literal "\x01"
    // "a" stops the escape from taking in the "a". With "00" appended, the bare invite is read as
    // a settings form: its first bytes 00 07 announce 7 bytes of settings, which leaves 1,336 for
    // an invite of 1,344. "0010" announces 16 bytes where only 10 follow.
    const std::vector<Case> cases = {
        {plain, std::nullopt, ""},
        {wrapped, std::nullopt, ""},
        {with_settings, settings, ""},
        {"0000" + plain, "", ""},  // an empty settings text is a settings form
        {plain + "0", {}, "invite is not valid hex"},
        {"g" + plain.substr(1), {}, "invite is not valid hex"},
        {plain.substr(0, 100) + "\xc3\xa9" + plain.substr(102), {}, "invite is not valid hex"},
        {plain.substr(0, 2686) + "\x01"
                                 "a",
         {},
         "invite is not valid hex"},
        {"", {}, "invite is not valid hex"},
        {" \n\t\r ", {}, "invite is not valid hex"},
        {"00", {}, "malformed invite"},
        {plain + "00", {}, "malformed invite"},                  // 1,345 bytes
        {"0010" + plain.substr(0, 20), {}, "malformed invite"},  // length past the end
        {"0001ff" + plain, {}, "malformed invite"},              // settings not UTF-8
        {with_settings + "00", {}, "malformed invite"},          // trailing byte
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto r = decode_invite_text(cases[i].text);
        if (!cases[i].error.empty()) {
            // The "ok" stands in for a message when decoding succeeds against expectation, so the
            // failure output shows what happened.
            EXPECT_EQ(r ? "ok" : r.error().message, cases[i].error) << i;
            continue;
        }
        ASSERT_TRUE(r) << i << ": " << r.error().message;
        EXPECT_EQ(r->settings, cases[i].settings) << i;
        EXPECT_EQ(Bytes(r->invite.raw()), invite) << i;
    }
    EXPECT_EQ(next_hex_byte("0aF", 0), 0x0a);
    EXPECT_EQ(next_hex_byte("0aF", 1), std::nullopt);
    EXPECT_EQ(hex_lower({}), "");
}

TEST(InviteText, ListPlaintextStopsAtDamage) {
    const PendingInviteList list = [] {
        PendingInviteList l;
        l.emplace_back(Bytes{1, 2, 3});
        l.emplace_back(Bytes{});
        l.emplace_back(Bytes(kPendingInviteSize, 9));
        return l;
    }();
    const Bytes plain = encode_sealed_entries(list);
    // Each entry costs four bytes of length besides its content, the empty one too: 12 for the
    // three lengths, then 3, 0 and kPendingInviteSize.
    EXPECT_EQ(plain.size(), 4 * 3 + 3 + kPendingInviteSize);

    auto whole = parse_sealed_entries(plain);
    EXPECT_TRUE(whole.complete);
    ASSERT_EQ(whole.entries.size(), 3u);
    EXPECT_EQ(whole.entries[0].raw(), (Bytes{1, 2, 3}));
    EXPECT_TRUE(whole.entries[1].empty());

    // The missing byte belongs to the third entry, so the two before it survive and the list is
    // reported as incomplete.
    auto cut = parse_sealed_entries(ByteView(plain).first(plain.size() - 1));
    EXPECT_FALSE(cut.complete);
    EXPECT_EQ(cut.entries.size(), 2u);
    // Three bytes cannot hold a four-byte length, so no entry comes out; no bytes at all, by
    // contrast, are a complete list of nothing.
    auto three = parse_sealed_entries(Bytes{0, 0, 0});
    EXPECT_TRUE(three.entries.empty());
    EXPECT_TRUE(parse_sealed_entries({}).complete);
}

TEST_F(InviteFiles, CreatedInvitesCarryTheirSecretsIntoTheList) {
    EnvScope relay({{"WENDLAR_RELAY", "relay.example:7000"}});
    const std::string first = create_invite().value(), second = create_invite().value();
    EXPECT_NE(first, second);
    ASSERT_TRUE(std::all_of(first.begin(), first.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));

    // Only a relay configured: the length, "relay=…\n", the invite.
    const std::string settings = "relay=relay.example:7000\n";
    const Bytes bytes = hex_bytes(first);
    ASSERT_EQ(bytes.size(), 2 + settings.size() + kInviteSize);
    // The length is big-endian: the 25 bytes of settings are written as 00 19.
    EXPECT_EQ((std::size_t{bytes[0]} << 8) | bytes[1], settings.size());
    EXPECT_EQ(std::string(as_text(ByteView(bytes).subspan(2, settings.size()))), settings);

    // The list holds both, in call order, each with its invite's secret.
    const auto list = load_pending_invites();
    ASSERT_EQ(list.size(), 2u);
    // Each text is matched with the entry at the same place in the list: the shared secret must be
    // equal, and the public key in the invite must follow from the stored private key. Swapped or
    // unrelated entries would fail here.
    for (std::size_t i = 0; i < 2; ++i) {
        auto decoded = decode_invite_text(i == 0 ? first : second);
        ASSERT_TRUE(decoded);
        auto invite = decode_invite(decoded->invite);
        auto pending = decode_pending_invite(list[i]);
        ASSERT_TRUE(invite && pending);
        EXPECT_TRUE(invite->invite_secret == pending->invite_secret) << i;
        EXPECT_EQ(x25519_public(pending->x25519_secret), invite->x25519_public) << i;
    }
    auto file = read_file(list_path());
    ASSERT_TRUE(file);
    // The file on disk opens with the storage key under the list's label, so the secrets were
    // written sealed.
    EXPECT_TRUE(open_at_rest(storage_key(), kInvitesAtRestLabel, *file));
}

// The settings an invitee needs for the relay, and nothing of the
// inviter's Tor set-up (bridge, clearnet relay).
TEST_F(InviteFiles, SettingsTextLines) {
    // Written to the working directory, which is the test's scratch directory. It supplies the
    // values that apply when a variable is unset or empty; its relayc line must not reach any
    // invite.
    std::ofstream("wendlar.conf") << "key=filekey\nrelay2=file-fallback\nrelayc=ignored.example:1\n";
    using O = std::optional<std::string>;
    struct Case {
        O key, pow, relay2, relayc, bridge;
        std::string settings;
    };
    // The first case trims the key, takes relay2 from the file because the variable is empty, and
    // has no pow line since neither source sets one. The second falls back to the file's key and
    // writes "+22" as 22, which shows that the parsed number is sent and not the raw text.
    const std::vector<Case> cases = {
        {"  k3y \t", std::nullopt, "", " c.example:443 ", std::nullopt,
         "relay=r.onion\nkey=k3y\nrelay2=file-fallback\n"},
        {"", "+22", "r2.onion", std::nullopt, "obfs4 1.2.3.4:5 cert=x",
         "relay=r.onion\nkey=filekey\npow=22\nrelay2=r2.onion\n"},
    };
    for (const auto& c : cases) {
        EnvScope env({{"WENDLAR_RELAY", "r.onion"},
                      {"WENDLAR_RELAY_KEY", c.key},
                      {"WENDLAR_RELAY_POW", c.pow},
                      {"WENDLAR_RELAY2", c.relay2},
                      {"WENDLAR_RELAY_TCP", c.relayc},
                      {"WENDLAR_TOR_BRIDGE", c.bridge}});
        auto decoded = decode_invite_text(create_invite().value());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->settings, c.settings);
    }
}

// Where an invite is shown, the user is told when it hands out the relay's
// access key.
TEST(InviteText, CarriesTheRelayKeyOnlyWithAKeyLine) {
    const Bytes invite(kInviteSize, 0x5a);
    const auto with_settings = [&](std::string_view settings) {
        ByteWriter w;
        w.u16(static_cast<std::uint16_t>(settings.size())).text(settings).bytes(invite);
        return hex_lower(w.view());
    };
    // In the false case with a bridge, "key=" follows a space and then sits inside "monkey=1",
    // never at the start of a line. The case with the key first covers a line that has no newline
    // before it. A text that does not decode carries no key.
    const std::pair<std::string, bool> cases[] = {
        {hex_lower(invite), false},
        {with_settings(""), false},
        {with_settings("relay=r.onion\n"), false},
        {with_settings("relay=r.onion\nbridge=obfs4 1.2.3.4:5 key=x\nrelayc=monkey=1\n"), false},
        {with_settings("relay=r.onion\nkey=k3y\n"), true},
        {with_settings("key=k3y\n"), true},
        {"not an invite", false},
    };
    for (const auto& [text, carries] : cases) EXPECT_EQ(invite_carries_relay_key(text), carries) << text.substr(0, 80);
}

TEST_F(InviteFiles, OlderAndDamagedListFiles) {
    // The direct form (no salt, zero nonce) is read, and rewritten in the
    // envelope form by the next creation.
    PendingInviteList old;
    old.emplace_back(Bytes(kPendingInviteSize, 0x42));
    // Sealed by hand under an all-zero nonce with nothing in front, to produce the direct form
    // without going through the list's own writer.
    const Bytes direct = seal_aead(storage_key(), Nonce{}, as_bytes(kInvitesAtRestLabel), encode_sealed_entries(old));
    ASSERT_TRUE(write_atomic(list_path(), direct));
    ASSERT_EQ(load_pending_invites().size(), 1u);
    (void)create_invite().value();
    auto file = read_file(list_path());
    ASSERT_TRUE(file && open_at_rest(storage_key(), kInvitesAtRestLabel, *file));
    auto list = load_pending_invites();
    // The old entry must come first and unchanged, with the new one appended after it.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].raw(), Bytes(kPendingInviteSize, 0x42));

    // A list that opens in neither form reads as empty, and is kept aside
    // rather than overwritten by the next creation.
    const Bytes garbage(200, 0x17);
    ASSERT_TRUE(write_atomic(list_path(), garbage));
    EXPECT_TRUE(load_pending_invites().empty());
    (void)create_invite().value();
    EXPECT_EQ(load_pending_invites().size(), 1u);
    std::vector<Bytes> kept;
    const std::string stem = std::filesystem::path(list_path()).filename().string() + ".unreadable-";
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(list_path()).parent_path()))
        if (e.path().filename().string().starts_with(stem)) kept.push_back(*read_file(e.path().string()));
    // Exactly one file also shows that the earlier creation, which read the direct form, did not
    // treat that list as damaged.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], garbage);
}

TEST_F(InviteFiles, AnInviteThatCannotBeKeptIsNotMade) {
    (void)create_invite().value();
    const auto before = read_file(list_path());
    ASSERT_TRUE(before);

    // A disk that takes no more than a few bytes per file: the list's write
    // fails, and the invite it would have held is not handed out.
    {
        struct rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        // Going over the file size limit raises SIGXFSZ, which ends the process by default; when
        // it is ignored, the write fails with an error that the code can report.
        const auto previous = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        // The list needs several thousand bytes, so 512 is too few. Only the soft limit is
        // lowered, which lets the process raise it again afterwards.
        small.rlim_cur = 512;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        auto made = create_invite();
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, previous);
        // The checks wait until the limit and the signal handler are restored, because a failed
        // ASSERT returns at once and would leave both in force for later tests.
        ASSERT_FALSE(made);
        EXPECT_NE(made.error().chain().find("could not save the new invite to the pending-invite list"),
                  std::string::npos)
            << made.error().chain();
    }
    EXPECT_EQ(read_file(list_path()).value(), *before) << "the list is as it was";

    // Relay settings too long for the invite's length field.
    EnvScope long_fallback({{"WENDLAR_RELAY", "r.onion"}, {"WENDLAR_RELAY2", std::string(70000, 'x') + ".onion"}});
    // The settings come to 70,028 bytes: 14 for the relay line and 70,014 for the relay2 line.
    auto too_long = create_invite();
    ASSERT_FALSE(too_long);
    EXPECT_NE(too_long.error().message.find("more than the 65535 an invite can hold"), std::string::npos)
        << too_long.error().message;
    EXPECT_EQ(read_file(list_path()).value(), *before) << "no pending entry for an invite that was not made";
}

TEST_F(InviteFiles, RetiringDropsOnlyThatInvite) {
    (void)create_invite().value();
    (void)create_invite().value();
    auto list = load_pending_invites();
    ASSERT_EQ(list.size(), 2u);
    // Retiring the older of two shows that the match is by content and that the other entry keeps
    // its bytes.
    ASSERT_TRUE(retire_pending_invite(list[0]));
    ASSERT_TRUE(retire_pending_invite(Bytes(kPendingInviteSize, 1)));  // not there: nothing to do
    auto after = load_pending_invites();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].raw(), list[1].raw());
}

TEST(InviteBlob, SealAndOpen) {
    const Key32 key = random_secret<32>(), other = random_secret<32>();
    const Bytes plain(kInviteRequestSize, 0x33);
    auto a = seal_invite_blob(key, plain), b = seal_invite_blob(key, plain);
    ASSERT_TRUE(a && b);
    // The size is 12 bytes of nonce, 1,216 of request and 16 of tag.
    EXPECT_EQ(a->size(), 1244u);
    // Both blobs seal the same text under the same key, so only a fresh nonce for each call can
    // make these first bytes differ.
    EXPECT_NE(Bytes(a->begin(), a->begin() + 12), Bytes(b->begin(), b->begin() + 12));
    auto opened = open_invite_blob(key, *a);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->raw(), plain);
    EXPECT_FALSE(open_invite_blob(other, *a));
    // One byte short of a nonce: the blob is refused before anything is decrypted.
    EXPECT_FALSE(open_invite_blob(key, Bytes(a->begin(), a->begin() + 11)));
    // The associated data is part of the seal.
    Bytes foreign = Bytes(a->begin(), a->begin() + 12);
    // The key, nonce and plaintext are those of a blob that opens; only the associated data
    // differs, so that alone must cause the refusal.
    Nonce n;
    std::copy(foreign.begin(), foreign.end(), n.begin());
    const Bytes sealed = seal_aead(key, n, as_bytes("wendlar/mailbox"), plain);
    foreign.insert(foreign.end(), sealed.begin(), sealed.end());
    EXPECT_FALSE(open_invite_blob(key, foreign));
}

}  // namespace
}  // namespace wendlar
