// The client side of one relay request against a scripted relay on
// loopback: what goes on the wire, how each reply is read, and the bound on
// the wait for it.
#include "relay_client/relay_client.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "net/asio_stream.hpp"
#include "net/frame.hpp"
#include "net/relay_wire.hpp"
#include "relay_client/relay_connect.hpp"
#include "testsupport/free_port.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/relay_process.hpp"
#include "testsupport/relay_tor.hpp"
#include "testsupport/scopes.hpp"
#include "testsupport/stream_pair.hpp"

namespace wendlar {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// What the scripted relay does after reading one request frame.
struct Script {
    enum class Then { reply, close, stay_silent } then = Then::reply;
    // Kept as raw bytes, not as kind and payload, so that a script can also send a frame with
    // another version byte.
    Bytes reply;  // raw bytes, when replying
};

// Filled in by the relay's coroutine and read by the test once the run has returned. connected is
// set before the request is read, so false means that no connection reached the relay, and an
// empty request after a connection means that no frame could be read.
struct Seen {
    bool connected = false;
    std::optional<Frame> request;
};

Bytes frame_bytes(std::uint8_t kind, ByteView payload) { return *encode_frame(kind, payload); }

Task<void> scripted_relay(std::shared_ptr<ByteStream> stream, Script script, Seen* seen) {
    seen->connected = true;
    auto request = co_await read_frame(*stream);
    if (request) seen->request = std::move(*request);
    if (script.then == Script::Then::reply) (void)co_await stream->write_all(script.reply);
    if (script.then == Script::Then::stay_silent) {
        // With nothing to send, the one-byte read waits here and keeps the connection open, so the
        // client meets silence and not an end of file. Its outcome does not matter.
        ByteArray<1> b{};
        (void)co_await stream->read_some(b);  // until the client gives up
    }
    stream->close();
}

template <class T>
using Client = std::function<Task<Result<T>>(RelayTarget)>;

// Runs one client call against a relay of its own. The target's relay is overwritten with the
// address the server got, and the client's result, good or bad, is held as a value so that the
// server is stopped before it is returned.
template <class T>
Task<Result<T>> against_scripted_relay(Script script, Seen* seen, Client<T> client, RelayTarget target) {
    test::LoopbackServer::Serve serve = [script, seen](std::shared_ptr<ByteStream> stream) {
        return scripted_relay(std::move(stream), script, seen);
    };
    auto relay = co_await test::LoopbackServer::start(std::move(serve));
    target.relay = relay.address();
    auto result = co_await client(std::move(target));
    co_await relay.stop();
    co_return result;
}

// Leaves relay unset: against_scripted_relay fills it in, and tests that go another way set it
// themselves. The token is one byte repeated, so 0x5a gives 32 bytes of 0x5a.
RelayTarget target_for(std::uint8_t fill, std::uint8_t bits = 0, std::optional<Key32> key = std::nullopt) {
    RelayTarget t;
    t.token.fill(fill);
    t.pow_bits = bits;
    t.access_key = std::move(key);
    return t;
}

// Blocks until the request is over, which is why the lambda may capture the arguments by reference
// and seen may be a local of the test.
template <class T>
Result<T> run_against(Script script, Seen& seen, Client<T> client, RelayTarget target = target_for(1)) {
    return run_to_completion<T>([&]() { return against_scripted_relay<T>(script, &seen, client, target); });
}

Client<void> deposit_of(Bytes blob, RelayExchangeOptions o = {}) {
    return [blob, o](RelayTarget t) { return relay_deposit(std::move(t), blob, o); };
}
Client<std::vector<Bytes>> pull_with(RelayExchangeOptions o = {}) {
    return [o](RelayTarget t) { return relay_pull(std::move(t), o); };
}
Client<std::vector<Bytes>> peek_with(RelayExchangeOptions o = {}) {
    return [o](RelayTarget t) { return relay_peek(std::move(t), o); };
}

Script replying(std::uint8_t kind, ByteView payload) { return Script{Script::Then::reply, frame_bytes(kind, payload)}; }

TEST(RelayClient, RequestHeaderOnTheWire) {
    Key32 key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    const Bytes accepted = frame_bytes(kind_byte(RelayFrameKind::DepositAccepted), {});
    const std::uint64_t before = relay_unix_now();

    // Without a key: token, time, random, nonce 0 (no work asked), zeros.
    Seen seen;
    ASSERT_TRUE(run_against<void>({Script::Then::reply, accepted}, seen, deposit_of({}), target_for(0x5a)));
    ASSERT_TRUE(seen.request);
    EXPECT_EQ(seen.request->kind, 10);
    const Bytes& p = seen.request->payload;
    ASSERT_EQ(p.size(), RELAY_HEADER_LEN);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + kRelayTimeOffset), Bytes(32, 0x5a));
    const std::uint64_t time = load_u64_be(p.data() + kRelayTimeOffset);
    EXPECT_GE(time, before);
    EXPECT_LE(time, relay_unix_now());
    EXPECT_EQ(Bytes(p.begin() + kRelayNonceOffset, p.end()), Bytes(40, 0)) << "nonce 0 and no capability";

    // With a key and work: the capability covers the fields as sent.
    const Bytes blob = to_bytes("payload");
    // seen is used again: its request is replaced by this one, so p above now names the new
    // payload and must not be read as the first request any more.
    ASSERT_TRUE(run_against<void>({Script::Then::reply, accepted}, seen, deposit_of(blob), target_for(0x5a, 6, key)));
    const Bytes& q = seen.request->payload;
    ASSERT_EQ(q.size(), RELAY_HEADER_LEN + blob.size());
    const RelayToken token = target_for(0x5a).token;
    // The client picks time and random itself, so they are read back from the frame, and the proof
    // and the capability are checked against what was really sent.
    const std::uint64_t t = load_u64_be(q.data() + kRelayTimeOffset),
                        random = load_u64_be(q.data() + kRelayRandomOffset),
                        nonce = load_u64_be(q.data() + kRelayNonceOffset);
    EXPECT_TRUE(check_pow(pow_message(kRelayOpDeposit, token, t, random, hash_sha256(blob)), 6, nonce));
    // The nonce is one of the inputs, so the capability can only be computed once the proof of
    // work has been found.
    const auto cap = compute_relay_capability(key, kRelayOpDeposit, token, t, random, nonce, blob);
    EXPECT_EQ(Bytes(q.begin() + kRelayCapabilityOffset, q.begin() + RELAY_HEADER_LEN), Bytes(cap.begin(), cap.end()));
    EXPECT_EQ(Bytes(q.begin() + RELAY_HEADER_LEN, q.end()), blob);

    // The largest blob fills a frame; one byte more is refused before any
    // connection is made.
    ASSERT_TRUE(run_against<void>({Script::Then::reply, accepted}, seen, deposit_of(Bytes(kMaxDepositBlob, 7))));
    // Header and blob together make the payload, so kMaxDepositBlob has to be kMaxFramePayload
    // less RELAY_HEADER_LEN.
    EXPECT_EQ(seen.request->payload.size(), kMaxFramePayload);
    // A fresh record is needed, since connected in seen has been true from the first request on.
    Seen none;
    auto big = run_against<void>({Script::Then::reply, accepted}, none, deposit_of(Bytes(kMaxDepositBlob + 1, 7)));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "frame too large");
    EXPECT_FALSE(none.connected);

    // Only the first four bytes are printed, two hex digits each: 00 0a ff 10 keeps its leading
    // zeros, and the fifth byte, ee, is left out.
    RelayToken prefix{};
    prefix[0] = 0x00, prefix[1] = 0x0a, prefix[2] = 0xff, prefix[3] = 0x10, prefix[4] = 0xee;
    EXPECT_EQ(token_prefix(prefix), "000aff10");
}

