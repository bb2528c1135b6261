// The relay as its own process, with this program's relay client and with
// raw frames: the exchange, every refusal and its line, broken frames, the
// connection limits, restarts after SIGKILL and the health endpoint.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "net/frame.hpp"
#include "net/relay_wire.hpp"
#include "relay_client/relay_client.hpp"
#include "testsupport/relay_process.hpp"
#include "testsupport/scopes.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {
namespace {

using test::RawConnection;
using test::RelayOptions;
using test::RelayProcess;
using test::ScratchDir;
using Bytes8 = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The same 64 digits go to the gated relay through WENDLAR_RELAY_KEY and, decoded by test_key(),
// to the frames a test signs, so both ends hold one key.
const std::string kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Dereferences from_hex's result unchecked, so kKeyHex has to stay valid hex of at least k.size()
// bytes.
Key32 test_key() {
    Key32 k;
    auto bytes = from_hex(kKeyHex);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = (*bytes)[i];
    return k;
}

// One byte repeated makes a token whose queue is its own and whose log prefix is easy to foresee:
// fill 0xab is logged as "abababab…", fill 1 as "01010101…".
RelayToken token_of(std::uint8_t fill) {
    RelayToken t;
    t.fill(fill);
    return t;
}

// The encoder's result is dereferenced unchecked, so the payload must be one that encode_frame
// accepts. Frames that break the format are written out by hand in the tests or cut from a good
// frame afterwards.
Bytes8 frame(std::uint8_t kind, ByteView payload) {
    auto b = encode_frame(kind, payload);
    return Bytes8(b->begin(), b->end());
}

// The payload of a request: its header, then the body (for a deposit).
Bytes payload(std::uint8_t op, const RelayToken& token, ByteView body, const std::optional<Key32>& key = std::nullopt,
              std::uint8_t bits = 0, std::optional<std::uint64_t> time = std::nullopt) {
    // The body goes in twice: here, so that the header is made for it, and below as the bytes that
    // follow the header. A test that passes no time gets the current one; a fixed time serves for
    // stale requests.
    auto request = build_relay_request(op, key, token, time.value_or(relay_unix_now()), body, bits);
    EXPECT_TRUE(request);
    ByteWriter w;
    write_relay_header(w, *request);
    w.bytes(body);
    return std::move(w).take();
}

// The defaults, no key and 0 bits, suit an open relay. Against the gated one a test must pass the
// key and the number of bits the relay asks for, or it is refused for that instead of for what it
// tests.
Bytes8 deposit_frame(const RelayToken& token, std::string_view blob, const std::optional<Key32>& key = std::nullopt,
                     std::uint8_t bits = 0, std::optional<std::uint64_t> time = std::nullopt) {
    return frame(kind_byte(RelayFrameKind::Deposit), payload(kRelayOpDeposit, token, as_bytes(blob), key, bits, time));
}

// Sends an empty body, which names no count, so the relay hands out as many blobs as fit one
// reply.
Bytes8 pull_frame(const RelayToken& token, const std::optional<Key32>& key = std::nullopt, std::uint8_t bits = 0,
                  std::optional<std::uint64_t> time = std::nullopt) {
    return frame(kind_byte(RelayFrameKind::Pull), payload(kRelayOpPull, token, {}, key, bits, time));
}

Bytes8 peek_frame(const RelayToken& token, const std::optional<Key32>& key = std::nullopt, std::uint8_t bits = 0,
                  std::optional<std::uint64_t> time = std::nullopt) {
    return frame(kind_byte(RelayFrameKind::Peek), payload(kRelayOpPeek, token, {}, key, bits, time));
}

std::vector<std::string> texts(const std::vector<Bytes>& blobs) {
    std::vector<std::string> out;
    for (const auto& b : blobs) out.emplace_back(as_text(b));
    return out;
}

// A wrong kind is recorded as a failure but doesn't stop the decoding, so a rejection shows up
// twice: here, and in the caller's comparison of the texts.
std::vector<std::string> texts_of(const RawConnection::Reply& r) {
    EXPECT_EQ(r.kind, kind_byte(RelayFrameKind::Records));
    return texts(decode_blob_list(r.payload));
}

// The "[relay] " lines of the output, in order.
std::vector<std::string> relay_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < out.size()) {
        auto end = out.find('\n', at);
        // A last line without its newline is still taken: end becomes the size, and at then steps
        // past it, which ends the loop. A line caught half-written would therefore be compared as
        // it is, so tests first wait for the end of the last line they expect.
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        if (line.starts_with("[relay] ")) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// Asks for no proof of work and sets no key, so the three client helpers below are meant for
// relays that run open. The gated relay is spoken to with raw frames.
RelayTarget target(const RelayProcess& relay, const RelayToken& token) {
    RelayTarget t;
    t.relay = relay.address();
    t.token = token;
    t.pow_bits = 0;
    return t;
}

Result<void> deposit(const RelayProcess& relay, const RelayToken& token, std::string blob) {
    // The lambda holds its own copies of the target and the blob, so the task can refer to them
    // while it runs, whatever becomes of the caller's arguments.
    return run_to_completion<void>([t = target(relay, token), b = to_bytes(blob)]() { return relay_deposit(t, b); });
}

Result<std::vector<Bytes>> pull(const RelayProcess& relay, const RelayToken& token) {
    return run_to_completion<std::vector<Bytes>>([t = target(relay, token)]() { return relay_pull(t); });
}

Result<std::vector<Bytes>> peek(const RelayProcess& relay, const RelayToken& token) {
    return run_to_completion<std::vector<Bytes>>([t = target(relay, token)]() { return relay_peek(t); });
}

// The body of the health endpoint's reply.
std::string health_body(std::uint16_t port) {
    RawConnection c(port);
    c.send(Bytes8{'G', 'E', 'T', ' ', '/', 'h', 'e', 'a', 'l', 't', 'h', '\r', '\n', '\r', '\n'});
    // Reads until the relay closes the connection, so the reply's length needn't be parsed.
    // Without a blank line the whole reply is returned, and a failing check then prints what
    // really came.
    const std::string reply = c.recv_all();
    const auto split = reply.find("\r\n\r\n");
    return split == std::string::npos ? reply : reply.substr(split + 4);
}

// Follows two blobs through the client's three calls on an open relay, then checks that the log
// tells the same story in the same order.
TEST(RelayServer, DepositPeekPullThroughTheClient) {
    ScratchDir dir;
    RelayProcess relay({.dir = dir.path()});
    ASSERT_TRUE(relay.started()) << relay.err();

    const RelayToken token = token_of(0xab);
    ASSERT_TRUE(deposit(relay, token, "first"));
    // An empty blob is a record like another: it must come back as "" in its place and not vanish
    // from the list.
    ASSERT_TRUE(deposit(relay, token, ""));
    // Peeking twice with the same result shows that a peek removes nothing. The pull after it must
    // then find both blobs, and the second pull none.
    for (int i = 0; i < 2; ++i) {
        auto peeked = peek(relay, token);
        ASSERT_TRUE(peeked) << peeked.error().chain();
        EXPECT_EQ(texts(*peeked), (std::vector<std::string>{"first", ""}));
    }
    auto pulled = pull(relay, token);
    ASSERT_TRUE(pulled) << pulled.error().chain();
    EXPECT_EQ(texts(*pulled), (std::vector<std::string>{"first", ""}));
    auto again = pull(relay, token);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());

    // The output comes from another process and may trail the replies. Once the line of the last
    // request is there, the lines before it are too, and the whole list can be compared.
    ASSERT_TRUE(relay.wait_for("→ 0 message(s), burned\n"));
    EXPECT_EQ(relay_lines(relay.out()), (std::vector<std::string>{
                                            "[relay] deposit under abababab… (5 opaque bytes)",
                                            "[relay] deposit under abababab… (0 opaque bytes)",
                                            "[relay] peek abababab… → 2 record(s)",
                                            "[relay] peek abababab… → 2 record(s)",
                                            "[relay] pull abababab… → 2 message(s), burned",
                                            "[relay] pull abababab… → 0 message(s), burned",
                                        }));
    EXPECT_NE(relay.err().find("[relay] NOTE: running OPEN (no WENDLAR_RELAY_KEY)."), std::string::npos);
}

