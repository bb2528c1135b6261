// The relay's blob store under a stream of requests that the input drives:
// deposits, pulls and peeks, whole or within a reply budget (fresh, stale,
// with a wrong or missing capability, too little work, for another
// operation, or sent again), sweeps, the clock moving both ways, the store
// written to a snapshot and restored from it, and pulls replayed from the
// journal. Limits, time-to-live and proof-of-work bits come
// from the input too. A model of the rules (the order of the checks, the
// replay memory, per-token queues in deposit order) must give every result:
// the same rejection or the same blobs, and the same counts afterwards.
#include <map>
#include <memory>
#include <vector>

#include "fixtures.hpp"
#include "fuzz.hpp"
#include "wendlar/core/relay.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

namespace {

// Both the store's settings and the model's own freshness and replay tests use this number; with
// two different values the two sides would disagree on which requests are stale.
constexpr std::uint64_t kWindow = 300;

// Copies of a batch's blobs, to compare with the model's.
std::vector<Bytes> copies(const BlobBatch& batch) {
    // Iterating a batch gives views, so the bytes are copied out to let a whole batch be compared
    // by content with the model's vectors.
    std::vector<Bytes> out;
    for (ByteView b : batch) out.emplace_back(b.begin(), b.end());
    return out;
}

struct Stored {
    Bytes blob;
    std::uint64_t time = 0;
    friend bool operator==(const Stored&, const Stored&) = default;
};

// No queue in here may stay empty: the number of queues is compared with the store's occupied
// tokens, so whatever takes the last blob off a queue must erase the queue as well.
struct Model {
    RelayStoreSettings settings;
    std::map<RelayToken, std::vector<Stored>> queues;
    std::map<Bytes, std::uint64_t> replay;  // request id -> its time