// The report of a long proof of work runs on a timer beside the work; the
// request waits for the work alone. Each request here needs no work, so the
// quickest of ten ends far below one tick of any such timer.
TEST(RelayClient, ARequestWaitsForItsProofOfWorkAndNotForItsProgressReport) {
    const Bytes accepted = frame_bytes(kind_byte(RelayFrameKind::DepositAccepted), {});
    // Starts at the largest duration so that the first round replaces it. The minimum is kept
    // because a busy machine can slow single rounds, while a wait built into the request would
    // slow all ten.
    auto quickest = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 10; ++i) {
        Seen seen;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(run_against<void>({Script::Then::reply, accepted}, seen, deposit_of(to_bytes("x"))));
        quickest = std::min(quickest, std::chrono::steady_clock::now() - start);
    }
    EXPECT_LT(quickest, 50ms);
}

TEST(RelayClient, RepliesAreReadOutByKind) {
    // After the count of 3 come length 2 with "ok" and length 50 with only 5 bytes behind it. The
    // pull below is expected to return the one whole record and no error.
    ByteWriter damaged;  // three announced, the second runs past the end
    damaged.u32(3).u32(2).text("ok").u32(50).text("short");
    const Bytes records = encode_blob_list(std::vector<Bytes>{to_bytes("a"), to_bytes("bc")});
    const Script closed{Script::Then::close, {}};

    struct DepositCase {
        Script script;
        std::string error;  // empty: success
    };
    // Kind 14 accepts, 13 rejects with its payload as the reason, and 12 is a list, which a
    // deposit does not expect. The last row carries the accepting kind too, but its leading 2 is
    // refused as a version, so the kind does not help it.
    const std::vector<DepositCase> deposits = {
        {replying(14, {}), ""},
        {replying(13, as_bytes("TooLarge")), "relay rejected the deposit: TooLarge"},
        {replying(12, records), "unexpected relay reply"},
        {closed, "no relay reply: unexpected end of file"},
        {{Script::Then::reply, Bytes{2, 14, 0, 0, 0, 0}}, "no relay reply: unsupported wire version"},
    };
    for (const auto& c : deposits) {
        Seen seen;
        auto r = run_against<void>(c.script, seen, deposit_of(to_bytes("x")));
        if (c.error.empty())
            EXPECT_TRUE(r) << r.error().chain();
        else
            EXPECT_EQ(r ? "" : r.error().chain(), c.error);
    }

    struct ListCase {
        Script script;
        bool pull;  // else peek
        std::vector<std::string> blobs;
        std::string error;
    };
    // Lists are read more leniently than deposits: a pull answered by 14 and a peek answered by 10
    // both give an empty list and no error. In a reason that is not valid UTF-8 the bad byte ff
    // becomes U+FFFD, the bytes ef bf bd. These errors also lack the deposit's "no relay reply"
    // prefix.
    const std::vector<ListCase> lists = {
        {replying(12, records), true, {"a", "bc"}, ""},
        {replying(12, records), false, {"a", "bc"}, ""},
        {replying(12, damaged.view()), true, {"ok"}, ""},
        {replying(14, {}), true, {}, ""},
        {replying(10, records), false, {}, ""},
        {replying(13, as_bytes("\xff"
                               "Stale")),
         true,
         {},
         "relay rejected the request: \xef\xbf\xbdStale"},
        {closed, true, {}, "unexpected end of file"},
        {closed, false, {}, "unexpected end of file"},
    };
    for (std::size_t i = 0; i < lists.size(); ++i) {
        Seen seen;
        auto r = run_against<std::vector<Bytes>>(lists[i].script, seen, lists[i].pull ? pull_with() : peek_with());
        if (!lists[i].error.empty()) {
            EXPECT_EQ(r ? "" : r.error().chain(), lists[i].error) << i;
            continue;
        }
        ASSERT_TRUE(r) << i << ": " << r.error().chain();
        std::vector<std::string> got;
        for (const auto& b : *r) got.emplace_back(as_text(b));
        EXPECT_EQ(got, lists[i].blobs) << i;
        ASSERT_TRUE(seen.request);
        EXPECT_EQ(seen.request->kind, lists[i].pull ? 11 : 15) << i;
        EXPECT_EQ(seen.request->payload.size(), RELAY_HEADER_LEN) << i;
    }
}

