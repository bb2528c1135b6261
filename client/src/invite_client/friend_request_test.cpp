// The whole invite road against this program's relay server, run in the
// test process on loopback: an inviter and requesters in profiles of their
// own, the request, its acceptance, and what each side keeps.
#include "invite_client/friend_request.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/files.hpp"
#include "invite_client/invite_text.hpp"
#include "relay_client/relay_client.hpp"
#include "relay_server/relay_server.hpp"
#include "store/contact_store.hpp"
#include "store/identity_store.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/profile_env.hpp"
#include "testsupport/relay_process.hpp"
#include "testsupport/scopes.hpp"
#include "wendlar/core/handshake.hpp"
#include "wendlar/core/invite.hpp"

namespace wendlar {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::CwdScope;
using test::EnvScope;
using test::ScratchDir;
using namespace std::chrono_literals;

std::string user_file() { return data_file_path("wendlar-user.conf"); }

// ASSERT_* returns, which a coroutine cannot.
#define CO_ASSERT(cond)                        \
    do {                                       \
        if (!(cond)) {                         \
            ADD_FAILURE() << "failed: " #cond; \
            co_return;                         \
        }                                      \
    } while (0)

Task<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Profiles that no other test uses.
std::string fresh_profile(const std::string& who) {
    static int serial = 0;
    return "invite-road-" + who + "-" + std::to_string(++serial);
}

// Switches the current profile; the relay server reads no profile files.

struct Keys {
    Key32 seal, request, acceptance;
};
Keys invite_keys(const std::string& invite_text) {
    auto decoded = decode_invite_text(invite_text);
    EXPECT_TRUE(decoded);
    auto invite = decode_invite(decoded->invite);
    EXPECT_TRUE(invite);
    return {derive_invite_key(invite->invite_secret, kInviteSealLabel),
            derive_invite_key(invite->invite_secret, kInviteRequestLocatorLabel),
            derive_invite_key(invite->invite_secret, kInviteAcceptanceLocatorLabel)};
}

RelayTarget at(const std::string& relay, const Key32& token) {
    RelayTarget t;
    t.relay = relay;
    std::copy(token.view().begin(), token.view().end(), t.token.begin());
    t.pow_bits = 0;
    return t;
}

// The invite text with `settings` in place of the settings it carries, as
// it would arrive after someone changed it on the way.
std::string with_settings(const std::string& text, const std::string& settings) {
    auto decoded = decode_invite_text(text);
    EXPECT_TRUE(decoded);
    if (!decoded) return text;
    ByteWriter w;
    w.u16(static_cast<std::uint16_t>(settings.size())).text(settings).bytes(decoded->invite);
    return hex_lower(std::move(w).take());
}

class InviteRoad : public ::testing::Test {
protected:
    InviteRoad()
        : cwd_(dir_.path()), env_({{"WENDLAR_PROFILE", std::nullopt},
                                   {"WENDLAR_RELAY", std::nullopt},
                                   {"WENDLAR_RELAY_KEY", std::nullopt},
                                   {"WENDLAR_RELAY_POW", "0"},
                                   {"WENDLAR_RELAY_TCP", std::nullopt},
                                   {"WENDLAR_RELAY2", std::nullopt},
                                   {"WENDLAR_TOR_BRIDGE", std::nullopt}}) {
        std::filesystem::remove(user_file());
    }
    ~InviteRoad() override { std::filesystem::remove(user_file()); }

