// Two parties after a handshake, Alice connecting and Bob listening, and a
// network between them that the input drives: sends (one at a time or in
// bursts), deliveries in any order, duplicates, drops, altered copies,
// copies under other associated data, and made-up messages. A model that
// knows only the rules (the skip limits, which chains a party can still
// open, which keys it has stored) says whether each genuine message must
// decrypt; it must then give exactly what was sent, and everything else must
// be refused with the receiver's state unchanged.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core_testsupport/ratchet_wire.hpp"
#include "fixtures.hpp"
#include "fuzz.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

namespace {

const ByteView kAd = as_bytes(kRatchetAd);
constexpr std::size_t kMaxInFlight = 4000;

struct Sent {
    Bytes wire;
    std::string plaintext;
};

// One side: its state, the numbering of its own ratchet keys in the order
// they appeared, and what the model says it can open.
struct Party {
    RatchetState state;
    bool initiator = false;
    std::map<PublicKey, int> own_epochs;
    bool received = false;  // has decrypted anything
    // The model of its receiving half.
    std::optional<PublicKey> remote;
    bool has_chain = false;
    std::uint32_t nr = 0;
    std::set<std::pair<PublicKey, std::uint32_t>> skipped;
    std::vector<Sent> inbox;  // in flight towards this party
    int sent = 0;

    void note_own_key() {
        if (!own_epochs.contains(state.own_public))
            own_epochs.emplace(state.own_public, static_cast<int>(own_epochs.size()));
    }
};

struct Session {
    Party alice, bob;
    Session() {
        const Key32 root = random_secret<32>();
        const Key32 handshake_secret = random_secret<32>();
        alice.state = init_ratchet(root, x25519_public(handshake_secret));
        alice.initiator = true;
        bob.state = init_responder_ratchet(root, handshake_secret);
        alice.note_own_key();
        bob.note_own_key();
        alice.remote = bob.state.own_public;  // the hello's key, never sent with
    }
    Party& peer_of(Party& p) { return &p == &alice ? bob : alice; }
};

// Whether `to` must open `m`, sent by `from`; on yes, the model moves on.
bool model_receive(Party& to, const Party& from, const RatchetMessage& m) {
    if (to.skipped.erase({m.ratchet_public, m.n}) == 1) return true;
    std::vector<std::pair<PublicKey, std::uint32_t>> stored;
    auto skip = [&](std::uint32_t nr, std::uint32_t target, bool chain, const PublicKey& key) {
        const std::uint64_t limit = std::uint64_t{nr} + kMaxSkipPerChain;
        if (target > limit) return false;
        const std::size_t count = target > nr ? target - nr : 0;
        if (to.skipped.size() + stored.size() + count > kMaxSkippedKeys) return false;
        if (chain)
            for (std::uint32_t i = nr; i < target; ++i) stored.emplace_back(key, i);
        return true;
    };
    std::uint32_t nr = to.nr;
    if (to.remote && *to.remote == m.ratchet_public) {
        if (!to.has_chain || m.n < nr || !skip(nr, m.n, true, m.ratchet_public)) return false;
    } else {
        // Only the peer's next key, made in answer to this side's current one, opens.
        const auto epoch = from.own_epochs.find(m.ratchet_public);
        const int expected = to.remote ? from.own_epochs.at(*to.remote) + 1 : 0;
        if (epoch == from.own_epochs.end() || epoch->second != expected) return false;
        if (!skip(nr, m.pn, to.has_chain, to.remote.value_or(PublicKey{}))) return false;
        nr = 0;
        if (!skip(nr, m.n, true, m.ratchet_public)) return false;
        to.remote = m.ratchet_public;
        to.has_chain = true;
    }
    for (const auto& id : stored) to.skipped.insert(id);
    to.nr = m.n + 1;
    return true;
}

void check_matches_model(const Party& p) {
    FUZZ_CHECK(p.state.nr == p.nr && p.state.skipped.size() == p.skipped.size());
    FUZZ_CHECK(p.state.remote_public == p.remote && p.state.recv_chain.has_value() == p.has_chain);
    for (const auto& [id, key] : p.state.skipped) FUZZ_CHECK(p.skipped.contains({id.ratchet_public, id.n}));
    // The listening side can send once it has decrypted something.
    FUZZ_CHECK(has_sending_chain(p.state) == (p.initiator || p.received));
}

// Delivers something that must be refused.
void deliver_bad(Party& to, ByteView wire, ByteView ad) {
    const RatchetState before = to.state;
    if (const auto m = decode_ratchet_message(wire)) {
        FUZZ_CHECK(!decrypt_ratchet_message(to.state, *m, ad));
        FUZZ_CHECK(to.state == before);
    }
}

void deliver(Session& s, Party& to, const Sent& sent) {
    Party& from = s.peer_of(to);
    const auto m = decode_ratchet_message(sent.wire);
    FUZZ_CHECK(m);
    const RatchetState before = to.state;
    const bool expected = model_receive(to, from, *m);
    const auto plain = decrypt_ratchet_message(to.state, *m, kAd);
    FUZZ_CHECK(plain.has_value() == expected);
    if (!plain) {
        FUZZ_CHECK(to.state == before);
        return;
    }
    FUZZ_CHECK(as_text(*plain) == sent.plaintext);
    to.received = true;
    to.note_own_key();
    FUZZ_CHECK(has_sending_chain(to.state));
    check_matches_model(to);
}

void send(Session& s, Party& from, int count, ByteView payload) {
    Party& to = s.peer_of(from);
    for (int i = 0; i < count && to.inbox.size() < kMaxInFlight; ++i) {
        if (!has_sending_chain(from.state)) {
            FUZZ_CHECK(!from.initiator && !from.received);
            return;
        }
        Sent sent;
        sent.plaintext = (&from == &s.alice ? "A" : "B") + std::to_string(from.sent++) + ":";
        sent.plaintext.append(as_text(payload));
        sent.wire = test::encode_ratchet_message(encrypt_ratchet_message(from.state, as_bytes(sent.plaintext), kAd));
        to.inbox.push_back(std::move(sent));
    }
}

}  // namespace