// One connection of a keyed relay with small limits takes every kind of
// refusal and stays usable; the health report counts them.
TEST(RelayServer, EveryRefusalHasItsReplyAndLine) {
    ScratchDir dir;
    // The port is chosen before the start because the relay takes the health address from its
    // environment and the test must know where to ask.
    const std::uint16_t health_port = test::free_port();
    const std::string health = "127.0.0.1:" + std::to_string(health_port);
    RelayProcess relay({.dir = dir.path(),
                        .env = {{"WENDLAR_RELAY_KEY", kKeyHex},
                                {"WENDLAR_RELAY_POW", "8"},
                                {"WENDLAR_RELAY_MAX_BLOB", "100"},
                                {"WENDLAR_RELAY_MAX_PER_TOKEN", "2"},
                                {"WENDLAR_RELAY_MAX_TOTAL", "3"},
                                {"WENDLAR_RELAY_HEALTH", health}}});
    ASSERT_TRUE(relay.started()) << relay.err();
    // The start line names the access mode and the bits in force. The directory is new, so nothing
    // is restored.
    EXPECT_NE(relay.out().find("— GATED (shared key) access, PoW 8 bits, 0 msg(s) restored"), std::string::npos);
    ASSERT_TRUE(relay.wait_for("  health endpoint: http://" + health + "/health (loopback only)\n"));

    const auto key = std::optional<Key32>(test_key());
    const RelayToken a = token_of(1), b = token_of(2), c = token_of(3);
    // A nonce that misses the 8 bits the relay asks for.
    Bytes bad_pow = payload(kRelayOpDeposit, c, as_bytes(std::string_view("x")), key, 8);
    {
        // Starts from a request that is right in everything, and keeps its time and random value,
        // so that the nonce becomes the only fault.
        auto request = *parse_relay_header(bad_pow);
        const auto msg = pow_message(kRelayOpDeposit, c, request.time, request.random, hash_sha256(as_bytes("x")));
        // Walks on from the good nonce to the next one that fails the check. Most nonces fail, so
        // this takes a step or two.
        std::uint64_t n = request.nonce + 1;
        while (check_pow(msg, 8, n)) ++n;
        request.nonce = n;
        // The capability is computed over the nonce as well. With the old one left in place the
        // relay would answer BadCapability, and the proof of work would go untested.
        request.capability = compute_relay_capability(*key, kRelayOpDeposit, c, request.time, request.random, n,
                                                      as_bytes(std::string_view("x")));
        ByteWriter w;
        write_relay_header(w, request);
        w.text("x");
        bad_pow = std::move(w).take();
    }
    // Kept in a variable because the same bytes are sent again later: the second sending has the
    // same id and must be refused as a replay.
    const Bytes8 first = deposit_frame(a, "a1", key, 8);
    // A thousand seconds back, which is outside the time window this relay accepts.
    const std::uint64_t stale = relay_unix_now() - 1000;

    struct Case {
        Bytes8 frame;
        std::uint8_t kind;
        std::string text;
    };
    const std::uint8_t kRej = kind_byte(RelayFrameKind::Rejection), kOk = kind_byte(RelayFrameKind::DepositAccepted);
    // The order matters, as the cases build on one store. With 2 blobs per token and 3 in all, a1
    // and a2 fill token a, so a3 gets TokenFull; b1 is the third blob, so c1 gets RelayFull
    // although c's own queue is empty. From then on the relay is full, and the later deposits show
    // that size, time, capability, proof of work and replay are judged ahead of room: 101 bytes
    // against a limit of 100 gives TooLarge, not RelayFull.
    const std::vector<Case> cases = {
        {first, kOk, ""},
        {deposit_frame(a, "a2", key, 8), kOk, ""},
        {deposit_frame(a, "a3", key, 8), kRej, "TokenFull"},
        {deposit_frame(b, "b1", key, 8), kOk, ""},
        {deposit_frame(c, "c1", key, 8), kRej, "RelayFull"},
        {deposit_frame(c, std::string(101, 'x'), key, 8), kRej, "TooLarge"},
        {deposit_frame(c, "c1", key, 8, stale), kRej, "Stale"},
        {deposit_frame(c, "c1", std::nullopt, 8), kRej, "BadCapability"},
        {frame(kind_byte(RelayFrameKind::Deposit), bad_pow), kRej,
         "BadPow (this relay asks for 8 bits of proof of work)"},
        {first, kRej, "Replay"},
        {pull_frame(a, key, 8, stale), kRej, "Stale"},
        {peek_frame(a, key, 8, stale), kRej, "Stale"},
        {frame(kind_byte(RelayFrameKind::Deposit), Bytes(87)), kRej, "malformed"},
        {frame(4, Bytes{}), kRej, "unknown"},
    };
    // One connection carries the whole list, so a refusal that closed it would fail the next case.
    RawConnection conn(relay.port());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(conn.send(cases[i].frame));
        auto reply = conn.recv_frame();
        // Stops the test here, since without a reply the following ones would be matched to the
        // wrong cases.
        ASSERT_EQ(reply.status, RawConnection::Read::ok) << i;
        EXPECT_EQ(reply.kind, cases[i].kind) << i;
        EXPECT_EQ(reply.text(), cases[i].text) << i;
    }
    // Only a1 and a2 come back: neither the refused a3 nor the replayed a1 was stored.
    ASSERT_TRUE(conn.send(pull_frame(a, key, 8)));
    EXPECT_EQ(texts_of(conn.recv_frame()), (std::vector<std::string>{"a1", "a2"}));

    ASSERT_TRUE(relay.wait_for("→ 2 message(s), burned\n"));
    // Twelve lines for fifteen requests. The stale peek, the malformed deposit and the unknown
    // kind get a reply but no line of their own.
    EXPECT_EQ(relay_lines(relay.out()),
              (std::vector<std::string>{
                  "[relay] deposit under 01010101… (2 opaque bytes)",
                  "[relay] deposit under 01010101… (2 opaque bytes)",
                  "[relay] deposit rejected: TokenFull",
                  "[relay] deposit under 02020202… (2 opaque bytes)",
                  "[relay] deposit rejected: RelayFull",
                  "[relay] deposit rejected: TooLarge",
                  "[relay] deposit rejected: Stale",
                  "[relay] deposit rejected: BadCapability",
                  "[relay] deposit rejected: BadPow (this relay asks for 8 bits of proof of work)",
                  "[relay] deposit rejected: Replay",
                  "[relay] pull rejected: Stale",
                  "[relay] pull 01010101… → 2 message(s), burned",
              }));
    // The note about running open belongs to a relay without a key.
    EXPECT_EQ(relay.err().find("NOTE"), std::string::npos);

    const std::string body = health_body(health_port);
    EXPECT_TRUE(body.starts_with("{\"status\":\"ok\",\"uptime_secs\":")) << body;
    // The pull emptied token a, so b1 alone is left: 1 blob under 1 token, and 1 of 3 is 33.3
    // percent. The 11 rejects are the fourteen cases less the three accepted deposits, including
    // the refusals that print no line. The stale peek counts as a reject, so peeks stays 0.
    EXPECT_NE(body.find(",\"blobs\":1,\"occupied_tokens\":1,\"capacity_blobs\":3,\"capacity_used_pct\":33.3,"
                        "\"deposits\":3,\"pulls\":1,\"peeks\":0,\"rejects\":11}"),
              std::string::npos)
        << body;
}