// A relay that takes the request and never answers no longer holds the
// caller (and whatever lock it holds) for ever.
TEST(RelayClient, WaitForTheReplyIsBounded) {
    const RelayExchangeOptions quick{200ms};
    const Script silent{Script::Then::stay_silent, {}};
    const auto t0 = std::chrono::steady_clock::now();
    Seen seen;
    auto d = run_against<void>(silent, seen, deposit_of(to_bytes("x"), quick));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().chain(), "no relay reply: the relay did not answer within 200 ms");
    auto p = run_against<std::vector<Bytes>>(silent, seen, peek_with(quick));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().chain(), "the relay did not answer within 200 ms");
    // Two waits of 200 ms take at least 400 ms; 2 s leaves room for a slow machine and still lies
    // far below the 120 s default.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(RelayExchangeOptions{}.reply_timeout, 120s);
}

// A Tor network whose streams open after `delay` to a relay that never
// answers.
struct SlowTor final : RelayTorNetwork {
    struct Client final : RelayTorClient {
        explicit Client(SlowTor* t) : tor(t) {}
        // Borrowed: the network must outlive its clients and their pending open_stream calls,
        // which use m and silent after the delay.
        SlowTor* tor;
        // Host, port and isolation key are ignored, so whatever stream is asked for leads to the
        // same silent relay.
        Task<Result<ByteStreamPtr>> open_stream(std::string, std::uint16_t, std::optional<IsolationKey>) override {
            asio::steady_timer timer(co_await asio::this_coro::executor, tor->delay);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            auto pair = test::local_stream_pair();
            if (!pair) co_return fail(std::move(pair.error()));
            std::lock_guard g(tor->m);
            // Keeping the far end alive is what makes the relay silent; if it were dropped here,
            // the client would meet a closed stream instead of a missing answer.
            tor->silent.push_back(std::move(pair->second));
            co_return std::move(pair->first);
        }
    };
    explicit SlowTor(std::chrono::milliseconds d) : delay(d) {}
    Task<Result<std::shared_ptr<RelayTorClient>>> bootstrap() override {
        co_return std::shared_ptr<RelayTorClient>(std::make_shared<Client>(this));
    }
    std::chrono::milliseconds delay;
    std::mutex m;
    std::vector<ByteStreamPtr> silent;
};