    // Runs `body` beside a relay server on a free loopback port.
    void with_relay(std::function<Task<void>(std::string)> body, std::uint64_t ttl_secs = 3600,
                    std::uint8_t pow_bits = 0, std::optional<Key32> access_key = std::nullopt) {
        RelayServerConfig config;
        config.data_path = dir_ / "relay-store.bin";
        config.bind_addr = "127.0.0.1:" + std::to_string(test::free_port());
        config.pow_bits = pow_bits;
        config.ttl_secs = ttl_secs;
        config.access_key = std::move(access_key);
        auto done = run_to_completion<void>([&]() -> Task<Result<void>> {
            asio::co_spawn(co_await asio::this_coro::executor, run_relay_server(config), asio::detached);
            auto ex = co_await asio::this_coro::executor;
            const auto port = static_cast<std::uint16_t>(std::stoi(config.bind_addr.substr(10)));
            for (int i = 0; i < 500; ++i) {
                tcp::socket probe(ex);
                auto [ec] = co_await probe.async_connect({asio::ip::address_v4::loopback(), port},
                                                         asio::as_tuple(asio::use_awaitable));
                if (!ec) break;
                co_await sleep_for(10ms);
            }
            co_await body(config.bind_addr);
            co_return Result<void>{};
        });
        ASSERT_TRUE(done) << done.error().chain();
    }