// Frames that cannot be read end their own connection without a reply; a
// client in the middle of its exchange is not disturbed.
TEST(RelayServer, BrokenFramesDropOnlyTheirConnection) {
    ScratchDir dir;
    RelayProcess relay({.dir = dir.path()});
    ASSERT_TRUE(relay.started()) << relay.err();

    RawConnection steady(relay.port());
    ASSERT_TRUE(steady.send(deposit_frame(token_of(5), "kept")));
    ASSERT_EQ(steady.recv_frame().kind, kind_byte(RelayFrameKind::DepositAccepted));
    // The relay has to hold these 40 bytes while the connections below come and go. A begun
    // request has 5 s to become whole, so the loop must be done by then.
    const Bytes8 half = pull_frame(token_of(5));
    ASSERT_TRUE(steady.send(Bytes8(half.begin(), half.begin() + 40)));  // the rest comes later

    Bytes8 random(5000);
    random_bytes(random);
    // A random first byte would now and then be the valid version, and the relay would read on;
    // fixing it makes the outcome certain.
    random[0] = 0x7f;                                   // not version 1
    // After version and kind come four length bytes, highest first: 0x00010001 is 65,537. No
    // payload follows, so the relay must refuse on the announced length without waiting for the
    // bytes.
    Bytes8 oversize = {1, 10, 0x00, 0x01, 0x00, 0x01};  // 65,537 bytes announced
    Bytes8 truncated = deposit_frame(token_of(6), "never");
    // The header still announces the full length, three bytes more than will arrive.
    truncated.resize(truncated.size() - 3);
    const std::vector<std::pair<std::string, Bytes8>> broken = {
        {"bad version", {2, 10, 0, 0, 0, 0}},
        {"oversize length", oversize},
        {"random bytes", random},
        {"truncated", truncated},
    };
    for (const auto& [name, bytes] : broken) {
        RawConnection c(relay.port());
        ASSERT_TRUE(c.send(bytes)) << name;
        // Only this frame has a header the relay accepts, so it would go on waiting for the
        // missing bytes. Closing the sending side tells it that they won't come.
        if (name == "truncated") c.shutdown_write();
        Bytes8 got;
        // Asking for a single byte and finding the connection closed shows that not even the start
        // of a reply was sent.
        EXPECT_EQ(c.recv_exact(got, 1), RawConnection::Read::closed) << name;
    }

    // The two halves must join into one pull that finds "kept", as if nothing had happened in
    // between.
    ASSERT_TRUE(steady.send(Bytes8(half.begin() + 40, half.end())));
    EXPECT_EQ(texts_of(steady.recv_frame()), std::vector<std::string>{"kept"});
    auto fresh = peek(relay, token_of(6));
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->empty()) << "a cut-short deposit stores nothing";
}