// The bound is on the whole wait, from the first connection attempt: a slow
// connection leaves the reply less time, and one that takes longer than the
// bound is given up.
TEST(RelayClient, WholeWaitIsBounded) {
    // Not the configured relay: no other path and no fallback is tried.
    test::EnvScope env{{"WENDLAR_RELAY", "elsewhere.onion"}};
    const RelayExchangeOptions second{1000ms};
    struct Case {
        std::chrono::milliseconds connect;
        std::string error;
    };
    // Connected after 700 ms, the first request has 300 ms left for the reply and ends at about
    // 1000 ms; a bound started anew at the connection would end at 1700 ms and miss the 1500 ms
    // limit. The second is still connecting when its 1000 ms are over, hence the other message.
    for (const Case& c : {Case{700ms, "no relay reply: the relay did not answer within 1 s"},
                          Case{3000ms, "no connection to the relay within 1 s"}}) {
        auto tor = std::make_shared<SlowTor>(c.connect);
        test::RelayTorScope slow(tor);
        RelayTarget t = target_for(1);
        t.relay = "relayxyzabc.onion";
        const auto t0 = std::chrono::steady_clock::now();
        // The silent ends are dropped on the runtime that made them.
        auto d = run_to_completion<void>([&]() -> Task<Result<void>> {
            auto r = co_await relay_deposit(t, to_bytes("x"), second);
            std::lock_guard g(tor->m);
            tor->silent.clear();
            co_return r;
        });
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().chain(), c.error);
        EXPECT_GE(took, 950ms) << c.error;
        EXPECT_LT(took, 1500ms) << c.error;
    }
}

