// Two contacts' offline channels and a relay between them that the input
// drives: sends with and without one of the peer's published prekeys,
// runs of lost messages, deliveries in any order, duplicates, drops, altered
// envelopes, publishing prekeys, and saving and loading a channel (also
// after its prekeys expired). A model that knows only the rules (the gap
// limit, where the sender mixed a prekey in, which keys the receiver kept,
// which prekeys it holds) says what each genuine envelope must give: the
// plaintext that was sent, or the one receive code; a refused envelope
// leaves the channel unchanged, and a channel loaded again equals the one
// saved, without its skipped keys.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "fuzz.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

namespace {

constexpr std::size_t kMaxInFlight = 4000;
constexpr std::size_t kMaxPublished = 12;

struct Sent {
    Bytes envelope;
    std::string plaintext;
    std::uint64_t index = 0;
    std::optional<PrekeyId> prekey;
};

struct Side {
    const Identity* identity = nullptr;
    const Identity* peer = nullptr;
    OfflineChannel channel;
    std::vector<PublicPrekey> published;      // for the peer to use
    std::map<std::uint64_t, PrekeyId> mixes;  // indices this side sent with a prekey
    // The model of the receiving half.
    std::uint64_t r = 0;
    std::set<std::uint64_t> skipped;
    std::set<PrekeyId> held;
    std::vector<Sent> inbox;  // in flight towards this side
    int sent = 0;
};

struct Pair {
    Key32 root = fixed_key("pairwise root");
    Side alice, bob;
    Pair() {
        alice.identity = &fuzz::alice();
        alice.peer = &fuzz::bob();
        bob.identity = &fuzz::bob();
        bob.peer = &fuzz::alice();
        for (Side* s : {&alice, &bob})
            s->channel = new_offline_channel(root, s->identity->public_key(), s->peer->public_key());
    }
    Side& peer_of(Side& s) { return &s == &alice ? bob : alice; }
};

// The outcome the model expects for `m` at `to`, sent by `from`; on success
// the model moves on.
std::expected<void, AsyncReceiveError> model_receive(Side& to, const Side& from, const Sent& m) {
    using E = AsyncReceiveError;
    const std::uint64_t c = m.index;
    if (m.prekey) {
        if (!to.held.contains(*m.prekey)) return std::unexpected(E::UnknownPrekey);
        if (c < to.r) return std::unexpected(to.skipped.contains(c) ? E::Unauthentic : E::NoKey);
        if (c - to.r > kMaxAsyncGap) return std::unexpected(E::TooFarAhead);
        if (c > to.r) return std::unexpected(E::Unauthentic);  // mixed at another index
        to.held.erase(*m.prekey);
        to.r = c + 1;
        return {};
    }
    if (c < to.r) {
        if (to.skipped.erase(c) == 0) return std::unexpected(E::NoKey);
        return {};
    }
    if (c - to.r > kMaxAsyncGap) return std::unexpected(E::TooFarAhead);
    // A prekey the sender mixed in on the way that this side has not.
    if (from.mixes.lower_bound(to.r) != from.mixes.end() && from.mixes.lower_bound(to.r)->first <= c)
        return std::unexpected(E::Unauthentic);
    for (std::uint64_t i = to.r; i < c; ++i) to.skipped.insert(i);
    to.r = c + 1;
    return {};
}

void check_matches_model(const Side& s) {
    FUZZ_CHECK(s.channel.recv_counter == s.r && s.channel.recv_skipped.size() == s.skipped.size());
    for (const auto& [index, key] : s.channel.recv_skipped) FUZZ_CHECK(s.skipped.contains(index));
    FUZZ_CHECK(s.channel.prekeys.size() == s.held.size());
    for (const auto& [id, secret] : s.channel.prekeys) FUZZ_CHECK(s.held.contains(id));
}

void deliver(Pair& p, Side& to, const Sent& m) {
    const OfflineChannel before = to.channel;
    const auto expected = model_receive(to, p.peer_of(to), m);
    const auto got = open_async_message(to.channel, m.envelope);
    FUZZ_CHECK(got.has_value() == expected.has_value());
    if (!got) {
        FUZZ_CHECK(got.error() == expected.error() && to.channel == before);
        return;
    }
    FUZZ_CHECK(as_text(*got) == m.plaintext);
    check_matches_model(to);
}

void deliver_bad(Side& to, ByteView envelope) {
    const OfflineChannel before = to.channel;
    const auto got = open_async_message(to.channel, envelope);
    FUZZ_CHECK(!got && got.error() == AsyncReceiveError::BadEnvelope && to.channel == before);
}

void send(Pair& p, Side& from, int count, ByteView payload, const PublicPrekey* prekey) {
    Side& to = p.peer_of(from);
    for (int i = 0; i < count && to.inbox.size() < kMaxInFlight; ++i) {
        Sent m;
        m.index = from.channel.send_counter;
        m.plaintext = (&from == &p.alice ? "A" : "B") + std::to_string(from.sent++) + ":";
        m.plaintext.append(as_text(payload));
        const auto envelope = seal_async_message(from.channel, as_bytes(m.plaintext), prekey);
        FUZZ_CHECK(envelope && from.channel.send_counter == m.index + 1);
        FUZZ_CHECK(load_u64_be(envelope->data()) == m.index);
        m.envelope = *envelope;
        if (prekey) {
            m.prekey = prekey->id;
            from.mixes.emplace(m.index, prekey->id);
        }
        // As the callers keep it: every envelope in the outbox until delivered.
        if (from.channel.outbox.size() == kMaxOutboxEntries) from.channel.outbox.erase(from.channel.outbox.begin());
        from.channel.outbox.push_back(OutboxEntry{m.envelope, m.index, false});
        to.inbox.push_back(std::move(m));
    }
}

void reload(Pair& p, Side& s, std::uint64_t now) {
    const auto stored = encode_offline_channel(s.channel);
    FUZZ_CHECK(stored);
    const auto loaded = decode_offline_channel(p.root, s.identity->public_key(), s.peer->public_key(), now,
                                               stored->view());
    FUZZ_CHECK(loaded);
    OfflineChannel expected = s.channel;
    expected.recv_skipped.clear();
    drop_expired_prekeys(expected.prekeys, now);
    FUZZ_CHECK(*loaded == expected);
    s.channel = std::move(*loaded);
    s.skipped.clear();
    std::erase_if(s.held, [&](const PrekeyId& id) { return !s.channel.prekeys.contains(id); });
    check_matches_model(s);
}

}  // namespace

