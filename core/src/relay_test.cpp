/*
 * Checks a relay's request rules, blob store, list encoding and key derivations with gtest. The
 * helpers at the top build settings, solve proofs of work and wrap a request with the store call
 * it belongs to, so a test states just the token, the payload and the time. Time is passed in as a
 * number in seconds, which lets a case step over a window or a lifetime by one second without
 * waiting. Expected values come from a second route: bytes put together by hand, fixed vectors, or
 * a plain map that mirrors the store. A store keeps its replay ids and blobs between calls, so the
 * order of steps within a test matters.
 */
#include "wendlar/core/relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <map>
#include <string>

namespace wendlar {
namespace {

// The base clock of the tests, in seconds. Offsets from it, such as kNow + 301, decide whether a
// request is stale or a blob has expired.
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::uint8_t kTestBits = 8;  // cheap to solve, still refuses a wrong nonce most of the time

RelayToken token_of(std::uint8_t fill) {
    RelayToken t;
    t.fill(fill);
    return t;
}

Key32 key_of(std::uint8_t fill) {
    Key32 k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = fill;
    return k;
}

// Limits wide enough that a test meets just the one it narrows: callers change a field of the
// returned copy before moving it into a store. The lifetime of 1,209,600 s is 14 days, far beyond
// the 300 s request window. No key means an open relay. The bits here must not exceed those given
// to request(), or the proof may be refused.
RelayStoreSettings settings(std::optional<Key32> key = std::nullopt, std::uint8_t bits = kTestBits) {
    RelayStoreSettings s;
    s.time_window_secs = 300;
    s.ttl_secs = 1'209'600;
    s.max_blob_bytes = 65'536;
    s.max_blobs_per_token = 1'000;
    s.max_blobs_total = 50'000;
    s.pow_bits = bits;
    s.access_key = std::move(key);
    return s;
}

// Solves a proof for exactly this operation, token, time and payload, so the store call must be
// given the same ones. A function that returns a value can't use ASSERT_TRUE, so a failed build is
// recorded by EXPECT_TRUE and an empty request goes back, which lets the test run on to its own
// checks.
RelayRequest request(std::uint8_t op, const RelayToken& token, std::uint64_t time, ByteView payload = {},
                     const std::optional<Key32>& key = std::nullopt, std::uint8_t bits = kTestBits) {
    auto r = build_relay_request(op, key, token, time, payload, bits);
    EXPECT_TRUE(r);
    return r.value_or(RelayRequest{});
}

// Copies the blobs into strings, in batch order, so that gtest can compare a whole queue at once
// and print both sides when they differ.
std::vector<std::string> texts(const BlobBatch& batch) {
    std::vector<std::string> out;
    for (ByteView b : batch) out.emplace_back(as_text(b));
    return out;
}

// Uses the same time for the request and the relay's clock, so the window can't refuse it. The
// request has no key and the default bits, which suits open stores made with the default settings.
// A failed ASSERT_TRUE here leaves the helper, not the calling test.
void deposit_ok(RelayStore& store, const RelayToken& token, std::string_view blob, std::uint64_t now = kNow) {
    auto r = deposit_blob(store, request(kRelayOpDeposit, token, now, as_bytes(blob)), as_bytes(blob), now);
    ASSERT_TRUE(r) << relay_rejection_name(r.error());
}

// Builds a new request on every call, so two peeks at the same second are not taken for a replay.
// A refusal also gives an empty list; the EXPECT_TRUE is what tells it from an empty queue.
std::vector<std::string> peek(RelayStore& store, const RelayToken& token, std::uint64_t now) {
    auto r = peek_blobs(store, request(kRelayOpPeek, token, now), now);
    EXPECT_TRUE(r);
    return r ? texts(*r) : std::vector<std::string>{};
}

// Counts zero bits from the top of the first byte, apart from the code under test. A digest that
// starts 00 1f gives 8 + 3 = 11. If every byte is zero the loop runs out and the full bit length
// is returned.
unsigned leading_zeros(const Digest& d) {
    unsigned n = 0;
    for (auto b : d) {
        if (b) return n + static_cast<unsigned>(std::countl_zero(b));
        n += 8;
    }
    return n;
}

// Pins both ends of the proof: the search starts at nonce 0 and stops at the first hit, and the
// check counts leading zero bits exactly.
TEST(ProofOfWork, SearchTakesTheFirstNonceThatMeetsTheBits) {
    const Bytes payload = to_bytes("blob");
    auto req = request(kRelayOpDeposit, token_of(7), kNow, payload, std::nullopt, kTestBits);
    const auto msg = pow_message(kRelayOpDeposit, req.token, req.time, req.random, hash_sha256(payload));
    // With 8 bits about one nonce in 256 passes, so this loop is short. A single smaller nonce
    // that passed would mean the search had skipped it.
    for (std::uint64_t n = 0; n < req.nonce; ++n) ASSERT_FALSE(check_pow(msg, kTestBits, n)) << n;

    // The digest of the hashed 103 bytes, counted here on its own.
    ByteWriter w;
    // The label has 14 bytes and the nonce 8, which leaves 81 for the message: operation 1, token
    // 32, time 8, random 8 and payload hash 32. The capability is not among them.
    w.text("wendlar/v1/pow").bytes(msg).u64(req.nonce);
    ASSERT_EQ(w.size(), 103u);
    const unsigned zeros = leading_zeros(hash_sha256(w.view()));
    EXPECT_GE(zeros, kTestBits);
    // The digest may have more zeros than were asked for. With 9 zeros, say, the same nonce must
    // pass at 9 bits and fail at 10, which catches a check that is off by one.
    EXPECT_TRUE(check_pow(msg, static_cast<std::uint8_t>(zeros), req.nonce));
    EXPECT_FALSE(check_pow(msg, static_cast<std::uint8_t>(zeros + 1), req.nonce));

    // Bits 0: nonce 0 is taken and any nonce passes.
    auto zero = request(kRelayOpPull, token_of(7), kNow, {}, std::nullopt, 0);
    EXPECT_EQ(zero.nonce, 0u);
    EXPECT_TRUE(check_pow(msg, 0, 12345));
}

// Nonces and request ids that clients and relays of every version agree on:
// the first nonce that meets the bits, and the id a relay keeps against
// replays, for fixed requests.
TEST(ProofOfWork, KnownVectors) {
    // One fixed request with its expected results. The random value is part of the row because
    // both the nonce and the id depend on it.
    struct Vector {
        std::uint8_t op;
        std::uint8_t token_fill;
        std::uint64_t time;
        std::uint64_t random;
        std::string_view payload;
        std::uint8_t bits;
        std::uint64_t nonce;
        std::string_view request_id;
    };
    // The first two rows differ in nothing but the bits and the nonce that follows from them, and
    // still have different ids. The others vary the operation, token, time, random value and
    // payload, among them an empty payload and a random value with every bit set.
    const Vector vectors[] = {
        {1, 7, 1'700'000'000, 0x0123456789abcdef, "blob", 0, 0,
         "a8b1edfc398772ae26eb01f8a30a6982dc55e3525804f0c3a83f16940591bcf0"},
        {1, 7, 1'700'000'000, 0x0123456789abcdef, "blob", 8, 222,
         "b6142dcdb88e2a742216e0e5fd1ec309cba107612cb3d0c8ca74aa214bac3285"},
        {2, 1, 1'700'000'000, 42, "", 16, 112130, "31e48b815eec10021311a99c7215cede9530e41ab22fa33b334072c5ca581495"},
        {3, 0xab, 1, 0xffffffffffffffff, "payload", 12, 4197,
         "db6dce6de5ef3a4c58155b92d6e7fb817d657427513163959cd1d12b4b18142d"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.nonce);
        const ByteView payload = as_bytes(v.payload);
        const RelayToken token = token_of(v.token_fill);
        const PowMessage message = pow_message(v.op, token, v.time, v.random, hash_sha256(payload));
        EXPECT_EQ(search_pow(message, v.bits), v.nonce);
        EXPECT_TRUE(check_pow(message, v.bits, v.nonce));

        // Filled in by hand because build_relay_request takes no random value to fix. The empty
        // braces are the capability, left at zero since the relay in this test has no key.
        const RelayRequest request{token, {}, v.time, v.random, v.nonce};
        // The row's own time is also given as the current time, so even the row with time 1 lies
        // inside the window. This call takes settings and no store, so replay memory plays no
        // part.
        auto verified = verify_relay_request(settings(std::nullopt, v.bits), v.op, request, payload, v.time);
        ASSERT_TRUE(verified) << relay_rejection_name(verified.error());
        EXPECT_EQ(to_hex(verified->id), v.request_id);
    }
}

// Twenty bits take about a million hashes on average (2^20 = 1,048,576), so this is one of the
// slower cases. It shows that client and relay agree at a cost well above the 8 bits used
// elsewhere.
TEST(ProofOfWork, TwentyBitsSolvedAndAccepted) {
    RelayStore store(settings(std::nullopt, 20));
    const auto req = request(kRelayOpPull, token_of(1), kNow, {}, std::nullopt, 20);
    const auto msg = pow_message(kRelayOpPull, req.token, req.time, req.random, hash_sha256({}));
    EXPECT_TRUE(check_pow(msg, 20, req.nonce));
    EXPECT_TRUE(check_relay_request(store, kRelayOpPull, req, {}, kNow));
}

// At 33 bits a search would need about 8.6 billion hashes on average. Finishing all three values
// within a second shows that the refusal comes before any search begins.
TEST(ProofOfWork, BitsBeyondWhatCanBeSolvedAreRefusedAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    for (int bits : {33, 64, 255})
        EXPECT_FALSE(
            build_relay_request(kRelayOpPull, std::nullopt, token_of(1), kNow, {}, static_cast<std::uint8_t>(bits)))
            << bits;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// Rebuilds the HMAC input by hand: label, operation, token, time, random, nonce, then the hash of
// the payload and not the payload itself. The numbers 10, 20 and 30 differ so that two fields
// written in the wrong order would change the result.
TEST(RelayCapability, CoversEveryFieldInItsOrder) {
    const Key32 key = key_of(0x42);
    const RelayToken token = token_of(9);
    const Bytes payload = to_bytes("payload");
    ByteWriter w;
    w.text("wendlar/v1/relay-capability").u8(1).bytes(token).u64(10).u64(20).u64(30).bytes(hash_sha256(payload));
    const auto cap = compute_relay_capability(key, 1, token, 10, 20, 30, payload);
    EXPECT_EQ(cap, hmac_sha256(key.view(), {w.view()}));

    const Bytes other_payload = to_bytes("payloae");
    // Each row changes a single input by a small step, so a field left out of the HMAC would show
    // up as a row equal to the first capability. The payload differs in its last letter alone.
    const ByteArray<32> changed[] = {
        compute_relay_capability(key_of(0x43), 1, token, 10, 20, 30, payload),
        compute_relay_capability(key, 2, token, 10, 20, 30, payload),
        compute_relay_capability(key, 1, token_of(8), 10, 20, 30, payload),
        compute_relay_capability(key, 1, token, 11, 20, 30, payload),
        compute_relay_capability(key, 1, token, 10, 21, 30, payload),
        compute_relay_capability(key, 1, token, 10, 20, 31, payload),
        compute_relay_capability(key, 1, token, 10, 20, 30, other_payload),
    };
    for (const auto& c : changed) EXPECT_NE(c, cap);

    // The client puts it in the request; without a key it is zero.
    auto keyed = request(kRelayOpDeposit, token, kNow, payload, key);
    // The random value and nonce are read back from the request, since the client chose them. As
    // the capability covers the nonce, the client has to finish the proof of work before it can
    // compute this field. The literal 1 also pins the value of kRelayOpDeposit.
    EXPECT_EQ(keyed.capability,
              compute_relay_capability(key, 1, token, keyed.time, keyed.random, keyed.nonce, payload));
    EXPECT_EQ(request(kRelayOpDeposit, token, kNow, payload).capability, ByteArray<32>{});
}

// Each row: a relay (keyed or not), a request built by a client (with or
// without the key, at some time offset, for some operation) and checked under
// some operation at kNow, and the outcome.
TEST(RelayRequestCheck, RejectionOrder) {
    // The request is built for built_op at kNow + offset and checked as checked_op at kNow. Where
    // the two operations are the same and the offset is 0, just the keys decide the outcome.
    struct Case {
        const char* name;
        bool relay_keyed;
        bool client_keyed;
        std::int64_t offset;
        std::uint8_t built_op;
        std::uint8_t checked_op;
        std::optional<RelayRejection> expected;  // absent: accepted
    };
    // A request that breaks two rules shows which check runs first. The pull re-sent as a peek has
    // both a wrong capability and a wrong proof: the keyed relay answers BadCapability, so that
    // check precedes the proof, and the open relay, which has no capability to check, answers
    // BadPow. The window includes both its ends, 300 s to either side.
    const Case cases[] = {
        {"300 s behind", false, false, -300, kRelayOpPull, kRelayOpPull, std::nullopt},
        {"300 s ahead", false, false, 300, kRelayOpPull, kRelayOpPull, std::nullopt},
        {"301 s behind", false, false, -301, kRelayOpPull, kRelayOpPull, RelayRejection::Stale},
        {"301 s ahead", false, false, 301, kRelayOpPull, kRelayOpPull, RelayRejection::Stale},
        {"stale before capability", true, false, 301, kRelayOpPull, kRelayOpPull, RelayRejection::Stale},
        {"keyed relay, no key", true, false, 0, kRelayOpPull, kRelayOpPull, RelayRejection::BadCapability},
        {"keyed relay, key", true, true, 0, kRelayOpPull, kRelayOpPull, std::nullopt},
        {"open relay ignores a capability", false, true, 0, kRelayOpPull, kRelayOpPull, std::nullopt},
        {"keyed: pull re-sent as peek", true, true, 0, kRelayOpPull, kRelayOpPeek, RelayRejection::BadCapability},
        {"open: pull re-sent as peek", false, false, 0, kRelayOpPull, kRelayOpPeek, RelayRejection::BadPow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 20 bits on the relay, so that a proof made for another operation
        // passes only one time in a million.
        RelayStore store(settings(c.relay_keyed ? std::optional(key_of(1)) : std::nullopt, 20));
        // On a keyed relay the client's key matches the relay's. On an open relay it is another
        // key, to show that the capability is ignored and not compared.
        const auto client_key = c.client_keyed ? std::optional(key_of(c.relay_keyed ? 1 : 2)) : std::nullopt;
        const auto req = request(c.built_op, token_of(3), kNow + c.offset, {}, client_key, 20);
        auto got = check_relay_request(store, c.checked_op, req, {}, kNow);
        if (c.expected) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *c.expected);
            // A refused request must leave no id behind. Otherwise requests that fail the checks
            // could fill the replay memory, and a copy would be answered as a replay instead of
            // with its real fault.
            EXPECT_EQ(store.replay_entries(), 0u);
        } else {
            EXPECT_TRUE(got);
            EXPECT_EQ(store.replay_entries(), 1u);
        }
    }
}

TEST(RelayRequestCheck, ReplayMemory) {
    RelayStore store(settings());
    const auto req = request(kRelayOpPull, token_of(4), kNow);
    ASSERT_TRUE(check_relay_request(store, kRelayOpPull, req, {}, kNow));
    // At 299 s the request is still inside the 300 s window, so the time check lets it through and
    // the remembered id is what refuses it.
    EXPECT_EQ(check_relay_request(store, kRelayOpPull, req, {}, kNow + 299).error(), RelayRejection::Replay);

    // The capability is not part of the id: on an open relay a copy with
    // another capability is the same request.
    auto other_cap = req;
    other_cap.capability.fill(0x77);
    EXPECT_EQ(check_relay_request(store, kRelayOpPull, other_cap, {}, kNow).error(), RelayRejection::Replay);
    // Past the window it is stale, never a replay.
    EXPECT_EQ(check_relay_request(store, kRelayOpPull, req, {}, kNow + 302).error(), RelayRejection::Stale);

    // A fresh store (a restarted relay) has forgotten it.
    RelayStore restarted(settings());
    EXPECT_TRUE(check_relay_request(restarted, kRelayOpPull, req, {}, kNow));
}

// An id has to outlive the window in which its request could be accepted again, or a replay would
// get through. The distance is measured from the time in the request, not from the moment it was
// checked, and in both directions.
TEST(RelayRequestCheck, SweepKeepsEntriesForTheWindowPlusOneSecond) {
    RelayStore store(settings());
    ASSERT_TRUE(check_relay_request(store, kRelayOpPull, request(kRelayOpPull, token_of(1), kNow), {}, kNow));
    // An entry from the future (relay clock behind the client's).
    ASSERT_TRUE(check_relay_request(store, kRelayOpPull, request(kRelayOpPull, token_of(2), kNow + 300), {}, kNow));
    // The second entry carries the time kNow + 300 though it was recorded at kNow; the last step
    // of this test depends on that.
    ASSERT_EQ(store.replay_entries(), 2u);

    // Refused requests sweep nothing, even long after.
    EXPECT_FALSE(check_relay_request(store, kRelayOpPull, request(kRelayOpPull, token_of(3), kNow), {}, kNow + 1000));
    EXPECT_EQ(store.replay_entries(), 2u);

    // 301 s from the first entry it is still kept; 302 s from it, it goes.
    ASSERT_TRUE(
        check_relay_request(store, kRelayOpPull, request(kRelayOpPull, token_of(4), kNow + 301), {}, kNow + 301));
    EXPECT_EQ(store.replay_entries(), 3u);
    // At kNow + 302 the entry from kNow is 302 s old and goes, while those at kNow + 300 and kNow
    // + 301 stay. With the new one the count is 3 again, so an unchanged number here does show a
    // sweep.
    ASSERT_TRUE(
        check_relay_request(store, kRelayOpPull, request(kRelayOpPull, token_of(5), kNow + 302), {}, kNow + 302));
    EXPECT_EQ(store.replay_entries(), 3u);  // first entry swept, one added

    // The future side: the entry at kNow + 300 goes when now is 302 s before it.
    purge_expired_blobs(store, kNow - 2);
    EXPECT_EQ(store.replay_entries(), 0u);  // every entry is now more than 301 s ahead
}

// Sets limits small enough to reach by hand, then meets them in turn: blob size, blobs per token,
// blobs in all.
TEST(RelayStore, DepositLimits) {
    auto s = settings();
    s.max_blob_bytes = 10;
    s.max_blobs_per_token = 2;
    s.max_blobs_total = 3;
    RelayStore store(std::move(s));

    // Exactly the maximum is taken; one byte more is too large before any
    // other check, so even a stale request gets "TooLarge" and leaves no id.
    deposit_ok(store, token_of(1), "0123456789");
    const Bytes big(11, 'x');
    EXPECT_EQ(deposit_blob(store, request(kRelayOpDeposit, token_of(1), kNow - 1000, big), big, kNow).error(),
              RelayRejection::TooLarge);
    // The one id is from the accepted deposit before it; the oversized one added none.
    EXPECT_EQ(store.replay_entries(), 1u);

    deposit_ok(store, token_of(1), "b");
    const auto third = request(kRelayOpDeposit, token_of(1), kNow, as_bytes("c"));
    // The request itself is valid, so its check has passed and its id is kept before the queue is
    // found full. A client that wants to try again therefore needs a new request.
    EXPECT_EQ(deposit_blob(store, third, as_bytes("c"), kNow).error(), RelayRejection::TokenFull);
    // The refused request was recorded: the same one again is a replay.
    EXPECT_EQ(deposit_blob(store, third, as_bytes("c"), kNow).error(), RelayRejection::Replay);

    deposit_ok(store, token_of(2), "d");  // other tokens still take deposits
    // Token 3 holds nothing, so the refusal can come just from the total: two blobs of token 1 and
    // one of token 2 make the 3 allowed.
    EXPECT_EQ(
        deposit_blob(store, request(kRelayOpDeposit, token_of(3), kNow, as_bytes("e")), as_bytes("e"), kNow).error(),
        RelayRejection::RelayFull);
    EXPECT_EQ(store.total_blobs(), 3u);
    EXPECT_EQ(store.occupied_tokens(), 2u);

    // A pull frees space.
    ASSERT_TRUE(pull_blobs(store, request(kRelayOpPull, token_of(2), kNow), kNow));
    deposit_ok(store, token_of(3), "e");

    auto none = settings();
    // A limit of 0 closes the relay to deposits instead of meaning "no limit". Even an empty blob
    // is refused, though the total limit still has room.
    none.max_blobs_per_token = 0;
    RelayStore closed(std::move(none));
    EXPECT_EQ(deposit_blob(closed, request(kRelayOpDeposit, token_of(1), kNow, {}), {}, kNow).error(),
              RelayRejection::TokenFull);
}

// A peek leaves the queue as it was, so a second one sees the same blobs in deposit order. A pull
// takes the queue away and leaves other tokens alone.
TEST(RelayStore, PullBurnsPeekDoesNot) {
    RelayStore store(settings());
    deposit_ok(store, token_of(1), "first");
    deposit_ok(store, token_of(1), "second");
    deposit_ok(store, token_of(2), "other");

    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(peek(store, token_of(1), kNow), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(store.total_blobs(), 3u);

    auto pulled = pull_blobs(store, request(kRelayOpPull, token_of(1), kNow), kNow);
    ASSERT_TRUE(pulled);
    EXPECT_EQ(texts(*pulled), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(store.total_blobs(), 1u);
    EXPECT_EQ(store.occupied_tokens(), 1u);
    // A pull on a token with no queue succeeds with an empty batch, so a client sees no error when
    // nothing is waiting. The peek at the unused token 9 below behaves the same.
    auto again = pull_blobs(store, request(kRelayOpPull, token_of(1), kNow), kNow);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
    EXPECT_TRUE(peek(store, token_of(9), kNow).empty());
}

// Follows blobs past their lifetime of 1000 s. Expiry hides a blob from readers at once, but its
// place is freed later, by a pull or a sweep.
TEST(RelayStore, TimeToLive) {
    auto s = settings();
    s.ttl_secs = 1000;
    s.max_blobs_total = 3;
    RelayStore store(std::move(s));
    const std::uint64_t t = kNow;
    deposit_ok(store, token_of(1), "old", t);
    deposit_ok(store, token_of(1), "new", t + 500);
    restore_blob(store, token_of(2), t + 10'000, as_bytes("future"));  // relay clock turned back

    // At an age of exactly 1000 s a blob is still live; at 1001 s it is not. The blob dated in the
    // future counts as fresh, so its age must not be computed by a plain unsigned subtraction,
    // which would wrap to a huge number.
    EXPECT_EQ(peek(store, token_of(1), t + 1000), (std::vector<std::string>{"old", "new"}));
    EXPECT_EQ(peek(store, token_of(1), t + 1001), (std::vector<std::string>{"new"}));
    EXPECT_EQ(peek(store, token_of(2), t + 1001), (std::vector<std::string>{"future"}));

    // Expired but unswept blobs still count towards the limits.
    EXPECT_EQ(deposit_blob(store, request(kRelayOpDeposit, token_of(3), t + 1001, {}), {}, t + 1001).error(),
              RelayRejection::RelayFull);

    // A pull burns the whole queue but hands out only the live blobs.
    auto pulled = pull_blobs(store, request(kRelayOpPull, token_of(1), t + 1001), t + 1001);
    ASSERT_TRUE(pulled);
    EXPECT_EQ(texts(*pulled), (std::vector<std::string>{"new"}));
    EXPECT_EQ(store.total_blobs(), 1u);

    // The sweep drops expired blobs and the queues it empties.
    deposit_ok(store, token_of(4), "a", t + 1001);
    // This blob is older than "a" but stands behind it in the queue, since a restore appends
    // whatever the time. A sweep that stopped at the first live blob would miss it.
    restore_blob(store, token_of(4), t, as_bytes("stale"));
    purge_expired_blobs(store, t + 1001);
    EXPECT_EQ(store.total_blobs(), 2u);
    EXPECT_EQ(store.occupied_tokens(), 2u);
    EXPECT_EQ(peek(store, token_of(4), t + 1001), (std::vector<std::string>{"a"}));
    // By now "a" is 18,999 s old and "future" 10,000 s, so both queues empty and their tokens must
    // go too.
    purge_expired_blobs(store, t + 20'000);
    EXPECT_EQ(store.total_blobs(), 0u);
    EXPECT_EQ(store.occupied_tokens(), 0u);
}

// Carries blobs from one store to another by way of a snapshot, as after a restart. The empty blob
// is there to show that it counts as a blob and is not lost.
TEST(RelayStore, SnapshotAndRestore) {
    auto s = settings();
    s.max_blobs_per_token = 2;
    RelayStore store(settings());
    deposit_ok(store, token_of(1), "a");
    deposit_ok(store, token_of(1), "b");
    deposit_ok(store, token_of(1), "c");
    deposit_ok(store, token_of(2), "");
    const auto snapshot = snapshot_blobs(store);
    ASSERT_EQ(snapshot.size(), 4u);

    // Restored into a store with a lower per-token limit: taken whole, in order.
    RelayStore restored(std::move(s));
    for (const auto& b : snapshot) {
        // The snapshot keeps the deposit time, and the restore passes it on, so a blob does not
        // gain a new lifetime by being reloaded.
        EXPECT_EQ(b.time, kNow);
        restore_blob(restored, b.token, b.time, b.blob);
    }
    EXPECT_EQ(restored.total_blobs(), 4u);
    EXPECT_EQ(restored.occupied_tokens(), 2u);
    EXPECT_EQ(peek(restored, token_of(1), kNow), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(peek(restored, token_of(2), kNow), (std::vector<std::string>{""}));
    // The queue holds 3 blobs against a limit of 2, so the limit check has to refuse at or above
    // the limit; a test for equality would let this deposit in.
    EXPECT_EQ(deposit_blob(restored, request(kRelayOpDeposit, token_of(1), kNow, {}), {}, kNow).error(),
              RelayRejection::TokenFull);
}

// Random deposits, pulls (whole, or within a reply budget, some of them
// undone later), peeks, restores, replayed pulls, withdrawn deposits and
// sweeps over a few hundred tokens, held against a plain map of (blob, time,
// id): the store's table grows, and its removals shift entries, many times
// over, and every blob keeps its id.
TEST(RelayStore, AgreesWithASimpleModel) {
    // With 0 bits the thousands of requests below need no search. The short lifetime lets blobs
    // expire often, as the clock moves by at most 3 s at a time.
    auto s = settings(std::nullopt, 0);
    s.ttl_secs = 50;
    RelayStore store(std::move(s));
    struct Entry {
        std::string blob;
        std::uint64_t time;
        std::uint64_t id;
        bool operator==(const Entry&) const = default;
    };
    using Queue = std::vector<Entry>;
    // Holds a token only while its queue has blobs, because its size is compared with
    // occupied_tokens() after every step. Code that uses model[token] may create an empty queue
    // and must remove it again before the step ends.
    std::map<RelayToken, Queue> model;
    std::vector<RelayToken> tokens(300);
    // The tokens differ from run to run while the steps, drawn from a fixed seed, do not. A
    // failure tied to where tokens land in the table may therefore not repeat.
    for (auto& t : tokens) t = random_array<32>();
    // Pulls not undone yet: what they took, as the store and as the model.
    struct Taken {
        RelayToken token;
        PulledBlobs pulled;
        Queue entries;
    };
    std::vector<Taken> undoable;

    std::uint64_t now = kNow;
    std::uint32_t seed = 12345;
    // A linear congruential generator on 32 bits; the unsigned product wraps by design. The low
    // bits of such a generator repeat after short cycles, so they are shifted out before callers
    // take small remainders.
    auto next = [&] { return seed = seed * 1'103'515'245u + 12'345u, seed >> 8; };
    // The 50 repeats ttl_secs above and must change with it. A time ahead of the clock counts as
    // age 0. The clock is captured by reference, so the answer follows each step.
    auto live = [&](std::uint64_t t) { return (now > t ? now - t : 0) <= 50; };
    // Takes up to count blobs from the front and returns them, so that a pull can be undone later.
    // A count beyond the queue takes what there is, and a queue left empty is removed from the
    // model.
    auto drop = [&](const RelayToken& token, std::size_t count) {
        Queue& q = model[token];
        Queue gone(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(std::min(count, q.size())));
        q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(gone.size()));
        if (q.empty()) model.erase(token);
        return gone;
    };
    // The model of a pull within `budget`: how many blobs leave the front,
    // and which of them are handed out.
    auto within = [&](const Queue& q, std::size_t budget, std::uint64_t max_live = kPullAllThatFits) {
        std::size_t used = 4, taken = 0;
        std::vector<std::string> out;
        for (; taken < q.size() && out.size() < max_live; ++taken) {
            const auto& [b, t, id] = q[taken];
            if (!live(t) || 8 + b.size() > budget) continue;
            if (used + 4 + b.size() > budget) break;
            used += 4 + b.size();
            out.push_back(b);
        }
        return std::pair{taken, out};
    };
    // Budgets that cut lists of these few-digit blobs at every point, and
    // some that no single blob fits.
    auto budget = [&] { return std::size_t{6} + next() % 40; };
    for (int step = 0; step < 30'000; ++step) {
        // A few busy tokens build queues long enough for budgets to cut;
        // the rest make the table grow and shrink.
        const RelayToken& token = tokens[next() % 4 != 0 ? next() % 16 : next() % tokens.size()];
        // The step number makes each blob unique, so a lost, doubled or misplaced one can't be
        // mistaken for another.
        const std::string blob = std::to_string(step);
        switch (next() % 14) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4: {
                // As the server deposits: the request checked apart, then
                // the blob prepared before it is taken.
                ASSERT_TRUE(check_relay_request(store, kRelayOpDeposit,
                                                request(kRelayOpDeposit, token, now, as_bytes(blob), std::nullopt, 0),
                                                as_bytes(blob), now));
                PreparedBlob prepared(as_bytes(blob), now);
                auto id = accept_deposit(store, token, prepared);
                ASSERT_TRUE(id);
                model[token].push_back({blob, now, *id});
                break;
            }
            case 5: {
                // The age is 0 to 99 s against a lifetime of 50 s, so about half of these blobs
                // are expired when they arrive. They join the end of the queue all the same, and
                // the model appends them without looking at the time.
                const std::uint64_t t = now - next() % 100;
                model[token].push_back({blob, t, restore_blob(store, token, t, as_bytes(blob))});
                break;
            }
            case 6: {
                auto r = pull_blobs(store, request(kRelayOpPull, token, now, {}, std::nullopt, 0), now);
                ASSERT_TRUE(r);
                std::vector<std::string> expected;
                for (const auto& e : model[token])
                    if (live(e.time)) expected.push_back(e.blob);
                // Expired blobs leave with the rest, though they were not handed out. This also
                // removes the empty queue that model[token] above may have made.
                model.erase(token);
                ASSERT_EQ(texts(*r), expected) << step;
                break;
            }
            case 7: {
                // Half of them ask for at most a few blobs.
                const std::size_t b = budget();
                // The largest number of blobs wanted is 0 to 3 in the other half. At 0 nothing
                // leaves the queue, not even an expired blob at its front.
                const std::uint64_t most = next() % 2 == 0 ? kPullAllThatFits : next() % 4;
                auto r = pull_blobs_within(store, request(kRelayOpPull, token, now, {}, std::nullopt, 0), now, b, most);
                ASSERT_TRUE(r);
                auto [taken, expected] = within(model[token], b, most);
                ASSERT_EQ(texts(r->blobs), expected) << step;
                ASSERT_EQ(r->removed, taken) << step;
                // Every blob that left the queue must be accounted for, either handed out or
                // listed as dropped.
                ASSERT_EQ(r->blobs.size() + r->dropped.size(), taken) << step;
                Queue gone = drop(token, taken);
                // Keeps about a third of the pulls for a later undo, up to 8 at once, so that
                // other steps come between a pull and its return.
                if (next() % 3 == 0 && undoable.size() < 8) undoable.push_back({token, std::move(*r), std::move(gone)});
                break;
            }
            case 8: {
                std::vector<std::string> expected;
                // Looks the token up with find, since model[token] would leave an empty queue
                // behind and upset the count of tokens; a peek has no later step to remove it.
                if (auto it = model.find(token); it != model.end())
                    for (const auto& e : it->second)
                        if (live(e.time)) expected.push_back(e.blob);
                auto r = peek_blobs(store, request(kRelayOpPeek, token, now, {}, std::nullopt, 0), now);
                ASSERT_TRUE(r);
                ASSERT_EQ(texts(*r), expected) << step;
                break;
            }
            case 9: {
                const std::size_t b = budget();
                auto r = peek_blobs_within(store, request(kRelayOpPeek, token, now, {}, std::nullopt, 0), now, b);
                ASSERT_TRUE(r);
                auto it = model.find(token);
                // Compares the blobs handed out and leaves aside the count of those passed over,
                // as a peek takes nothing from the queue.
                ASSERT_EQ(texts(*r), it == model.end() ? std::vector<std::string>{} : within(it->second, b).second)
                    << step;
                break;
            }
            case 10: {
                auto it = model.find(token);
                if (next() % 2 == 0) {  // a deposit taken back, or one a pull already took
                    const bool queued = it != model.end();
                    // Picks any place in the queue, not just the front, so removals from the
                    // middle are covered too. For a token without a queue the withdrawal has to
                    // report false.
                    const std::size_t at = queued ? next() % it->second.size() : 0;
                    const std::uint64_t id = queued ? it->second[at].id : 1'000'000'000;
                    ASSERT_EQ(withdraw_blob(store, token, id), queued) << step;
                    if (queued) {
                        it->second.erase(it->second.begin() + static_cast<std::ptrdiff_t>(at));
                        if (it->second.empty()) model.erase(it);
                    }
                    break;
                }
                const std::size_t count = next() % 4;
                // Replays a pull by its count alone: 0 to 3 blobs go from the front, live or
                // expired, and a count larger than the queue is allowed.
                restore_pull(store, token, count);
                drop(token, count);
                break;
            }
            case 11: {  // a pull undone: its blobs back among those queued since
                if (undoable.empty()) break;
                const auto at = undoable.begin() + static_cast<std::ptrdiff_t>(next() % undoable.size());
                // Moved out before the erase, which shifts the later elements of the vector and
                // would leave the iterator pointing at another one.
                Taken t = std::move(*at);
                undoable.erase(at);
                if (t.entries.empty()) break;
                return_blobs(store, t.token, std::move(t.pulled));
                Queue& q = model[t.token];
                q.insert(q.end(), t.entries.begin(), t.entries.end());
                // Ids follow the order of arrival, so sorting by id puts the returned blobs back
                // in their old places, ahead of those queued since. Blobs the pull had dropped
                // come back as well.
                std::sort(q.begin(), q.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
                break;
            }
            default: {
                now += next() % 4;
                if (next() % 8 == 0) {
                    std::vector<std::uint64_t> expected;
                    for (auto it = model.begin(); it != model.end();) {
                        // The ids are gathered before erase_if discards the entries. Map erase
                        // returns the following iterator, so the loop steps forward once whether
                        // or not the queue survives.
                        for (const Entry& e : it->second)
                            if (!live(e.time)) expected.push_back(e.id);
                        std::erase_if(it->second, [&](const Entry& e) { return !live(e.time); });
                        it = it->second.empty() ? model.erase(it) : std::next(it);
                    }
                    std::vector<std::uint64_t> swept = purge_expired_blobs(store, now);
                    // Both lists are sorted because the order in which the sweep reports ids is
                    // not part of what is tested.
                    std::sort(expected.begin(), expected.end());
                    std::sort(swept.begin(), swept.end());
                    ASSERT_EQ(swept, expected) << step;
                }
            }
        }
        // Checked after every step, so that a wrong counter is caught at the step that caused it
        // and not at the end.
        std::uint64_t total = 0;
        for (const auto& [t, q] : model) total += q.size();
        ASSERT_EQ(store.total_blobs(), total) << step;
        ASSERT_EQ(store.occupied_tokens(), model.size()) << step;
    }
    // Grouping by token makes the order of tokens in the snapshot irrelevant, while the order
    // within a queue still counts. The comparison covers blob, time and id.
    std::map<RelayToken, Queue> snapshot;
    for (const auto& b : snapshot_blobs(store))
        snapshot[b.token].push_back({std::string(as_text(b.blob)), b.time, b.id});
    EXPECT_EQ(snapshot, model);
}

// The encoding is a 4-byte big-endian count, then a 4-byte length and the bytes for each blob.
// Decoding reports no error: it keeps the entries that are whole and stops at the first that is
// not.
TEST(BlobList, EncodeAndLenientDecode) {
    const std::vector<Bytes> list = {to_bytes("one"), {}, to_bytes("three")};
    const Bytes encoded = encode_blob_list(list);
    EXPECT_EQ(to_hex(encoded),
              "00000003"
              "000000036f6e65"
              "00000000"
              "000000057468726565");
    EXPECT_EQ(decode_blob_list(encoded), list);
    // An empty list still has its count, so it is four zero bytes and not an empty string.
    EXPECT_EQ(to_hex(encode_blob_list(std::vector<Bytes>{})), "00000000");

    struct Case {
        const char* name;
        const char* hex;
        std::vector<std::string> expected;
    };
    // The count is an upper limit: fewer entries are accepted and bytes after the last are
    // ignored. In the last row the second entry starts at 9, and 9 + 4 + 0xfffffff7 is 2^32 + 4.
    // Cut to 32 bits that is 4, which would seem to fit, so the length has to be compared with the
    // bytes that remain.
    const Case cases[] = {
        {"three bytes", "000000", {}},
        {"count 0 with bytes after",
         "00000000"
         "00000001aa",
         {}},
        {"count 5, two entries",
         "00000005"
         "0000000161"
         "0000000162",
         {"a", "b"}},
        {"truncated third entry",
         "00000003"
         "0000000161"
         "0000000162"
         "0000000563",
         {"a", "b"}},
        {"truncated length field",
         "00000003"
         "0000000161"
         "000000",
         {"a"}},
        {"bytes after count entries",
         "00000001"
         "0000000161"
         "ffffffff",
         {"a"}},
        // position + 4 + L wraps to a small number in 32 bits.
        {"length near 2^32",
         "00000002"
         "fffffffc"
         "61626364",
         {}},
        {"second length near 2^32",
         "00000002"
         "0000000161"
         "fffffff7"
         "626364",
         {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        for (const auto& b : decode_blob_list(from_hex(c.hex).value())) got.emplace_back(as_text(b));
        EXPECT_EQ(got, c.expected);
    }

    // A pulled batch encodes like the list of its blobs.
    RelayStore store(settings());
    deposit_ok(store, token_of(1), "one");
    deposit_ok(store, token_of(1), "");
    auto pulled = pull_blobs(store, request(kRelayOpPull, token_of(1), kNow), kNow);
    ASSERT_TRUE(pulled);
    EXPECT_EQ(encode_blob_list(*pulled), encode_blob_list(std::vector<Bytes>{to_bytes("one"), {}}));
}

// Rebuilds each derived value from its label with a plain HMAC. A changed label or field order
// would leave clients unable to find or open the same mailbox.
TEST(MailboxAndCover, DerivationsAreTheLabelledHmacs) {
    const Key32 secret = derive_queue_secret(as_bytes("correct horse"));
    EXPECT_EQ(ByteView(secret).size(), 32u);
    // Here the label is the HMAC key and the phrase the message. The derivations below turn this
    // round, with the secret as key and the label in the message.
    EXPECT_TRUE(equal_ct(secret, hmac_sha256(as_bytes("wendlar/v1/queue-secret"), {as_bytes("correct horse")})));
    EXPECT_FALSE(equal_ct(secret, derive_queue_secret(as_bytes("correct horsf"))));
    EXPECT_TRUE(equal_ct(derive_queue_secret({}), hmac_sha256(as_bytes("wendlar/v1/queue-secret"), {})));

    ByteWriter loc;
    loc.text("wendlar/v1/loc").u64(472'222);
    EXPECT_EQ(derive_mailbox_locator(secret, 472'222), hmac_sha256(secret.view(), {loc.view()}));
    EXPECT_NE(derive_mailbox_locator(secret, 472'222), derive_mailbox_locator(secret, 472'221));
    EXPECT_TRUE(equal_ct(derive_box_key(secret), hmac_sha256(secret.view(), {as_bytes("wendlar/v1/boxkey")})));

    const Key32 key = key_of(0x5c);
    ByteWriter self;
    self.text("wendlar/v1/cover-self-token").u64(99);
    EXPECT_EQ(derive_cover_self_token(key, 99), hmac_sha256(key.view(), {self.view()}));

    // One 32-byte block of the cover bytes, numbered from 0. The derivation joins the blocks and
    // cuts the result to the wanted length.
    auto block = [&](std::uint32_t i) {
        ByteWriter w;
        w.text("wendlar/v1/cover-deposit").u32(i);
        const Digest d = hmac_sha256(key.view(), {w.view()});
        return Bytes(d.begin(), d.end());
    };
    EXPECT_TRUE(derive_cover_deposit(key, 0).empty());
    const Bytes b32 = derive_cover_deposit(key, 32);
    EXPECT_EQ(b32, block(0));
    const Bytes b33 = derive_cover_deposit(key, 33);
    EXPECT_EQ(b33.size(), 33u);
    // Byte 32 is the first of block 1, so the block number must go up once 32 bytes are used.
    EXPECT_EQ(b33.back(), block(1)[0]);
    const Bytes b280 = derive_cover_deposit(key, 280);
    ASSERT_EQ(b280.size(), 280u);
    const Bytes last = block(8);
    // 280 is 8 × 32 + 24: blocks 0 to 7 are used whole and block 8 gives its first 24 bytes.
    EXPECT_EQ(Bytes(b280.begin() + 256, b280.end()), Bytes(last.begin(), last.begin() + 24));
}

}  // namespace
}  // namespace wendlar
