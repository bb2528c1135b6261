// Rotating an identity and carrying contacts over to it, between profiles of
// the test data directory and a relay served in-process on loopback over a
// real relay store (keyed, so every request carries a capability).
#include "rotate_client/rotation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "app/commands.hpp"
#include "base/files.hpp"
#include "net/frame.hpp"
#include "net/relay_wire.hpp"
#include "oskeystore/storage_key.hpp"
#include "store/contact_store.hpp"
#include "store/identity_store.hpp"
#include "testsupport/keys.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/profile_env.hpp"
#include "testsupport/relay_process.hpp"
#include "testsupport/scopes.hpp"

namespace wendlar {
namespace {

// These are 64 hex digits, the length relay_key_from_text asks for. The same text keys the
// in-process store and, through WENDLAR_RELAY_KEY, the client and the relay server of the last
// test, so the two sides agree on capabilities.
const std::string kAccessKeyHex = "8899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677";

// The result of from_hex is dereferenced unchecked, so kAccessKeyHex must stay valid hex that
// decodes to the 32 bytes of a Key32.
Key32 access_key() { return Key32::from_view(*from_hex(kAccessKeyHex)); }

// A relay on a loopback port for the length of one operation, over a store
// that lives as long as the object. It can be told to refuse deposits or
// peeks after a number of them have been served.
class LoopbackRelay {
public:
    LoopbackRelay() : store_(settings()) {}

    // Both limits are compared with the running totals below, which go on counting from one run to
    // the next. They are plain fields, so set them between runs, not while an operation is being
    // served.
    std::optional<int> refuse_deposits_after;
    std::optional<int> refuse_peeks_after;
    // The counters change under mutex_ in answer(), but tests read them without taking it, hence
    // the atomics.
    std::atomic<int> deposits{0};  // accepted
    std::atomic<int> peeks{0};     // answered

    template <class T>
    Result<T> run(std::function<Task<Result<T>>(std::string)> op) {
        // A server is started for this call alone, while the store, the counters and the limits
        // carry over. That is how one profile's deposits are found by another profile's later
        // check.
        return run_to_completion<T>([this, op]() { return serve_during<T>(this, op); });
    }

    // Blobs straight into the store, as another client would have left them.
    void put(const RelayToken& token, ByteView blob) {
        // Going straight to the store skips answer(): there is no header to build, the blob may be
        // malformed, and neither `deposits` nor refuse_deposits_after is involved.
        std::lock_guard held(mutex_);
        restore_blob(store_, token, relay_unix_now(), blob);
    }
    // The blobs are copied out while the lock is held, since the views handed to the callback
    // refer to the store's own bytes.
    std::vector<Bytes> blobs_under(const RelayToken& token) {
        std::lock_guard held(mutex_);
        std::vector<Bytes> out;
        store_.for_each_stored([&](std::uint64_t, const RelayToken& t, std::uint64_t, ByteView b) {
            if (t == token) out.emplace_back(b.begin(), b.end());
        });
        return out;
    }
    std::uint64_t total() {
        std::lock_guard held(mutex_);
        return store_.total_blobs();
    }

private:
    // Static, because the constructor needs it before store_ exists. The 0 bits match
    // WENDLAR_RELAY_POW in the fixture, and 100 blobs per token leave room for the 11 that the
    // refusal test piles up under one locator.
    static RelayStoreSettings settings() {
        RelayStoreSettings s;
        s.time_window_secs = 300;
        s.ttl_secs = 3600;
        s.max_blob_bytes = 65536;
        s.max_blobs_per_token = 100;
        s.max_blobs_total = 1000;
        s.pow_bits = 0;
        s.access_key = access_key();
        return s;
    }