// Three blobs that do not fit one reply together: the pull hands out the
// first two and leaves the third queued; a peek sees what a pull would get.
TEST(RelayServer, PullHandsOutWhatFitsOneReplyAndKeepsTheRest) {
    ScratchDir dir;
    RelayProcess relay({.dir = dir.path()});
    ASSERT_TRUE(relay.started()) << relay.err();
    const RelayToken token = token_of(9);
    // Two of these blobs make 60,000 bytes and three make 90,000; the limit of one reply lies
    // between. The letters tell the blobs apart and show their order.
    for (char c : std::string("abc")) ASSERT_TRUE(deposit(relay, token, std::string(30'000, c)));

    auto peeked = peek(relay, token);
    ASSERT_TRUE(peeked);
    EXPECT_EQ(texts(*peeked), (std::vector<std::string>{std::string(30'000, 'a'), std::string(30'000, 'b')}));
    // Must match the peek exactly: both choose from the front by the same measure of what fits.
    auto pulled = pull(relay, token);
    ASSERT_TRUE(pulled);
    EXPECT_EQ(texts(*pulled), (std::vector<std::string>{std::string(30'000, 'a'), std::string(30'000, 'b')}));
    // The blob left behind is neither lost nor handed out twice: this pull gets it, and the next
    // finds the queue empty.
    pulled = pull(relay, token);
    ASSERT_TRUE(pulled);
    EXPECT_EQ(texts(*pulled), (std::vector<std::string>{std::string(30'000, 'c')}));
    pulled = pull(relay, token);
    ASSERT_TRUE(pulled);
    EXPECT_TRUE(pulled->empty());
}

// A pull whose body names a count takes no more blobs than that from the
// front; an empty body takes all that fits, and a body of any other form is
// refused before anything is burned.
TEST(RelayServer, APullTakesNoMoreThanItsBodyAsksFor) {
    ScratchDir dir;
    RelayProcess relay({.dir = dir.path()});
    ASSERT_TRUE(relay.started()) << relay.err();
    const RelayToken token = token_of(7);
    for (const char* b : {"a", "b", "c", "d"}) ASSERT_TRUE(deposit(relay, token, b));
    // Builds a pull with an empty body and appends the wanted bytes afterwards, so the header is
    // made for the empty body. This relay runs without a key and takes the request. A new
    // connection per call keeps a refusal from touching the next pull.
    auto pull_with = [&](ByteView body) {
        Bytes request = payload(kRelayOpPull, token, {});
        request.insert(request.end(), body.begin(), body.end());
        RawConnection conn(relay.port());
        EXPECT_TRUE(conn.send(frame(kind_byte(RelayFrameKind::Pull), request)));
        return conn.recv_frame();
    };
    // Two bytes aren't the form of a count. That the next pull still starts with "a" shows the
    // refusal came before the queue was touched.
    const auto malformed = pull_with(as_bytes(std::string_view("ab")));
    EXPECT_EQ(malformed.kind, kind_byte(RelayFrameKind::Rejection));
    EXPECT_EQ(malformed.text(), "malformed");
    EXPECT_EQ(texts_of(pull_with(pull_count_body(1))), (std::vector<std::string>{"a"}));
    // A count of zero means no blobs; it isn't the same as leaving the count out, which the last
    // pull shows by taking what remains.
    EXPECT_TRUE(texts_of(pull_with(pull_count_body(0))).empty());
    EXPECT_EQ(texts_of(pull_with(pull_count_body(2))), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(texts_of(pull_with({})), (std::vector<std::string>{"d"}));
}

// Depositors and pullers at work when the relay is killed: every deposit it
// acknowledged is back after the restart, and no blob it handed out is.
// Deposits and pulls from several connections at once, the relay killed
// twice, then started again from its files in a directory under `base`.
void restart_keeps_acknowledged_deposits_and_no_pulled_ones(const std::filesystem::path& base) {
    SCOPED_TRACE("relay files under " + base.string());
    ScratchDir dir(base);
    // The same options serve all three starts, so each relay opens the data file that the killed
    // one left behind.
    RelayOptions options{.dir = dir.path(), .env = {{"WENDLAR_RELAY_DATA", dir / "state.tmp"}}};
    // Guards the three sets, which the workers write and this thread reads while they run. It is
    // never held across a send or a wait for a reply, so a slow reply doesn't hold up the other
    // workers.
    std::mutex m;
    std::set<std::string> acked, burned;
    // Workers whose pull was cut off by the kill: that pull may have burned
    // their blobs without handing them out.
    std::set<std::string> cut_off;  // "r{round}-w{worker}-"

    for (int round = 0; round < 2; ++round) {
        RelayProcess relay(options);
        ASSERT_TRUE(relay.started()) << relay.err();
        std::atomic<bool> stop{false};
        std::vector<std::thread> workers;
        for (int w = 0; w < 6; ++w) {
            workers.emplace_back([&, w] {
                try {
                    RawConnection c(relay.port(), 2000ms);
                    for (int i = 0; !stop; ++i) {
                        // Round 0 uses tokens 0 to 5 and round 1 tokens 8 to 13, so no queue is
                        // shared between workers or rounds, and the sixteen peeks at the end cover
                        // them all.
                        const RelayToken token = token_of(static_cast<std::uint8_t>(round * 8 + w));
                        const std::string blob = fmt::format("r{}-w{}-{}", round, w, i);
                        // Once the relay is killed, a failed send or read is expected and simply
                        // ends the worker. A deposit without a reply isn't noted: it may have been
                        // stored or not, and either is right.
                        if (!c.send(deposit_frame(token, blob))) return;
                        auto reply = c.recv_frame();
                        if (reply.status != RawConnection::Read::ok) return;
                        if (reply.kind == kind_byte(RelayFrameKind::DepositAccepted)) {
                            std::lock_guard g(m);
                            acked.insert(blob);
                        }
                        // Workers 1, 3 and 5 pull after their third deposit, their sixth and so
                        // on. The even ones never pull, so their blobs must all still be there at
                        // the end.
                        if (w % 2 == 1 && i % 3 == 2) {  // odd workers burn their queue now and then
                            {
                                std::lock_guard g(m);
                                // Noted before the pull is sent, because the kill can come at any
                                // moment after that. The mark goes away only when the reply is in
                                // hand.
                                cut_off.insert(fmt::format("r{}-w{}-", round, w));
                            }
                            if (!c.send(pull_frame(token))) return;
                            auto got = c.recv_frame();
                            if (got.status != RawConnection::Read::ok) return;
                            // Lifting the mark and recording the blobs happen under one lock, so
                            // the sets never show the pull as answered without its blobs.
                            std::lock_guard g(m);
                            cut_off.erase(fmt::format("r{}-w{}-", round, w));
                            for (const auto& b : texts(decode_blob_list(got.payload))) burned.insert(b);
                        }
                    }
                } catch (const std::exception& e) {
                    // An exception that left the thread's function would end the whole test
                    // process; this way it is an ordinary failure.
                    ADD_FAILURE() << e.what();
                }
            });
        }
        // Killed in the middle of the work, once some of it is done.
        const auto [acked_before, burned_before] = [&] {
            std::lock_guard g(m);
            return std::pair(acked.size(), burned.size());
        }();
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        for (bool enough = false; !enough && std::chrono::steady_clock::now() < give_up;) {
            std::this_thread::sleep_for(10ms);
            std::lock_guard g(m);
            // Twenty more acknowledged deposits and at least one more burned blob. If a slow
            // machine doesn't get there in 30 s, the kill comes anyway.
            enough = acked.size() >= acked_before + 20 && burned.size() > burned_before;
        }
        // The kill goes before the stop flag on purpose: with the order turned round, the workers
        // could finish their exchanges, and nothing would be cut off.
        relay.kill9();
        stop = true;
        for (auto& t : workers) t.join();
    }

    RelayProcess relay(options);
    ASSERT_TRUE(relay.started()) << relay.err();
    std::set<std::string> held;
    for (int t = 0; t < 16; ++t) {
        // A peek shows no more than fits one reply, so this counts on short blob names and on
        // rounds that end soon after their goal is met.
        auto got = peek(relay, token_of(static_cast<std::uint8_t>(t)));
        ASSERT_TRUE(got) << got.error().chain();
        for (const auto& b : texts(*got)) held.insert(b);
    }
    // Without these two checks, a run in which nothing was deposited or pulled would pass the
    // loops below.
    ASSERT_GT(acked.size(), 20u);
    ASSERT_FALSE(burned.empty());
    for (const auto& b : acked) {
        // Cuts the name after its last dash: "r0-w1-17" becomes "r0-w1-", the form of the marks in
        // cut_off. A worker with such a mark had a pull under way at the kill, so its blobs may be
        // gone without having been seen.
        const bool maybe_burned = cut_off.contains(b.substr(0, b.rfind('-') + 1));
        if (!burned.contains(b) && !maybe_burned) {
            EXPECT_TRUE(held.contains(b)) << "acknowledged and lost: " << b;
        }
    }
    // There is no exception in this direction: a blob that reached a client must not return,
    // whatever the kill cut off.
    for (const auto& b : burned) EXPECT_FALSE(held.contains(b)) << "pulled and back: " << b;
    EXPECT_TRUE(std::filesystem::exists(dir / "state.tmp"));
}

TEST(RelayServer, RestartAfterSigkillKeepsAcknowledgedDepositsAndNoPulledOnes) {
    restart_keeps_acknowledged_deposits_and_no_pulled_ones(std::filesystem::temp_directory_path());
    // On Linux this directory is kept in memory, where writing to a file costs far less than on a
    // disk, so the kill meets the relay in a different rhythm.
    if (std::filesystem::is_directory("/dev/shm")) restart_keeps_acknowledged_deposits_and_no_pulled_ones("/dev/shm");
}

// Many connections depositing and pulling at once: every request gets its
// answer, every deposit is accepted and every blob comes back once.
void every_request_is_answered(const std::filesystem::path& base) {
    SCOPED_TRACE("relay files under " + base.string());
    ScratchDir dir(base);
    RelayProcess relay({.dir = dir.path(), .env = {{"WENDLAR_RELAY_DATA", dir / "state.bin"}}});
    ASSERT_TRUE(relay.started()) << relay.err();
    // 32 connections with 150 deposits and pulls apiece make 4,800 pairs.
    constexpr int kClients = 32, kPairs = 150;
    std::atomic<int> unanswered{0}, refused{0}, lost{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            RawConnection conn(relay.port(), 10s);
            // A token per client means that its queue holds just the blob it has deposited, so
            // each pull has exactly one right answer.
            const RelayToken token = token_of(static_cast<std::uint8_t>(c));
            for (int i = 0; i < kPairs; ++i) {
                const std::string blob = fmt::format("c{}-{}", c, i);
                auto stored = conn.send(deposit_frame(token, blob)) ? conn.recv_frame() : RawConnection::Reply{};
                // The connection is no good after this, so the client gives up and counts once,
                // not once for each request it had left.
                if (stored.status != RawConnection::Read::ok) return void(++unanswered);
                if (stored.kind != kind_byte(RelayFrameKind::DepositAccepted)) ++refused;
                auto pulled = conn.send(pull_frame(token)) ? conn.recv_frame() : RawConnection::Reply{};
                if (pulled.status != RawConnection::Read::ok) return void(++unanswered);
                // Compares the whole list, so a blob that comes back twice, or one left from an
                // earlier pair, counts as well as a missing one.
                if (texts(decode_blob_list(pulled.payload)) != std::vector<std::string>{blob}) ++lost;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(unanswered.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(lost.load(), 0);
}

TEST(RelayServer, EveryRequestOfManyConnectionsAtOnceIsAnswered) {
    every_request_is_answered(std::filesystem::temp_directory_path());
    if (std::filesystem::is_directory("/dev/shm")) every_request_is_answered("/dev/shm");
}

// A client that sends nothing, one that stops half-way through a frame and
// one that trickles a byte at a time are each closed once a frame has taken
// longer than the idle limit.
TEST(RelayServer, SlowAndSilentClientsAreClosed) {
    ScratchDir dir;
    RelayProcess relay({.dir = dir.path(), .env = {{"WENDLAR_RELAY_IDLE_SECS", "1"}}});
    ASSERT_TRUE(relay.started()) << relay.err();
    const Bytes8 request = pull_frame(token_of(1));

    const auto t0 = std::chrono::steady_clock::now();
    RawConnection silent(relay.port(), 10s), halfway(relay.port(), 10s), trickle(relay.port(), 10s);
    // Half of the six-byte frame header, so the relay doesn't yet know how long the frame will be.
    ASSERT_TRUE(halfway.send(Bytes8(request.begin(), request.begin() + 3)));
    Bytes8 got;
    // Twelve bytes at 150 ms take 1.8 s, past the limit of 1 s, though no single gap comes near
    // it. The limit must therefore run over the frame and not start anew with each byte. The sends
    // go unchecked, as the relay closes the connection partway.
    for (std::size_t i = 0; i < 12; ++i) {
        trickle.send(Bytes8{request[i]});
        std::this_thread::sleep_for(150ms);
    }
    EXPECT_EQ(trickle.recv_exact(got, 1), RawConnection::Read::closed);
    EXPECT_EQ(silent.recv_exact(got, 1), RawConnection::Read::closed);
    EXPECT_EQ(halfway.recv_exact(got, 1), RawConnection::Read::closed);
    // Long before the default limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

    // A client that keeps to the limit is served request after request, for
    // longer than the limit in all. (Against a limit that leaves a loaded
    // machine time between the pauses and the relay's clock.)
    ScratchDir busy_dir;
    RelayProcess busy_relay({.dir = busy_dir.path(), .env = {{"WENDLAR_RELAY_IDLE_SECS", "2"}}});
    ASSERT_TRUE(busy_relay.started()) << busy_relay.err();
    RawConnection busy(busy_relay.port());
    // Four pauses of 0.7 s add up to 2.8 s, more than the 2 s limit, while each alone stays below
    // it. The clock must begin again after a served request.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(700ms);
        ASSERT_TRUE(busy.send(pull_frame(token_of(1))));
        EXPECT_EQ(busy.recv_frame().status, RawConnection::Read::ok) << i;
    }
}

// Under the default idle limit, a request that trickles in is closed
// 5 s after its first byte, not once the idle limit is up (nor served once
// it is whole, some 20 s later).
TEST(RelayServer, ARequestThatTricklesInIsClosedAtItsOwnLimit) {
    ScratchDir dir;
    RelayProcess relay({.dir = dir.path()});
    ASSERT_TRUE(relay.started()) << relay.err();
    const Bytes8 request = pull_frame(token_of(1));
    // The read waits up to 40 s, longer than the whole request takes to trickle in, so the relay
    // and not the test's own timeout decides how it ends.
    RawConnection trickle(relay.port(), 40s);
    std::atomic<bool> done{false};
    const auto t0 = std::chrono::steady_clock::now();
    // Sending needs a thread of its own because this one sits in the read, to catch the moment of
    // the close.
    std::thread sender([&] {
        for (std::size_t i = 0; i < request.size() && !done && trickle.send(Bytes8{request[i]}); ++i)
            std::this_thread::sleep_for(250ms);
    });
    Bytes8 got;
    const auto read = trickle.recv_exact(got, 1);
    // Taken before the join, which can last another 250 ms while the sender sleeps.
    const auto took = std::chrono::steady_clock::now() - t0;
    done = true;
    sender.join();
    EXPECT_EQ(read, RawConnection::Read::closed);
    // With the check above: closed, not answered, and no sooner than about the 5 s limit, with a
    // second's margin. A relay that dropped the connection at once would fail here.
    EXPECT_GE(took, 4s);  // the first byte was sent after t0
}

// At the cap, a newcomer is let in by closing the connection that has
// waited longest for a request; connections that send nothing, or a small
// frame now and then, cannot keep an honest client out.
TEST(RelayServer, AtTheCapTheLongestWaitingConnectionMakesRoom) {
    {
        ScratchDir dir;
        RelayProcess relay({.dir = dir.path(), .env = {{"WENDLAR_RELAY_MAX_CONNS", "2"}}});
        ASSERT_TRUE(relay.started()) << relay.err();
        RawConnection first(relay.port()), second(relay.port());
        // A reply on both shows that the relay has taken both in and that each is now waiting for
        // its next request.
        for (RawConnection* c : {&first, &second}) {
            ASSERT_TRUE(c->send(pull_frame(token_of(1))));
            ASSERT_EQ(c->recv_frame().status, RawConnection::Read::ok);
        }
        // Puts a clear distance between the two waits, so that after second's new request first is
        // plainly the one waiting longest.
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(second.send(pull_frame(token_of(1))));  // second has waited less
        ASSERT_EQ(second.recv_frame().status, RawConnection::Read::ok);
        RawConnection third(relay.port());
        ASSERT_TRUE(third.send(pull_frame(token_of(1))));
        EXPECT_EQ(third.recv_frame().status, RawConnection::Read::ok);
        Bytes8 got;
        // Only first has to go. The request on second that follows shows that one newcomer costs
        // one connection.
        EXPECT_EQ(first.recv_exact(got, 1), RawConnection::Read::closed);
        ASSERT_TRUE(second.send(pull_frame(token_of(1))));
        EXPECT_EQ(second.recv_frame().status, RawConnection::Read::ok);
    }

    struct Case {
        const char* name;
        bool chatty;  // a 6-byte frame every 3 s, else nothing at all
    };
    for (const Case& c : {Case{"silent", false}, Case{"small frames", true}}) {
        ScratchDir dir;
        RelayProcess relay({.dir = dir.path(), .env = {{"WENDLAR_RELAY_MAX_CONNS", "50"}}});
        ASSERT_TRUE(relay.started()) << relay.err();
        std::vector<std::unique_ptr<RawConnection>> hogs;
        // Four times the cap of 50, so the places are taken many times over before the honest
        // client comes.
        for (int i = 0; i < 200; ++i) hogs.push_back(std::make_unique<RawConnection>(relay.port()));
        std::atomic<bool> stop{false};
        std::thread chatter([&] {
            while (c.chatty && !stop) {
                // Kind 4 with no payload is one the relay answers with "unknown", keeping the
                // connection open. To the relay such a hog looks active, though it never makes a
                // real request.
                for (auto& h : hogs) h->send(frame(4, {}));
                // Three seconds in slices of 100 ms, so the thread notices the stop flag soon and
                // the join is short.
                for (int i = 0; i < 30 && !stop; ++i) std::this_thread::sleep_for(100ms);
            }
        });
        std::this_thread::sleep_for(500ms);
        const auto t0 = std::chrono::steady_clock::now();
        auto done = deposit(relay, token_of(2), "honest");
        const auto took = std::chrono::steady_clock::now() - t0;
        stop = true;
        // Joined before the checks: an ASSERT that returned with the thread still running would
        // end the process in the thread's destructor.
        chatter.join();
        ASSERT_TRUE(done) << c.name << ": " << done.error().chain();
        // Long before the hogs' idle limit would have freed a place.
        EXPECT_LT(took, 20s) << c.name;
    }
}

// 64 clients sending back to back against a cap of 32: the connections
// open longest make room after their replies, so every client gets replies
// within a second or two of asking, again and again.
TEST(RelayServer, AtTheCapEveryBusyClientIsServedInTurn) {
    ScratchDir dir;
    RelayProcess relay({.dir = dir.path(), .env = {{"WENDLAR_RELAY_MAX_CONNS", "32"}}});
    ASSERT_TRUE(relay.started()) << relay.err();
    constexpr int kClients = 64;
    // A slot per client, written only by that client's thread and read after the joins, so no lock
    // is needed. The vectors mustn't be resized while the threads run.
    std::vector<std::chrono::steady_clock::duration> longest(kClients);
    std::vector<int> replies(kClients);
    const auto end = std::chrono::steady_clock::now() + 3s;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            // Lives outside the loop that reconnects, so the time spent being closed out and
            // getting back in counts as part of the gap between two replies.
            auto last = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() < end) {
                RawConnection conn(relay.port(), 5s);
                // When the relay closes the connection to make room, the send or the read fails,
                // and the outer loop opens a new one.
                while (conn.send(pull_frame(token_of(static_cast<std::uint8_t>(c)))) &&
                       conn.recv_frame().status == RawConnection::Read::ok) {
                    const auto now = std::chrono::steady_clock::now();
                    longest[c] = std::max(longest[c], now - last);
                    last = now;
                    ++replies[c];
                    if (now >= end) return;
                }
            }
        });
    for (auto& t : clients) t.join();
    for (int c = 0; c < kClients; ++c) {
        // Needed beside the next check: a client that was never answered has a longest gap of zero
        // and would pass it.
        EXPECT_GT(replies[c], 0) << c;
        EXPECT_LT(longest[c], 2s) << c;
    }
}

// Out of descriptors, accepting fails; the relay says so, pauses, and serves
// again once descriptors are free.
TEST(RelayServer, FailedAcceptsAreSurvived) {
    ScratchDir dir;
    // With 40 descriptors and a cap of 1000, the descriptors run out long before the cap would
    // make room by closing a connection.
    RelayProcess relay({.dir = dir.path(), .env = {{"WENDLAR_RELAY_MAX_CONNS", "1000"}}, .max_files = 40});
    ASSERT_TRUE(relay.started()) << relay.err();
    {
        std::vector<std::unique_ptr<RawConnection>> hog;
        // Sixty connections against 40 descriptors. The system completes a connection before the
        // relay accepts it, so connecting can succeed even while accepting fails. Leaving the
        // block closes them and gives the relay its descriptors back.
        for (int i = 0; i < 60; ++i) hog.push_back(std::make_unique<RawConnection>(relay.port(), 300ms));
        ASSERT_TRUE(relay.wait_for("[relay] accept failed: ", true)) << relay.err();
    }
    // The relay may still be in its pause, so this client can have to wait a little for its reply.
    auto got = peek(relay, token_of(1));
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_FALSE(relay.exited());
}

// A second relay on the same data file refuses to start, naming the file
// and its lock.
TEST(RelayServer, OneRelayPerDataFile) {
    ScratchDir dir;
    RelayProcess first({.dir = dir.path()});
    ASSERT_TRUE(first.started()) << first.err();
    // The same directory and no WENDLAR_RELAY_DATA, so both relays choose relay-store.bin in it.
    RelayProcess second({.dir = dir.path()});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(
        second.err().find("error: the relay data file " + (dir / "relay-store.bin") + " is in use by another relay"),
        std::string::npos)
        << second.err();
    // The failed second start must leave the first relay able to store.
    ASSERT_TRUE(deposit(first, token_of(1), "kept"));
    // SIGKILL leaves no chance to tidy up, so the third start shows that the lock ends with the
    // process that held it and doesn't stay behind with the file.
    first.kill9();
    RelayProcess third({.dir = dir.path()});
    ASSERT_TRUE(third.started()) << third.err();
    auto held = peek(third, token_of(1));
    ASSERT_TRUE(held);
    EXPECT_EQ(texts(*held), std::vector<std::string>{"kept"});
}

TEST(RelayHealth, AnswersAnyRequestAndClosesSilentClients) {
    ScratchDir dir;
    const std::uint16_t health_port = test::free_port();
    // A capacity of 0 makes the used share a division by zero unless it is treated apart; the
    // report must say 0.0.
    RelayProcess relay({.dir = dir.path(),
                        .env = {{"WENDLAR_RELAY_HEALTH", "localhost:" + std::to_string(health_port)},
                                {"WENDLAR_RELAY_MAX_TOTAL", "0"}}});
    ASSERT_TRUE(relay.started()) << relay.err();
    ASSERT_TRUE(relay.wait_for("health endpoint: http://localhost:"));

    // Opened ahead of the others, so that they are answered while this one keeps the endpoint
    // waiting.
    RawConnection silent(health_port, 5000ms);
    RawConnection odd(health_port);
    // Three bytes that aren't HTTP. The endpoint doesn't look at what is asked and gives its
    // report all the same.
    odd.send(Bytes8{0xff, 0x00, 'x'});
    const std::string reply = odd.recv_all();
    // The uptime of 0 holds only while the relay is less than a second old, so nothing slow may go
    // before this request.
    const std::string body =
        R"({"status":"ok","uptime_secs":0,"blobs":0,"occupied_tokens":0,"capacity_blobs":0,"capacity_used_pct":0.0,"deposits":0,"pulls":0,"peeks":0,"rejects":0})";
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    // Sends nothing but closes its sending side. That counts as the end of a request and gets the
    // report, unlike silence on an open connection.
    RawConnection half(health_port);
    half.shutdown_write();
    EXPECT_TRUE(half.recv_all().starts_with("HTTP/1.1 200 OK\r\n"));

    const auto t0 = std::chrono::steady_clock::now();
    // No bytes at all: a silent client is closed without a report. It was connected before t0, so
    // the wait measured here is a little shorter than the one it really had.
    EXPECT_EQ(silent.recv_all(), "");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(RelayHealth, RefusedOffLoopbackAndReportedWhenItCannotBind) {
    ScratchDir dir;
    RelayProcess open_address({.dir = dir.path(), .env = {{"WENDLAR_RELAY_HEALTH", "0.0.0.0:9000"}}});
    ASSERT_TRUE(open_address.started()) << open_address.err();
    EXPECT_TRUE(open_address.wait_for(
        "[relay] REFUSING health endpoint on non-loopback 0.0.0.0:9000 — bind 127.0.0.1 (fail closed)\n", true));
    ASSERT_TRUE(deposit(open_address, token_of(1), "served"));
    // The next relay uses the same directory and could not start while this one holds the data
    // file.
    open_address.kill9();

    // An address without a port can't be bound. That too costs only the endpoint: the relay
    // starts, reports the failure and doesn't announce a health address.
    RelayProcess no_port({.dir = dir.path(), .env = {{"WENDLAR_RELAY_HEALTH", "127.0.0.1"}}});
    ASSERT_TRUE(no_port.started()) << no_port.err();
    EXPECT_TRUE(no_port.wait_for("[relay] health endpoint bind failed on 127.0.0.1: ", true)) << no_port.err();
    EXPECT_EQ(no_port.out().find("health endpoint: http://"), std::string::npos);
}

}  // namespace
}  // namespace wendlar