    std::uint64_t total() const {
        std::uint64_t n = 0;
        for (const auto& [token, q] : queues) n += q.size();
        return n;
    }
    // Age is zero when the clock stands before the blob's time, which also keeps the unsigned
    // subtraction from wrapping. The limit itself is still live: with a ttl of 10, a blob of time
    // 100 lives at 90 and at 110 and is expired at 111.
    bool live(const Stored& s, std::uint64_t now) const {
        return (now > s.time ? now - s.time : 0) <= settings.ttl_secs;
    }
    // Ids are forgotten by distance from the clock in either direction, one second later than the
    // window closes. For a request of time 1000, the clock at 1301 already makes it stale while
    // its id is still held; at 1302 the id goes.
    void sweep(std::uint64_t now) {
        std::erase_if(replay, [&](const auto& e) {
            const std::uint64_t d = now > e.second ? now - e.second : e.second - now;
            return d > kWindow + 1;
        });
    }
    // The first failing test decides the rejection, so the order is part of the rule. A request
    // refused before the sweep leaves the replay memory as it was, which the entry count would
    // show. One that passes has its id recorded here, before a deposit meets the token and total
    // limits, so a deposit refused as full is a replay when sent again.
    std::expected<void, RelayRejection> check(std::uint8_t op, const RelayRequest& r, ByteView payload,
                                              std::uint64_t now) {
        const std::uint64_t d = now > r.time ? now - r.time : r.time - now;
        if (d > kWindow) return std::unexpected(RelayRejection::Stale);
        // Without an access key in the settings the capability is not looked at, whatever the
        // request carries.
        if (settings.access_key && compute_relay_capability(*settings.access_key, op, r.token, r.time, r.random,
                                                            r.nonce, payload) != r.capability)
            return std::unexpected(RelayRejection::BadCapability);
        if (!check_pow(pow_message(op, r.token, r.time, r.random, hash_sha256(payload)), settings.pow_bits, r.nonce))
            return std::unexpected(RelayRejection::BadPow);
        sweep(now);
        ByteWriter id;
        id.u8(op).bytes(r.token).u64(r.time).u64(r.random).u64(r.nonce).bytes(hash_sha256(payload));
        // The id covers all that tells two requests apart, payload hash included, and emplace
        // fails on one already held, leaving the earlier entry in place.
        if (!replay.emplace(std::move(id).take(), r.time).second) return std::unexpected(RelayRejection::Replay);
        return {};
    }
};

// Kept after the first sending so that a later step can send the same request again. The operation
// here is the one it is sent to, which can differ from the one it was built for.
struct Submitted {
    std::uint8_t op;
    RelayRequest request;
    Bytes payload;
    std::optional<std::size_t> budget;  // a pull or peek within a reply of this size
};

// The blobs at the front of a queue that one pull within `budget` takes off
// it: live ones while the list fits, expired ones and ones that fit no list
// on the way.
std::size_t front_to_take(const Model& m, const std::vector<Stored>& q, std::uint64_t now, std::size_t budget) {
    // The list costs 4 bytes, and each blob 4 more plus its length. With budget 30 and live blobs
    // of 10, 40, 5 and 8 bytes, the first brings the list to 18, the second could not fit even
    // alone and is passed over, the third brings it to 27, and the fourth would make 39 and stops
    // the loop. Three are taken, two handed out. A budget below 8 fits no blob, so the whole queue
    // is taken.
    std::size_t used = 4, taken = 0;
    for (; taken < q.size(); ++taken) {
        const std::size_t entry = 4 + q[taken].blob.size();
        // Continuing still counts the blob as taken, so it leaves the queue without being handed
        // out; the break below leaves its blob for the next pull.
        if (!m.live(q[taken], now) || 4 + entry > budget) continue;
        if (used + entry > budget) break;
        used += entry;
    }
    return taken;
}

std::vector<Bytes> live_blobs(const Model& m, const std::vector<Stored>& q, std::uint64_t now) {
    std::vector<Bytes> out;
    for (const Stored& s : q)
        if (m.live(s, now)) out.push_back(s.blob);
    return out;
}

void check_counts(const RelayStore& store, const Model& m) {
    FUZZ_CHECK(store.total_blobs() == m.total());
    FUZZ_CHECK(store.occupied_tokens() == m.queues.size());
    FUZZ_CHECK(store.replay_entries() == m.replay.size());
}

// The store's content as per-token queues, from its snapshot.
std::map<RelayToken, std::vector<Stored>> contents(const RelayStore& store) {
    // Blobs are appended in the order the snapshot gives them, so comparing the result with the
    // model's queues also tests the order within a token.
    std::map<RelayToken, std::vector<Stored>> out;
    for (SnapshotBlob& b : snapshot_blobs(store)) out[b.token].push_back({std::move(b.blob), b.time});
    return out;
}

void check_batch(const std::expected<BlobBatch, RelayRejection>& got, const std::vector<Bytes>& expected) {
    FUZZ_CHECK(got && copies(*got) == expected);
    // The batch must also survive its wire form: encoded and decoded again, it gives the same
    // blobs in the same order.
    const Bytes list = encode_blob_list(*got);
    FUZZ_CHECK(decode_blob_list(list) == expected);
}

}  // namespace