    Frame answer(const Frame& request) {
        auto rejection = [](std::string_view text) {
            return Frame{kind_byte(RelayFrameKind::Rejection), Bytes(text.begin(), text.end())};
        };
        // The payload is a relay header followed by the body. The header has to parse before the
        // split, because cutting at RELAY_HEADER_LEN needs a payload at least that long.
        auto header = parse_relay_header(request.payload);
        if (!header) return rejection(kRelayMalformed);
        const ByteView body = ByteView(request.payload).subspan(RELAY_HEADER_LEN);
        // Held until the reply is built, so that comparing a counter with its limit, touching the
        // store and counting form one step even when several connections are served.
        std::lock_guard held(mutex_);
        const std::uint64_t now = relay_unix_now();
        if (request.kind == kind_byte(RelayFrameKind::Deposit)) {
            // With a limit of 2, the requests that find `deposits` at 0 and 1 go through and the
            // next one finds 2 and is refused. The refusal comes before the store is touched, so
            // nothing of that blob is kept.
            if (refuse_deposits_after && deposits >= *refuse_deposits_after) return rejection("RelayFull");
            if (auto r = deposit_blob(store_, *header, body, now); !r)
                return rejection(relay_rejection_name(r.error()));
            // Counted after the store has accepted the blob, so a refused deposit does not use up
            // the limit.
            ++deposits;
            return Frame{kind_byte(RelayFrameKind::DepositAccepted), {}};
        }
        if (request.kind == kind_byte(RelayFrameKind::Peek)) {
            // The rejection text reaches the client's error chain, which the tests compare word
            // for word.
            if (refuse_peeks_after && peeks >= *refuse_peeks_after) return rejection("Stale");
            auto r = peek_blobs(store_, *header, now);
            if (!r) return rejection(relay_rejection_name(r.error()));
            ++peeks;
            return Frame{kind_byte(RelayFrameKind::Records), encode_blob_list(*r)};
        }
        return rejection(kRelayUnknown);
    }

    // Every request of the connection, as the relay serves them: a client
    // may send its next request on the connection of the last.
    static Task<void> serve_connection(LoopbackRelay* relay, std::shared_ptr<ByteStream> stream) {
        // A rejection is an ordinary reply and keeps the connection open; the loop ends when a
        // frame cannot be read, as when the client has closed, or when the reply cannot be
        // written.
        for (;;) {
            auto request = co_await read_frame(*stream);
            if (!request) break;
            const Frame reply = relay->answer(*request);
            auto written = co_await write_frame(*stream, reply.kind, reply.payload);
            if (!written) break;
        }
        stream->close();
    }

    template <class T>
    static Task<Result<T>> serve_during(LoopbackRelay* relay, std::function<Task<Result<T>>(std::string)> op) {
        // This lambda is not a coroutine itself. It passes the pointer and the stream as
        // arguments, which serve_connection keeps in its own frame, so nothing depends on the
        // lambda's captures once it has returned.
        test::LoopbackServer::Serve serve = [relay](std::shared_ptr<ByteStream> stream) {
            return serve_connection(relay, std::move(stream));
        };
        auto server = co_await test::LoopbackServer::start(std::move(serve));
        auto result = co_await op(server.address());
        // A failed operation comes back as a value, so the server is stopped on that path too,
        // before the test goes on to look at the store or change the limits.
        co_await server.stop();
        co_return result;
    }

    // Guards store_, which is reached both by the connections being served and by the test's
    // direct calls.
    std::mutex mutex_;
    RelayStore store_;
};

// Wraps the operation in the type that run() takes. The address is moved into a by-value parameter
// of rotate_identity, so the returned task does not refer to the lambda's argument.
std::function<Task<Result<RotationOutcome>>(std::string)> rotating() {
    return [](std::string relay) { return rotate_identity(std::move(relay)); };
}
std::function<Task<Result<std::vector<AppliedRotation>>>(std::string)> checking() {
    return [](std::string relay) { return apply_rotations(std::move(relay)); };
}

using test::root_of;

// Works out the locator apart from the operations under test: the leading bytes of the derived
// key, as many as a RelayToken holds. Contacts pin the old key until they are moved, so `old_key`
// is the key the reader has pinned at that moment.
RelayToken locator_for(const Key32& root, const PublicKey& old_key) {
    const Key32 k = derive_migration_key(root, MigrationLabel::Locator, old_key);
    RelayToken t{};
    std::copy_n(k.data(), t.size(), t.begin());
    return t;
}

// Uses the same root and key as locator_for under a different label. `old_key` chooses the sealing
// key and need not be the old key named inside `statement`; the refusal cases rely on that
// freedom.
Bytes blob_for(const Key32& root, const PublicKey& old_key, ByteView statement) {
    const Key32 seal_key = derive_migration_key(root, MigrationLabel::SealKey, old_key);
    return seal_migration_blob(seal_key, random_array<kNonceSize>(), statement);
}

// AppliedRotation has no equality operator, so results are turned into pairs that gtest can
// compare and print.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<AppliedRotation>& applied) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& a : applied) out.emplace_back(a.name, a.new_fingerprint);
    return out;
}

// Each test works in profiles of its own, named by the test and the person.
class Rotation : public ::testing::Test {
protected:
    void SetUp() override {
        (void)storage_key();
        static std::atomic<int> n{0};
        // The counter is shared by the tests of the process: the first gets "rot0-", so its alice
        // is the profile "rot0-alice" and the next test's is "rot1-alice".
        tag_ = "rot" + std::to_string(n++) + "-";
    }
    // The helpers leave the profile they last chose selected, so the default is put back for
    // whatever runs next.
    void TearDown() override { test::use_default_profile(); }