// A request still waiting for its connection when the command's runtime
// ends (a detached loop, say) is freed with the runtime, not kept alive by
// the race it waits in.
TEST(RelayClient, ARequestWaitingForItsConnectionEndsWithItsRuntime) {
    test::EnvScope env{{"WENDLAR_RELAY", "elsewhere.onion"}};
    // 60 s of connecting and a 30 s bound both lie far beyond the 200 ms pause that this runtime
    // lives for, so the request can neither connect nor time out first; only the destruction of
    // its coroutine can set the flag.
    test::RelayTorScope slow(std::make_shared<SlowTor>(60s));
    struct Freed {
        std::atomic<bool>* flag;
        ~Freed() { flag->store(true); }
    };
    // Declared outside the run because it is written as the runtime ends, and read after that.
    std::atomic<bool> freed{false};
    auto ran = run_to_completion<void>([&]() -> Task<Result<void>> {
        // The flag is passed as an argument and not captured: a parameter is copied into the
        // coroutine's frame, while the lambda is a temporary that is gone once the spawning
        // expression ends.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [](std::atomic<bool>* flag) -> Task<void> {
                Freed f{flag};
                RelayTarget t = target_for(1);
                t.relay = "relayxyzabc.onion";
                (void)co_await relay_deposit(t, to_bytes("x"), RelayExchangeOptions{30'000ms});
            }(&freed),
            asio::detached);
        // Gives the detached request time to reach its wait for the connection before the main
        // task returns.
        asio::steady_timer pause(co_await asio::this_coro::executor, 200ms);
        co_await pause.async_wait(asio::use_awaitable);
        co_return Result<void>{};
    });
    ASSERT_TRUE(ran);
    EXPECT_TRUE(freed.load());
}

using BatchResults = std::vector<Result<std::vector<Bytes>>>;

// The outer Result stands for the batch as a whole, the inner ones for its single requests, so a
// batch can succeed while its requests fail.
Result<BatchResults> run_batch(const RelayTarget& common, const std::vector<RelayBatchRequest>& requests,
                               std::function<void()> on_done = {}) {
    return run_to_completion<BatchResults>(
        [&]() -> Task<Result<BatchResults>> { co_return co_await relay_batch(common, requests, on_done); });
}

TEST(RelayClient, ABatchAnswersEachRequestInItsPlace) {
    // Declared before the relay so that it is destroyed after it, and the directory outlasts the
    // object that uses it.
    test::ScratchDir dir;
    test::RelayProcess relay({.dir = dir.path().string()});
    ASSERT_TRUE(relay.started()) << relay.err();
    RelayTarget common = target_for(0);
    common.relay = relay.address();
    constexpr std::uint8_t kTokens = 20;
    // The fills are 1 to 20, and 21 for the token nothing is stored under, so none equals the
    // all-zero token in common.
    auto token = [](std::uint8_t i) {
        RelayToken t;
        t.fill(i + 1);
        return t;
    };
    std::vector<RelayBatchRequest> deposits, pulls;
    for (std::uint8_t i = 0; i < kTokens; ++i) {
        // Each blob is its index three times over, so an answer put in another request's place
        // would show.
        deposits.push_back({kRelayOpDeposit, token(i), Bytes(3, i)});
        pulls.push_back({kRelayOpPull, token(i), {}});
    }
    pulls.push_back({kRelayOpPeek, token(kTokens), {}});
    std::atomic<int> done{0};
    auto stored = run_batch(common, deposits);
    ASSERT_TRUE(stored);
    for (const auto& r : *stored) EXPECT_TRUE(r && r->empty());
    auto got = run_batch(common, pulls, [&done] { ++done; });
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), kTokens + 1u);
    for (std::uint8_t i = 0; i < kTokens; ++i) {
        ASSERT_TRUE((*got)[i]) << (*got)[i].error().chain();
        EXPECT_EQ(*(*got)[i], std::vector<Bytes>{Bytes(3, i)}) << int(i);
    }
    EXPECT_TRUE((*got)[kTokens] && (*got)[kTokens]->empty());
    // 20 pulls and 1 peek: on_done has to run once for each of the 21 requests.
    EXPECT_EQ(done.load(), kTokens + 1);

    // Nothing listens: every request fails with the connection's error,
    // after one round of attempts rather than one per request.
    common.relay = "127.0.0.1:" + std::to_string(test::free_port());
    const auto t0 = std::chrono::steady_clock::now();
    auto dead = run_batch(common, pulls);
    ASSERT_TRUE(dead);
    for (const auto& r : *dead) {
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().chain().find("Connection refused"), std::string::npos) << r.error().chain();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace wendlar