FUZZ_TARGET(data, size) {
    Choices in(input_view(data, size));
    Pair p;
    while (!in.empty()) {
        const std::uint8_t op = in.u8() % 11;
        Side& s = in.flag() ? p.bob : p.alice;  // the sender for sends, the receiver otherwise
        auto pick = [&]() -> std::optional<std::size_t> {
            if (s.inbox.empty()) return std::nullopt;
            return in.below(s.inbox.size());
        };
        switch (op) {
            case 0:
                send(p, s, 1, in.short_bytes(), nullptr);
                break;
            case 1: {  // with one of the peer's prekeys, used before or not
                const auto& offered = p.peer_of(s).published;
                if (!offered.empty()) send(p, s, 1, in.short_bytes(), &offered[in.below(offered.size())]);
                break;
            }
            case 2: {  // a run of messages lost on the way (the chain moves as for sends)
                const int count = 1 + in.u16() % 2100;
                for (int i = 0; i < count; ++i) seal_async_inner(s.channel.send_chain_key, s.channel.send_counter, {});
                break;
            }
            case 3:  // deliver one, in any order
            case 4:  // deliver the oldest
                if (auto i = op == 3 ? pick() : (s.inbox.empty() ? std::nullopt : std::optional<std::size_t>(0))) {
                    const Sent m = s.inbox[*i];
                    s.inbox.erase(s.inbox.begin() + static_cast<std::ptrdiff_t>(*i));
                    deliver(p, s, m);
                }
                break;
            case 5:  // a copy, the envelope stays in flight
                if (auto i = pick()) deliver(p, s, Sent(s.inbox[*i]));
                break;
            case 6:
                if (auto i = pick()) s.inbox.erase(s.inbox.begin() + static_cast<std::ptrdiff_t>(*i));
                break;
            case 7:  // an altered copy
                if (auto i = pick()) {
                    Bytes e = s.inbox[*i].envelope;
                    switch (in.u8() % 3) {
                        case 0:
                            e[in.u16() % e.size()] ^= static_cast<std::uint8_t>(in.u8() | 1);
                            break;
                        case 1:
                            e.resize(in.u16() % e.size());
                            break;
                        default:
                            e.push_back(in.u8());
                            break;
                    }
                    deliver_bad(s, e);
                }
                break;
            case 8:  // publish prekeys for the peer
                if (s.published.size() < kMaxPublished) {
                    const std::size_t count = 1 + in.u8() % 3;
                    const auto made = generate_prekeys(s.channel.prekeys, *s.identity, count, kPrekeyExpiry);
                    FUZZ_CHECK(made && made->size() == count);
                    for (const PublicPrekey& k : *made) {
                        FUZZ_CHECK(check_fetched_prekey(k, s.identity->public_key(), kNow));
                        s.held.insert(k.id);
                        s.published.push_back(k);
                    }
                }
                break;
            case 9:
                reload(p, s, kNow);
                break;
            case 10:  // loaded again once the prekeys expired
                reload(p, s, kPrekeyExpiry);
                break;
        }
    }
    check_matches_model(p.alice);
    check_matches_model(p.bob);
    return 0;
}