    // Selects the profile that the stores and operations work on. The helpers taking a `who` call
    // this and do not switch back, so a test that calls an operation directly must select its
    // profile again first.
    void as(const std::string& who) { test::use_profile((tag_ + who)); }
    // No test creates an identity by hand: naming a person for the first time has to yield one,
    // and naming them again has to yield the same one until they rotate.
    Identity identity_of(const std::string& who) {
        as(who);
        return load_identity();
    }
    PublicKey key_of(const std::string& who) { return identity_of(who).public_key(); }
    ContactBook book_of(const std::string& who) {
        as(who);
        return load_contacts();
    }
    // Any read failure gives an absent value, so two absent results compare equal; a
    // before-and-after comparison means something when the file existed at the first reading.
    std::optional<Bytes> file_of(const std::string& who, std::string_view name) {
        as(who);
        auto r = read_file(profile_file_path(name));
        if (!r) return std::nullopt;
        return *r;
    }
    // An entry already under `name` is replaced. A failed ASSERT leaves this helper but does not
    // stop the test that called it.
    void add_contact(const std::string& who, const std::string& name, const Contact& contact) {
        as(who);
        ASSERT_TRUE(update_contacts([&](ContactBook& book) {
            book[name] = contact;
            return true;
        }));
    }
    // Both sides pin each other under one pairwise root.
    void befriend(const std::string& a, const std::string& b, std::uint8_t root, bool b_verified_a = false) {
        // Here key_of(b) selects b's profile while the arguments are built; add_contact then
        // selects a's before it writes. Selecting the profile outside add_contact would therefore
        // store the entry in the wrong book.
        add_contact(a, b, Contact{false, true, root_of(root), key_of(b)});
        add_contact(b, a, Contact{b_verified_a, true, root_of(root), key_of(a)});
    }

    template <class T>
    Result<T> as_run(const std::string& who, std::function<Task<Result<T>>(std::string)> op) {
        // Selected before the operation starts, and nothing switches profiles until run() returns.
        as(who);
        return relay_.run<T>(std::move(op));
    }