FUZZ_TARGET(data, size) {
    Choices in(input_view(data, size));
    Model m;
    m.settings.time_window_secs = kWindow;
    // Small ranges make the limits easy to hit: blobs of up to 47 bytes against payloads of up to
    // 55, and at most 5 per token. A limit of zero is possible and refuses deposits that reach it.
    m.settings.ttl_secs = in.u8() % 120;
    m.settings.max_blob_bytes = in.u8() % 48;
    m.settings.max_blobs_per_token = in.u8() % 6;
    m.settings.max_blobs_total = in.u8() % 40;
    m.settings.pow_bits = in.u8() % 4;
    if (in.flag()) m.settings.access_key = fixed_key("relay access key");
    // Held by pointer because a restart replaces the whole store with a new one.
    auto store = std::make_unique<RelayStore>(m.settings);
    std::uint64_t now = kNow;
    std::vector<Submitted> sent;

    std::vector<RelayToken> tokens;
    // Few enough that requests meet in the same queues, yet enough to reach the total limit: 39
    // blobs at 5 per token need 8 tokens.
    for (int i = 0; i < 24; ++i) tokens.push_back(fixed_bytes<kRelayTokenSize>("relay token " + std::to_string(i)));

    while (!in.empty()) {
        const std::uint8_t op = in.u8() % 11;
        switch (op) {
            case 0:
            case 1:
            case 2:
            case 8:    // a pull within a reply budget
            case 9: {  // a peek within one
                Submitted s;
                // Steps 0, 1 and 2 become operations 1, 2 and 3; steps 8 and 9 become 2 and 3, the
                // same pull and peek with a budget.
                s.op = static_cast<std::uint8_t>(op < 8 ? op + 1 : op - 6);
                if (op >= 8) s.budget = in.u16() % 400;
                const RelayToken token = tokens[in.below(tokens.size())];
                const std::uint64_t skew = in.u16() % 801;
                // Reaches 400 seconds to both sides of the clock, past the window of 300. A skew
                // of 100 gives a request exactly 300 old, still fresh; 99 gives a stale one.
                const std::uint64_t time = now + skew - 400;
                if (s.op == kRelayOpDeposit) {
                    const ByteView blob = in.bytes(in.u8() % 56);
                    s.payload.assign(blob.begin(), blob.end());
                }
                std::optional<Key32> key;
                // Half the choices leave the request without a key. The first gives the store's
                // own, which is also none when the store has none.
                switch (in.u8() % 4) {
                    case 0:
                        key = m.settings.access_key;
                        break;
                    case 1:
                        key = fixed_key("another access key");
                        break;
                    default:
                        break;
                }
                // Up to 4 bits against a demand of up to 3. The model tests the nonce itself
                // rather than this number, so a request that has more work than asked for is
                // judged rightly.
                const std::uint8_t bits = in.u8() % 5;
                // The operation it was made for, which may not be the one it goes to.
                const std::uint8_t made_for = in.u8() % 8 == 0 ? static_cast<std::uint8_t>(s.op % 3 + 1) : s.op;
                const auto request = build_relay_request(made_for, key, token, time, s.payload, bits);
                FUZZ_CHECK(request && request->token == token && request->time == time);
                s.request = *request;
                // Must come before the fall through, where the step just made sends the last entry
                // of this list.
                sent.push_back(std::move(s));
                [[fallthrough]];
            }
            case 3: {  // send (again) a request made before
                if (sent.empty()) break;
                const Submitted s = op == 3 ? sent[in.below(sent.size())] : sent.back();
                if (s.budget) {
                    // The model judges first, at the same clock value. This touches only the
                    // replay memory, so the queue found next is as it was before the request.
                    const auto expected = m.check(s.op, s.request, {}, now);
                    const auto q = m.queues.find(s.request.token);
                    std::vector<Bytes> handed;
                    std::size_t taken = 0;
                    if (q != m.queues.end()) {
                        taken = front_to_take(m, q->second, now, *s.budget);
                        // Repeats the test by which blobs were passed over, to tell those handed
                        // out from those merely removed.
                        for (std::size_t i = 0; i < taken; ++i)
                            if (m.live(q->second[i], now) && 8 + q->second[i].blob.size() <= *s.budget)
                                handed.push_back(q->second[i].blob);
                    }
                    if (s.op == kRelayOpPull) {
                        const auto got = pull_blobs_within(*store, s.request, now, *s.budget);
                        FUZZ_CHECK(got.has_value() == expected.has_value());
                        if (!got) {
                            FUZZ_CHECK(got.error() == expected.error());
                            break;
                        }
                        FUZZ_CHECK(got->removed == taken && copies(got->blobs) == handed);
                        // An empty list still takes 4 bytes, so a budget below that cannot be
                        // kept.
                        FUZZ_CHECK(encode_blob_list(got->blobs).size() <= std::max<std::size_t>(*s.budget, 4));
                        if (q != m.queues.end()) {
                            q->second.erase(q->second.begin(), q->second.begin() + static_cast<std::ptrdiff_t>(taken));
                            if (q->second.empty()) m.queues.erase(q);
                        }
                    } else {
                        const auto got = peek_blobs_within(*store, s.request, now, *s.budget);
                        FUZZ_CHECK(got.has_value() == expected.has_value());
                        if (!got) {
                            FUZZ_CHECK(got.error() == expected.error());
                            break;
                        }
                        check_batch(got, handed);
                    }
                    break;
                }
                if (s.op == kRelayOpDeposit) {
                    // Starts out as accepted. Size is tested ahead of the common checks, so an
                    // oversized deposit leaves no id behind and is too large again, not a replay,
                    // when sent twice.
                    std::expected<void, RelayRejection> expected;
                    if (s.payload.size() > m.settings.max_blob_bytes) {
                        expected = std::unexpected(RelayRejection::TooLarge);
                    } else if (expected = m.check(s.op, s.request, s.payload, now); expected) {
                        // Expired blobs not yet swept still count towards both limits, and a full
                        // token is reported ahead of a full relay. The blob is stored under the
                        // time of its arrival, not the request's time.
                        const auto q = m.queues.find(s.request.token);
                        const std::size_t queued = q == m.queues.end() ? 0 : q->second.size();
                        if (queued >= m.settings.max_blobs_per_token)
                            expected = std::unexpected(RelayRejection::TokenFull);
                        else if (m.total() >= m.settings.max_blobs_total)
                            expected = std::unexpected(RelayRejection::RelayFull);
                        else
                            m.queues[s.request.token].push_back({s.payload, now});
                    }
                    const auto got = deposit_blob(*store, s.request, s.payload, now);
                    FUZZ_CHECK(got.has_value() == expected.has_value());
                    if (!got) FUZZ_CHECK(got.error() == expected.error());
                } else {
                    const auto expected = m.check(s.op, s.request, {}, now);
                    const auto got = s.op == kRelayOpPull ? pull_blobs(*store, s.request, now)
                                                          : peek_blobs(*store, s.request, now);
                    FUZZ_CHECK(got.has_value() == expected.has_value());
                    if (!got) {
                        FUZZ_CHECK(got.error() == expected.error());
                    } else {
                        const auto q = m.queues.find(s.request.token);
                        check_batch(got, q == m.queues.end() ? std::vector<Bytes>{} : live_blobs(m, q->second, now));
                        // A pull without a budget empties the queue, expired blobs included,
                        // though only live ones are handed out.
                        if (s.op == kRelayOpPull && q != m.queues.end()) m.queues.erase(q);
                    }
                }
                break;
            }
            case 4:
                purge_expired_blobs(*store, now);
                for (auto& [token, q] : m.queues) std::erase_if(q, [&](const Stored& s) { return !m.live(s, now); });
                std::erase_if(m.queues, [](const auto& e) { return e.second.empty(); });
                m.sweep(now);
                break;
            case 5:  // the clock: mostly forward, sometimes back
                // One step forward, up to 699 seconds, can pass both the window and the longest
                // time-to-live; a step back is at most 255.
                if (in.u8() % 4 == 0)
                    now -= in.u8();
                else
                    now += in.u16() % 700;
                break;
            case 6: {  // written out and read back at the next start
                auto restored = std::make_unique<RelayStore>(m.settings);
                for (const SnapshotBlob& b : snapshot_blobs(*store)) restore_blob(*restored, b.token, b.time, b.blob);
                store = std::move(restored);
                // A restart carries over the blobs but not the replay memory, so a request still
                // in its window can be accepted a second time.
                m.replay.clear();
                break;
            }
            case 10: {  // a pull replayed from the journal
                const RelayToken token = tokens[in.below(tokens.size())];
                const std::uint64_t count = in.u8() % 8;
                // Counts blobs from the front whether live or expired, with no request to check.
                // More than the queue holds empties it, and a token without a queue stays without
                // one.
                restore_pull(*store, token, count);
                if (auto q = m.queues.find(token); q != m.queues.end()) {
                    q->second.erase(q->second.begin(),
                                    q->second.begin() +
                                        static_cast<std::ptrdiff_t>(std::min<std::size_t>(count, q->second.size())));
                    if (q->second.empty()) m.queues.erase(q);
                }
                break;
            }
            case 7: {  // a snapshot record beyond today's limits
                const RelayToken token = tokens[in.below(tokens.size())];
                // Can be older than the longest time-to-live of 119 seconds, so an expired blob
                // may sit behind a live one. It stays until a sweep or a pull takes it off.
                const std::uint64_t time = now - in.u8();
                const ByteView blob = in.bytes(in.u8() % 80);
                restore_blob(*store, token, time, blob);
                m.queues[token].push_back({Bytes(blob.begin(), blob.end()), time});
                break;
            }
        }
        // Runs after refused requests too, since the breaks above leave only the switch; a refusal
        // that changed a count shows at once.
        check_counts(*store, m);
    }
    // Counts alone would miss a wrong blob, time or order, so the full contents are compared once
    // the input is used up.
    FUZZ_CHECK(contents(*store) == m.queues);
    return 0;
}