FUZZ_TARGET(data, size) {
    Choices in(input_view(data, size));
    Session s;
    while (!in.empty()) {
        const std::uint8_t op = in.u8() % 10;
        Party& p = in.flag() ? s.bob : s.alice;  // the sender for sends, the receiver otherwise
        auto pick = [&]() -> std::optional<std::size_t> {
            if (p.inbox.empty()) return std::nullopt;
            return in.below(p.inbox.size());
        };
        switch (op) {
            case 0:
                send(s, p, 1, in.short_bytes());
                break;
            case 1:
                send(s, p, 1 + static_cast<int>(in.u16() % 300), {});
                break;
            case 2:  // deliver one, in any order
            case 3:  // deliver the oldest
                if (auto i = op == 2 ? pick() : (p.inbox.empty() ? std::nullopt : std::optional<std::size_t>(0))) {
                    const Sent sent = p.inbox[*i];
                    p.inbox.erase(p.inbox.begin() + static_cast<std::ptrdiff_t>(*i));
                    deliver(s, p, sent);
                }
                break;
            case 4:  // deliver a copy and keep the message in flight
                if (auto i = pick()) deliver(s, p, Sent(p.inbox[*i]));
                break;
            case 5:
                if (auto i = pick()) p.inbox.erase(p.inbox.begin() + static_cast<std::ptrdiff_t>(*i));
                break;
            case 6:  // an altered copy: one byte changed, cut short or lengthened
                if (auto i = pick()) {
                    Bytes wire = p.inbox[*i].wire;
                    switch (in.u8() % 3) {
                        case 0:
                            wire[in.u16() % wire.size()] ^= static_cast<std::uint8_t>(in.u8() | 1);
                            break;
                        case 1:
                            wire.resize(in.u16() % wire.size());
                            break;
                        default:
                            wire.push_back(in.u8());
                            break;
                    }
                    deliver_bad(p, wire, kAd);
                }
                break;
            case 7:  // other associated data
                if (auto i = pick()) deliver_bad(p, p.inbox[*i].wire, as_bytes("wendlar/chaT"));
                break;
            case 8:  // made up
                deliver_bad(p, in.bytes(40 + in.u8()), kAd);
                break;
            case 9:  // the peer's next message with a header of the fuzzer's choice
                if (auto i = pick()) {
                    Bytes wire = p.inbox[*i].wire;
                    store_u32_be(wire.data() + 32, in.u32());
                    store_u32_be(wire.data() + 36, in.u32());
                    if (wire != p.inbox[*i].wire) deliver_bad(p, wire, kAd);
                }
                break;
        }
    }
    check_matches_model(s.alice);
    check_matches_model(s.bob);
    return 0;
}