    LoopbackRelay relay_;
    // The key and proof-of-work settings look at the environment before the configuration files,
    // so these values win over a wendlar.conf on the machine. "0" is a valid number of bits and is
    // used as such, not replaced by the default.
    test::EnvScope env_{{"WENDLAR_RELAY_KEY", kAccessKeyHex}, {"WENDLAR_RELAY_POW", "0"}};
    std::string tag_;
};

TEST_F(Rotation, ContactsFollowTheNewKeyAndKeepTheirTrust) {
    befriend("alice", "bob", 0x11, /*b_verified_a=*/true);
    befriend("alice", "carol", 0x22);
    add_contact("alice", "dave", Contact{true, false, {}, key_of("dave")});  // no pairwise root
    add_contact("carol", "zed", Contact{false, false, {}, key_of("zed")});
    // Read before rotating: afterwards key_of gives the new key, while the deposited statements
    // lie under locators made from this one.
    const PublicKey old_key = key_of("alice");
    const auto alice_contacts = file_of("alice", "contacts");

    auto rotated = as_run<RotationOutcome>("alice", rotating());
    ASSERT_TRUE(rotated) << rotated.error().chain();
    const PublicKey new_key = key_of("alice");
    EXPECT_NE(new_key, old_key);
    EXPECT_EQ(rotated->new_fingerprint, short_fingerprint(new_key));
    EXPECT_EQ(rotated->notified, 2u);
    EXPECT_EQ(file_of("alice", "contacts"), alice_contacts) << "rotating leaves the own book alone";
    EXPECT_FALSE(file_of("alice", kPendingIdentityFile)) << "nothing is left pending after a rotation";
    EXPECT_EQ(relay_.deposits.load(), 2) << "dave has no pairwise root";
    for (std::uint8_t root : {0x11, 0x22}) {
        auto blobs = relay_.blobs_under(locator_for(root_of(root), old_key));
        ASSERT_EQ(blobs.size(), 1u);
        EXPECT_EQ(blobs[0].size(), kMigrationBlobSize);
    }
    // The address is merely text to the report; nothing connects to port 9.
    EXPECT_EQ(rotate_report(*rotated, "127.0.0.1:9"),
              "✓ identity rotated to " + rotated->new_fingerprint +
                  "; 2 contact(s) notified.\n"
                  "  next: run 'dir-publish 127.0.0.1:9 <onion> [ip]' so contacts resolve your new key.\n");

    const auto bob_applied = as_run<std::vector<AppliedRotation>>("bob", checking());
    ASSERT_TRUE(bob_applied) << bob_applied.error().chain();
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(pairs(*bob_applied), (Pairs{{"alice", rotated->new_fingerprint}}));
    // Copied out, because the book is a temporary that is gone at the end of this statement.
    const Contact alice_at_bob = book_of("bob").at("alice");
    EXPECT_EQ(alice_at_bob.key, new_key);
    EXPECT_TRUE(alice_at_bob.verified) << "the old key vouched for the new one";
    EXPECT_TRUE(alice_at_bob.has_root);
    EXPECT_EQ(alice_at_bob.root, root_of(0x11));
    EXPECT_EQ(rotate_check_report(*bob_applied),
              "🔄 'alice' rotated their identity → re-pinned to " + rotated->new_fingerprint +
                  "\n--- applied 1 identity rotation(s); re-verify out-of-band if unsure ---\n");

    // The applied statement is under the old key's locator, which bob no
    // longer computes; it stays on the relay.
    const auto again = as_run<std::vector<AppliedRotation>>("bob", checking());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(rotate_check_report(*again), "no contact identity rotations pending.\n");
    EXPECT_EQ(relay_.blobs_under(locator_for(root_of(0x11), old_key)).size(), 1u);

    const auto carol_applied = as_run<std::vector<AppliedRotation>>("carol", checking());
    ASSERT_TRUE(carol_applied);
    EXPECT_EQ(pairs(*carol_applied), (Pairs{{"alice", rotated->new_fingerprint}}));
    EXPECT_FALSE(book_of("carol").at("alice").verified);
    // Checks peek per contact with a root, not per waiting statement. Carol has already moved
    // alice to the new key, yet alice still costs one peek; zed would make it two.
    const int peeks_before = relay_.peeks;
    ASSERT_TRUE(as_run<std::vector<AppliedRotation>>("carol", checking()));
    EXPECT_EQ(relay_.peeks - peeks_before, 1) << "zed has no pairwise root";
}

TEST_F(Rotation, WithoutPairwiseRootsNoRelayIsAsked) {
    add_contact("alice", "dave", Contact{false, false, {}, key_of("dave")});
    const PublicKey old_key = key_of("alice");
    // Nothing listens there: any relay request would fail.
    const std::string nowhere = "127.0.0.1:1";
    // This test calls the operations without as_run, so it selects the profile itself.
    as("alice");
    auto rotated = run_to_completion<RotationOutcome>([&]() { return rotate_identity(nowhere); });
    ASSERT_TRUE(rotated) << rotated.error().chain();
    EXPECT_EQ(rotated->notified, 0u);
    EXPECT_NE(key_of("alice"), old_key);
    EXPECT_EQ(rotated->new_fingerprint, short_fingerprint(key_of("alice")));
    // Alice's profile is still selected by the key_of calls above, and dave, without a root, is
    // the one contact in her book.
    auto checked = run_to_completion<std::vector<AppliedRotation>>([&]() { return apply_rotations(nowhere); });
    ASSERT_TRUE(checked) << checked.error().chain();
    EXPECT_TRUE(checked->empty());
}

// Both signatures are genuine for whichever identities are given; the refusal cases start from
// such a statement and spoil one thing.
Bytes signed_statement(const Identity& old_id, const Identity& new_id) {
    return encode_migration(sign_migration(old_id, new_id));
}

TEST_F(Rotation, OnlyAStatementSignedByThePinnedKeyMovesAContact) {
    befriend("alice", "bob", 0x33, /*b_verified_a=*/true);
    const Identity alice = identity_of("alice");
    const Identity mallory = generate_identity();
    const Identity next = generate_identity();
    const Key32 root = root_of(0x33);
    // Bob pins alice's present key, so this is where his check looks, and each refused blob really
    // reaches him.
    const RelayToken locator = locator_for(root, alice.public_key());

    Bytes forged_old = signed_statement(alice, next);  // the old signature made by another key
    // The signed message is the label, the old key and the new key. Mallory signs exactly these
    // bytes, so the forged case fails because of who signed, not what was signed.
    const Bytes message = concat({as_bytes(kMigrationMessageLabel), alice.public_key(), next.public_key()});
    const Signature by_mallory = mallory.sign(message);
    std::copy(by_mallory.begin(), by_mallory.end(), forged_old.begin() + kMigrationOldSignatureOffset);
    Bytes unsigned_new = signed_statement(alice, next);
    // One flipped bit leaves the length and the old key's signature intact, so refusing it shows
    // that the new key must sign as well.
    unsigned_new[kMigrationNewSignatureOffset] ^= 0x01;
    Bytes short_one = signed_statement(alice, next);
    short_one.pop_back();
    Bytes long_one = signed_statement(alice, next);
    long_one.push_back(0);

    struct Case {
        const char* what;
        Bytes blob;
    };
    // The cases reach further and further into the check: 11 bytes cannot hold a nonce, 12 leave
    // nothing to open, a blob made with another root does not open, 191 and 193 bytes open but
    // have the wrong length, and the rest are well formed but fail on keys or signatures. In the
    // last, both signatures hold but the new key is the one already pinned.
    const Case refused[] = {
        {"shorter than a nonce", Bytes(kNonceSize - 1, 0)},
        {"a bare nonce", Bytes(kNonceSize, 0)},
        {"sealed for another contact", blob_for(root_of(0x34), alice.public_key(), signed_statement(alice, next))},
        {"191 bytes", blob_for(root, alice.public_key(), short_one)},
        {"193 bytes", blob_for(root, alice.public_key(), long_one)},
        {"another old key", blob_for(root, alice.public_key(), signed_statement(mallory, next))},
        {"old signature forged", blob_for(root, alice.public_key(), forged_old)},
        {"new key did not sign", blob_for(root, alice.public_key(), unsigned_new)},
        {"the pinned key again", blob_for(root, alice.public_key(), signed_statement(alice, alice))},
    };
    const auto book_before = file_of("bob", "contacts");
    // Peeking does not remove blobs, so they pile up: the first check meets one bad blob and the
    // ninth meets nine. Refused blobs must yield an empty result, not an error, and leave the
    // contacts file byte for byte the same.
    for (const Case& c : refused) {
        relay_.put(locator, c.blob);
        auto applied = as_run<std::vector<AppliedRotation>>("bob", checking());
        ASSERT_TRUE(applied) << c.what << ": " << applied.error().chain();
        EXPECT_TRUE(applied->empty()) << c.what;
        EXPECT_EQ(file_of("bob", "contacts"), book_before) << c.what;
    }

    // Behind all of those, two valid statements: the first one counts.
    const Identity other = generate_identity();
    relay_.put(locator, blob_for(root, alice.public_key(), signed_statement(alice, next)));
    relay_.put(locator, blob_for(root, alice.public_key(), signed_statement(alice, other)));
    auto applied = as_run<std::vector<AppliedRotation>>("bob", checking());
    ASSERT_TRUE(applied);
    // Two of the eleven blobs verify, yet the contact is moved and reported once.
    ASSERT_EQ(applied->size(), 1u);
    EXPECT_EQ(book_of("bob").at("alice").key, next.public_key());
    EXPECT_TRUE(book_of("bob").at("alice").verified);

    // The applied statement replayed where bob looks now: it speaks for the
    // old key, not the one pinned, and changes nothing.
    const auto after = file_of("bob", "contacts");
    // The locator and the sealing key come from the key bob now pins, so he does find and open
    // both blobs; what stops them is the old key named inside, which is alice's.
    relay_.put(locator_for(root, next.public_key()), blob_for(root, next.public_key(), signed_statement(alice, next)));
    relay_.put(locator_for(root, next.public_key()), blob_for(root, next.public_key(), signed_statement(alice, other)));
    auto replayed = as_run<std::vector<AppliedRotation>>("bob", checking());
    ASSERT_TRUE(replayed);
    EXPECT_TRUE(replayed->empty());
    EXPECT_EQ(file_of("bob", "contacts"), after);
}

TEST_F(Rotation, AFailurePartWayChangesNoFileAndTheRetryAnnouncesTheSameKey) {
    befriend("alice", "bob", 0x41);
    befriend("alice", "carol", 0x42);
    befriend("alice", "erin", 0x43);
    const PublicKey old_key = key_of("alice");
    const auto identity_before = file_of("alice", "identity");
    const auto contacts_before = file_of("alice", "contacts");

    // The relay refuses the third deposit (erin's, in name order).
    relay_.refuse_deposits_after = 2;
    auto failed = as_run<RotationOutcome>("alice", rotating());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), "relay rejected the deposit: RelayFull");
    EXPECT_EQ(file_of("alice", "identity"), identity_before);
    EXPECT_EQ(file_of("alice", "contacts"), contacts_before);
    EXPECT_EQ(key_of("alice"), old_key);
    // The two accepted statements stay on the relay after the failure, so bob and carol can
    // already act on them. That is why the announced key has to outlive the failed run.
    EXPECT_EQ(relay_.blobs_under(locator_for(root_of(0x41), old_key)).size(), 1u);
    EXPECT_EQ(relay_.blobs_under(locator_for(root_of(0x42), old_key)).size(), 1u);
    EXPECT_TRUE(relay_.blobs_under(locator_for(root_of(0x43), old_key)).empty());
    const auto pending = file_of("alice", kPendingIdentityFile);
    // An ASSERT, because the bytes are dereferenced further down to put the file back.
    ASSERT_TRUE(pending) << "the announced identity is kept for the retry";

    // Bob moves to the announced key before alice has adopted it.
    auto bob_applied = as_run<std::vector<AppliedRotation>>("bob", checking());
    ASSERT_TRUE(bob_applied);
    ASSERT_EQ(bob_applied->size(), 1u);
    // The pending file is sealed, so the announced key is learned from the contact that has
    // already moved to it.
    const PublicKey announced = book_of("bob").at("alice").key;
    EXPECT_NE(announced, old_key);

    // A check whose second peek fails applies nothing, not even the first.
    add_contact("carol", "zoe", Contact{false, true, root_of(0x44), key_of("zoe")});
    const auto carol_before = file_of("carol", "contacts");
    // The limit is set from the running total. Bob's check made one peek, so the limit is 2:
    // carol's first peek raises the total to 2 and her second is refused.
    relay_.refuse_peeks_after = relay_.peeks + 1;
    auto carol_failed = as_run<std::vector<AppliedRotation>>("carol", checking());
    ASSERT_FALSE(carol_failed);
    EXPECT_EQ(carol_failed.error().chain(), "relay rejected the request: Stale");
    EXPECT_EQ(file_of("carol", "contacts"), carol_before);
    // The total now equals the limit, so without this reset the later checks would be refused at
    // their first peek.
    relay_.refuse_peeks_after.reset();

    // The retry announces the same new key, so bob's pin is alice's key.
    relay_.refuse_deposits_after.reset();
    auto rotated = as_run<RotationOutcome>("alice", rotating());
    ASSERT_TRUE(rotated) << rotated.error().chain();
    // The retry starts over with the three contacts, including the two already served, so bob and
    // carol each have a second statement under the old locator.
    EXPECT_EQ(rotated->notified, 3u);
    EXPECT_EQ(key_of("alice"), announced);
    EXPECT_EQ(rotated->new_fingerprint, short_fingerprint(announced));
    EXPECT_FALSE(file_of("alice", kPendingIdentityFile));
    for (const char* who : {"carol", "erin"}) {
        auto applied = as_run<std::vector<AppliedRotation>>(who, checking());
        ASSERT_TRUE(applied) << who;
        // Carol finds two statements naming the same new key and still reports one change.
        ASSERT_EQ(applied->size(), 1u) << who;
        EXPECT_EQ(book_of(who).at("alice").key, announced) << who;
    }

    // A later rotation starts from the adopted key with a fresh one, even
    // when the finished rotation's file were still there.
    as("alice");
    // The restored file names the key alice had before the finished rotation as the one being
    // replaced. That is no longer her key, so its seed must not be used again.
    ASSERT_TRUE(write_atomic(profile_file_path(kPendingIdentityFile), *pending));
    auto later = as_run<RotationOutcome>("alice", rotating());
    ASSERT_TRUE(later);
    EXPECT_NE(key_of("alice"), announced);
    // Bob's pin equals the key alice has just rotated away from, so he finds this second move as
    // he found the first.
    auto bob_later = as_run<std::vector<AppliedRotation>>("bob", checking());
    ASSERT_TRUE(bob_later);
    ASSERT_EQ(bob_later->size(), 1u);
    EXPECT_EQ(book_of("bob").at("alice").key, key_of("alice"));
}