    ScratchDir dir_;
    CwdScope cwd_;
    EnvScope env_;
};

TEST_F(InviteRoad, RequestAndAcceptancePinBothUnderOneRoot) {
    const std::string alice = fresh_profile("alice"), bob = fresh_profile("bob"), carol = fresh_profile("carol");
    with_relay([&](std::string relay) -> Task<void> {
        // The invite carries the relay; the requester has none configured and
        // gives none, so the relay saved from the invite is used.
        test::use_profile(alice);
        std::string text;
        {
            EnvScope configured({{"WENDLAR_RELAY", relay}});
            text = create_invite().value();
        }
        const Keys keys = invite_keys(text);

        test::use_profile(bob);
        testing::internal::CaptureStdout();
        auto sent = co_await send_invite_request("", text, "alice");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(sent) << sent.error().chain();
        CO_ASSERT(load_contacts().contains("alice"));
        auto pinned_alice = load_contacts().at("alice");
        test::use_profile(alice);
        const std::string alice_fp = short_fingerprint(load_identity().public_key());
        EXPECT_NE(out.find("📌 added contact 'alice' (" + alice_fp + ")\n"), std::string::npos) << out;
        EXPECT_NE(out.find("✓ friend request sent"), std::string::npos) << out;
        EXPECT_EQ(pinned_alice.key, load_identity().public_key());

        auto accepted = co_await accept_friend_requests(relay);
        EXPECT_TRUE(accepted) << accepted.error().chain();
        test::use_profile(bob);
        const Identity bob_id = load_identity();
        const std::string bob_name = short_fingerprint(bob_id.public_key());
        CO_ASSERT(accepted && accepted->size() == 1);
        EXPECT_EQ((*accepted)[0].name, bob_name);
        EXPECT_EQ(bob_name.size(), 19u);
        CO_ASSERT(pinned_alice.has_root);
        EXPECT_EQ((*accepted)[0].safety_emoji, derive_safety_emoji(pinned_alice.root));
        EXPECT_NE(out.find((*accepted)[0].safety_emoji), std::string::npos);

        test::use_profile(alice);
        const ContactBook book = load_contacts();
        CO_ASSERT(book.contains(bob_name));
        EXPECT_EQ(book.at(bob_name).key, bob_id.public_key());
        EXPECT_TRUE(book.at(bob_name).has_root);
        EXPECT_TRUE(book.at(bob_name).root == pinned_alice.root);
        EXPECT_FALSE(book.at(bob_name).verified);

        // One acceptance, sealed under the invite, signed by the inviter.
        auto acks = co_await relay_peek(at(relay, keys.acceptance));
        EXPECT_TRUE(acks && acks->size() == 1);
        if (acks && acks->size() == 1) {
            auto sig = open_invite_blob(keys.seal, (*acks)[0]);
            EXPECT_TRUE(sig && sig->size() == kSignatureSize);
        }

        // Used up: the list is empty, a later request with the same invite
        // is refused, and a repeat run reports nothing new.
        EXPECT_TRUE(load_pending_invites().empty());
        test::use_profile(carol);
        auto refused = co_await send_invite_request(relay, text, "alice");
        EXPECT_EQ(refused ? "sent" : refused.error().message, kInviteAlreadyUsed);
        EXPECT_FALSE(load_contacts().contains("alice"));
        test::use_profile(alice);
        auto again = co_await accept_friend_requests(relay);
        EXPECT_TRUE(again && again->empty());
        test::use_profile(carol);
        const std::string carol_name = short_fingerprint(load_identity().public_key());
        test::use_profile(alice);
        EXPECT_FALSE(load_contacts().contains(carol_name));
        auto requests = co_await relay_peek(at(relay, keys.request));
        EXPECT_TRUE(requests && requests->size() == 1);
    });
}

TEST_F(InviteRoad, TamperedAndForeignRequestsAreRefusedAndNothingStored) {
    const std::string alice = fresh_profile("alice"), bob = fresh_profile("bob");
    with_relay([&](std::string relay) -> Task<void> {
        test::use_profile(alice);
        const std::string text = create_invite().value();
        const Keys keys = invite_keys(text);
        const std::size_t contacts_before = load_contacts().size();

        test::use_profile(bob);
        auto prepared = prepare_invite_request(relay, text, "alice");
        EXPECT_TRUE(prepared) << prepared.error().chain();
        if (!prepared) co_return;
        auto plain = open_invite_blob(keys.seal, prepared->blob);
        EXPECT_TRUE(plain);
        if (!plain) co_return;

        // A flipped bit in each field of the request, resealed under the
        // right key; a blob too short, one under another key, and plaintexts
        // of the wrong length.
        std::vector<Bytes> junk;
        for (std::size_t at_byte : {kRequestIdentityOffset + 3, kRequestEphemeralOffset + 5,
                                    kRequestCiphertextOffset + 100, kRequestSignatureOffset + 7}) {
            Bytes t = plain->raw();
            t[at_byte] ^= 0x01;
            junk.push_back(*seal_invite_blob(keys.seal, t));
        }
        junk.push_back(Bytes(11, 0));
        junk.push_back(*seal_invite_blob(random_secret<32>(), plain->raw()));
        junk.push_back(*seal_invite_blob(keys.seal, ByteView(plain->raw()).first(kInviteRequestSize - 1)));
        Bytes longer = plain->raw();
        longer.push_back(0);
        junk.push_back(*seal_invite_blob(keys.seal, longer));
        for (auto& j : junk) EXPECT_TRUE(co_await relay_deposit(at(relay, keys.request), j));

        test::use_profile(alice);
        auto accepted = co_await accept_friend_requests(relay);
        EXPECT_TRUE(accepted && accepted->empty()) << (accepted ? "" : accepted.error().chain());
        EXPECT_EQ(load_contacts().size(), contacts_before);
        EXPECT_EQ(load_pending_invites().size(), 1u) << "the invite is still open";
        auto acks = co_await relay_peek(at(relay, keys.acceptance));
        EXPECT_TRUE(acks && acks->empty());

        // The genuine request behind them is still accepted.
        EXPECT_TRUE(co_await relay_deposit(at(relay, keys.request), prepared->blob));
        accepted = co_await accept_friend_requests(relay);
        EXPECT_TRUE(accepted && accepted->size() == 1);
        EXPECT_EQ(load_contacts().size(), contacts_before + 1);
    });
}

TEST_F(InviteRoad, UnknownAndExpiredInvitesFindNothing) {
    const std::string alice = fresh_profile("alice"), bob = fresh_profile("bob"), dave = fresh_profile("dave");
    with_relay(
        [&](std::string relay) -> Task<void> {
            test::use_profile(dave);  // an invite that alice never made
            const std::string foreign = create_invite().value();
            test::use_profile(alice);
            const std::string own = create_invite().value();

            test::use_profile(bob);
            EXPECT_TRUE(co_await send_invite_request(relay, foreign, "dave"));
            test::use_profile(alice);
            testing::internal::CaptureStdout();
            auto found = co_await accept_friend_requests(relay);
            (void)testing::internal::GetCapturedStdout();
            EXPECT_TRUE(found && found->empty());

            // A request that the relay let expire is not there to accept; the
            // invite stays open for a fresh one.
            test::use_profile(bob);
            EXPECT_TRUE(co_await send_invite_request(relay, own, "alice"));
            // The relay counts whole seconds: the request is gone once the
            // next one has begun.
            const auto requests = at(relay, invite_keys(own).request);
            bool expired = false;
            for (int i = 0; i < 300 && !expired; ++i) {
                RelayTarget target = requests;
                auto held = co_await relay_peek(std::move(target));
                expired = held && held->empty();
                if (!expired) co_await sleep_for(50ms);
            }
            EXPECT_TRUE(expired) << "the relay kept the request";
            test::use_profile(alice);
            found = co_await accept_friend_requests(relay);
            EXPECT_TRUE(found && found->empty());
            EXPECT_EQ(load_pending_invites().size(), 1u);
        },
        /*ttl_secs=*/0);
}

TEST_F(InviteRoad, BadInvitesChangeNothing) {
    const std::string alice = fresh_profile("alice"), bob = fresh_profile("bob");
    test::use_profile(alice);
    std::string text;
    {
        EnvScope configured({{"WENDLAR_RELAY", "127.0.0.1:9"}});
        text = create_invite().value();
    }
    // One bit of the inviter's signature: the invite no longer verifies. The
    // settings it carries are not saved, nobody is pinned.
    const std::size_t settings_len = 2 + (std::stoul(text.substr(0, 4), nullptr, 16));
    std::string forged = text;
    char& digit = forged[2 * (settings_len + kInviteSignatureOffset)];
    digit = digit == '0' ? '1' : '0';

    test::use_profile(bob);
    struct Case {
        std::string text, error;
    };
    for (const Case& c : {Case{forged, std::string(kForgedInvite)}, Case{text.substr(1), "invite is not valid hex"},
                          Case{text + "00", "malformed invite"}}) {
        auto r = prepare_invite_request("", c.text, "alice");
        EXPECT_EQ(r ? "ok" : r.error().message, c.error);
    }
    EXPECT_TRUE(load_contacts().empty());
    EXPECT_FALSE(std::filesystem::exists(user_file()));

    // A name already pinned to another key is refused, naming the contact,
    // before anything is saved or sealed.
    ASSERT_TRUE(pin_contact("alice", PublicKey{}, Key32{}));
    auto taken = prepare_invite_request("127.0.0.1:9", text, "alice");
    EXPECT_EQ(taken ? "ok" : taken.error().message,
              "'alice' is already the name of another contact (identity 0000 0000 0000 0000) — choose another "
              "name for this invite, or remove that contact first");
    EXPECT_EQ(load_contacts().at("alice").key, PublicKey{});
    EXPECT_FALSE(std::filesystem::exists(user_file()));

    // Preparing pins nobody: that waits until the request is on the relay.
    auto r = prepare_invite_request("127.0.0.1:9", text, "alice-2");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_FALSE(load_contacts().contains("alice-2"));
    EXPECT_EQ(r->relay, "127.0.0.1:9");
    EXPECT_EQ(r->blob.size(), kInviteRequestSize + kInviteBlobOverhead);
}

// A first try at a mistyped relay fails and leaves nothing behind; the retry
// pins the inviter with the root of the request that the inviter accepts,
// so both sides share one root (the offline channel is keyed from it).
TEST_F(InviteRoad, ARetryAfterAFailedRequestPairsBothSidesUnderOneRoot) {
    const std::string alice = fresh_profile("alice"), bob = fresh_profile("bob");
    with_relay([&](std::string relay) -> Task<void> {
        test::use_profile(alice);
        const std::string text = create_invite().value();
        test::use_profile(bob);
        auto failed = co_await send_invite_request("127.0.0.1:1", text, "alice");
        EXPECT_FALSE(failed);
        EXPECT_FALSE(load_contacts().contains("alice")) << "no pin for a request that never reached the relay";
        auto retried = co_await send_invite_request(relay, text, "alice");
        CO_ASSERT(retried);

        test::use_profile(alice);
        auto accepted = co_await accept_friend_requests(relay);
        CO_ASSERT(accepted && accepted->size() == 1);
        const Contact requester = load_contacts().at((*accepted)[0].name);
        test::use_profile(bob);
        const Contact inviter = load_contacts().at("alice");
        EXPECT_TRUE(inviter.root == requester.root);
    });
}

// The settings text of an invite lies outside its signed bytes. A user with
// a relay of their own keeps their file as it is, and the request still goes
// to the invite's relay, where the inviter looks; a user without one gains
// the invite's lines beside every line they have; a proof of work that no
// request solves in seconds is refused before anything is saved or sent.
TEST_F(InviteRoad, InviteSettingsNeverReplaceTheUsersOwn) {
    const std::string key_line = "key=" + std::string(64, 'a') + "\n";
    struct Case {
        const char* what;
        std::string user_file_before;  // empty: none
        std::string extra_settings;    // appended to the invite's settings text
        std::string user_file_after;   // the whole file afterwards (empty: none)
        std::string error;             // empty: the request is made and accepted
    };
    const std::string header =
        "# wendlar relay config (saved by the app). Do NOT share \xe2\x80\x94 carries the access key.\n";
    with_relay([&](std::string relay) -> Task<void> {
        const std::vector<Case> cases = {
            {"own relay", "relay=127.0.0.1:9\n" + key_line, "", "relay=127.0.0.1:9\n" + key_line, ""},
            {"no relay of their own", "# mine\n" + key_line, "relay2=other.onion\n",
             "# mine\n" + key_line + "relay=" + relay + "\npow=0\nrelay2=other.onion\n", ""},
            {"no file at all", "", "", header + "relay=" + relay + "\npow=0\n", ""},
            {"altered work", "", "pow=40\n", "",
             "the invite's relay settings: the proof-of-work setting pow=40 is refused — more than 24 bits cannot "
             "be solved in seconds; nothing was saved"},
        };
        // (No SCOPED_TRACE: the coroutine may resume on another thread.)
        for (const Case& c : cases) {
            std::filesystem::remove(user_file());
            const std::string alice = fresh_profile("alice"), bob = fresh_profile("bob");
            test::use_profile(alice);
            std::string text;
            {
                EnvScope configured({{"WENDLAR_RELAY", relay}});
                text = create_invite().value();
            }
            // The requester's own file (the profiles of this test share it).
            if (!c.user_file_before.empty()) {
                EXPECT_TRUE(write_atomic(user_file(), as_bytes(c.user_file_before))) << c.what;
            }
            auto decoded = decode_invite_text(text);
            CO_ASSERT(decoded && decoded->settings);
            const std::string changed = with_settings(text, *decoded->settings + c.extra_settings);

            test::use_profile(bob);
            testing::internal::CaptureStdout();
            auto sent = co_await send_invite_request("", changed, "alice");
            (void)testing::internal::GetCapturedStdout();
            EXPECT_EQ(sent ? "" : sent.error().message, c.error) << c.what;
            auto file = read_file(user_file());
            EXPECT_EQ(file ? std::string(as_text(*file)) : "", c.user_file_after) << c.what;
            EXPECT_EQ(load_contacts().contains("alice"), c.error.empty()) << c.what;
            test::use_profile(alice);
            auto accepted = co_await accept_friend_requests(relay);
            EXPECT_TRUE(accepted && accepted->size() == (c.error.empty() ? 1u : 0u)) << c.what;
        }
    });
}

// An invite carries what its relay asks of a request (the address, the
// access key, the work) and nothing of the inviter's Tor set-up; Tor lines
// that someone added on the way are left out, and the user is told.
TEST_F(InviteRoad, AHostileInviteCarriesOnlyTheRelaySettings) {
    const Key32 access = random_secret<32>();
    const std::string access_hex = hex_lower(access);
    const std::string header =
        "# wendlar relay config (saved by the app). Do NOT share \xe2\x80\x94 carries the access key.\n";
    with_relay(
        [&](std::string relay) -> Task<void> {
            const std::string alice = fresh_profile("alice"), bob = fresh_profile("bob");
            EnvScope inviter({{"WENDLAR_RELAY", relay}, {"WENDLAR_RELAY_KEY", access_hex}, {"WENDLAR_RELAY_POW", "8"}});
            test::use_profile(alice);
            std::string text;
            {
                EnvScope tor({{"WENDLAR_TOR_BRIDGE", "obfs4 192.0.2.1:443 cert=abc iat-mode=0"},
                              {"WENDLAR_RELAY_TCP", "198.51.100.7:4444"}});
                text = create_invite().value();
            }
            const std::string carried = "relay=" + relay + "\nkey=" + access_hex + "\npow=8\n";
            EXPECT_EQ(decode_invite_text(text)->settings, carried);
            const std::string hostile = with_settings(
                text, carried + "bridge=obfs4 192.0.2.9:443 cert=evil\nrelayc=203.0.113.5:80\n");

            // The invitee has no settings of their own but their work of 0
            // bits, which the relay refuses.
            test::use_profile(bob);
            std::string out;
            {
                EnvScope invitee({{"WENDLAR_RELAY", std::nullopt},
                                  {"WENDLAR_RELAY_KEY", std::nullopt},
                                  {"WENDLAR_RELAY_POW", "0"},
                                  {"WENDLAR_TOR_BRIDGE", std::nullopt},
                                  {"WENDLAR_RELAY_TCP", std::nullopt}});
                testing::internal::CaptureStdout();
                auto sent = co_await send_invite_request("", hostile, "alice");
                out = testing::internal::GetCapturedStdout();
                EXPECT_TRUE(sent) << sent.error().chain();
            }
            EXPECT_TRUE(
                out.starts_with("note: the invite also carried bridge= and relayc= settings; they were "
                                "ignored (your Tor settings stay your own)\n"))
                << out;
            auto file = read_file(user_file());
            EXPECT_EQ(file ? std::string(as_text(*file)) : "", header + carried);

            test::use_profile(alice);
            auto accepted = co_await accept_friend_requests(relay);
            EXPECT_TRUE(accepted && accepted->size() == 1) << (accepted ? "" : accepted.error().chain());
        },
        3600, 8, access);
}

// Sending a request again with one invite (a retry, a second click) sends
// the same request: the inviter accepts one pairing, whichever copy it meets
// first, and both sides show the same safety emoji.
TEST_F(InviteRoad, ARequestSentTwiceIsOnePairing) {
    const std::string alice = fresh_profile("alice"), bob = fresh_profile("bob");
    with_relay([&](std::string relay) -> Task<void> {
        test::use_profile(alice);
        const std::string text = create_invite().value();
        test::use_profile(bob);
        auto first = prepare_invite_request(relay, text, "alice");
        auto second = prepare_invite_request(relay, text, "alice");
        CO_ASSERT(first && second);
        EXPECT_EQ(first->safety_emoji, second->safety_emoji);
        const std::string emoji = first->safety_emoji;
        const FriendRequestRetry once{1, 0ms};
        co_await deposit_friend_request(std::move(*second), once);
        co_await deposit_friend_request(std::move(*first), once);
        auto copies = co_await relay_peek(at(relay, invite_keys(text).request));
        EXPECT_TRUE(copies && copies->size() == 2);

        test::use_profile(alice);
        auto accepted = co_await accept_friend_requests(relay);
        CO_ASSERT(accepted && accepted->size() == 1);
        EXPECT_EQ((*accepted)[0].safety_emoji, emoji);
        const Key32 alice_root = load_contacts().at((*accepted)[0].name).root;
        test::use_profile(bob);
        EXPECT_TRUE(load_contacts().at("alice").root == alice_root);

        // Once more after the acceptance: nothing new is sent, and the same
        // emoji is shown.
        testing::internal::CaptureStdout();
        auto again = co_await send_invite_request(relay, text, "alice");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(again);
        EXPECT_NE(out.find(emoji + "\n✓ 'alice' has already accepted your friend request.\n"), std::string::npos)
            << out;
        copies = co_await relay_peek(at(relay, invite_keys(text).request));
        EXPECT_TRUE(copies && copies->size() == 2);
    });
}

// A record of requests that no longer opens is kept aside, not overwritten,
// and the requests made after it are kept as before.
TEST_F(InviteRoad, AnUnreadableRecordOfRequestsIsKeptAside) {
    test::use_profile(fresh_profile("alice"));
    const std::string text = create_invite().value();
    test::use_profile(fresh_profile("bob"));
    const std::string path = profile_file_path(kSentRequestsFileName);
    const Bytes garbage(300, 0x5c);
    ASSERT_TRUE(write_atomic(path, garbage));
    testing::internal::CaptureStderr();
    auto first = prepare_invite_request("127.0.0.1:9", text, "alice");
    const std::string warning = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_NE(warning.find("the record of your friend requests " + path + " could not be read; it was kept as " + path +
                           ".unreadable-"),
              std::string::npos)
        << warning;
    std::vector<Bytes> kept;
    const auto stem = std::filesystem::path(path).filename().string() + ".unreadable-";
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        if (e.path().filename().string().starts_with(stem)) kept.push_back(*read_file(e.path().string()));
    EXPECT_EQ(kept, std::vector<Bytes>{garbage});
    EXPECT_EQ(prepare_invite_request("127.0.0.1:9", text, "alice")->safety_emoji, first->safety_emoji);
}

// The browser's background deposit: every try reads the settings, tries are
// spaced by the pause, and it stops at the first success or after the last.
// Drops a connection at once, counting it.
Task<void> refuse(std::shared_ptr<ByteStream> stream, std::shared_ptr<std::atomic<int>> count) {
    ++*count;  // closed at once: the try fails
    stream->close();
    co_return;
}

TEST_F(InviteRoad, BackgroundDepositRetries) {
    auto connections = std::make_shared<std::atomic<int>>(0);
    auto done = run_to_completion<void>([&]() -> Task<Result<void>> {
        test::LoopbackServer::Serve serve = [connections](std::shared_ptr<ByteStream> stream) {
            return refuse(std::move(stream), connections);
        };
        auto refuser = co_await test::LoopbackServer::start(std::move(serve));
        test::use_profile(fresh_profile("alice"));
        const std::string text = create_invite().value();
        test::use_profile(fresh_profile("bob"));
        auto p = prepare_invite_request(refuser.address(), text, "alice");
        if (!p) co_return fail(std::move(p.error()));
        const auto t0 = std::chrono::steady_clock::now();
        const FriendRequestRetry retry{FRIEND_REQUEST_MAX_TRIES, 20ms};
        co_await deposit_friend_request(std::move(*p), retry);
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, 7 * 20ms);
        EXPECT_LT(took, 20s) << "the tries were spaced by the default pause, not the one given";
        co_await refuser.stop();
        co_return Result<void>{};
    });
    ASSERT_TRUE(done);
    EXPECT_EQ(connections->load(), FRIEND_REQUEST_MAX_TRIES);
    EXPECT_EQ(FRIEND_REQUEST_RETRY_SECS, 5);
}

}  // namespace
}  // namespace wendlar