// The two commands against the relay server this program runs, with what
// they print; a relay that is gone is the check's error.
TEST_F(Rotation, CommandsAgainstTheRelayServer) {
    befriend("alice", "bob", 0x51);
    // Declared before the server, so the directory is removed after the process object that uses
    // it has been destroyed.
    test::ScratchDir dir;
    test::RelayProcess server({.dir = dir.path().string(), .env = {{"WENDLAR_RELAY_KEY", kAccessKeyHex}}});
    ASSERT_TRUE(server.started()) << server.err();
    const std::string relay = server.address();

    as("alice");
    ::testing::internal::CaptureStdout();
    auto rotated = cmd_rotate(relay);
    // The capture is ended before the result is asserted, so a failing command does not leave
    // standard output captured.
    const std::string rotate_out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(rotated) << rotated.error().chain();
    // Read after the rotation, so this is the new key's fingerprint, and bob's output below must
    // show the same one.
    const std::string fingerprint = short_fingerprint(key_of("alice"));
    EXPECT_EQ(rotate_out, "✓ identity rotated to " + fingerprint +
                              "; 1 contact(s) notified.\n"
                              "  next: run 'dir-publish " +
                              relay + " <onion> [ip]' so contacts resolve your new key.\n");

    as("bob");
    ::testing::internal::CaptureStdout();
    auto checked = cmd_rotate_check(relay);
    const std::string check_out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(checked) << checked.error().chain();
    EXPECT_EQ(check_out, "🔄 'alice' rotated their identity → re-pinned to " + fingerprint +
                             "\n--- applied 1 identity rotation(s); re-verify out-of-band if unsure ---\n");
    EXPECT_EQ(book_of("bob").at("alice").key, key_of("alice"));

    // With the process gone, the same address must give an error, not the empty result that means
    // no rotations are pending.
    server.kill9();
    as("bob");
    const auto book_before = file_of("bob", "contacts");
    auto gone = cmd_rotate_check(relay);
    EXPECT_FALSE(gone);
    EXPECT_EQ(file_of("bob", "contacts"), book_before);
}

}  // namespace
}  // namespace wendlar
