/*
 * Exercises the message channel from both ends: key derivation and byte layout, late and skipped
 * messages, refusals, prekeys, size bounds and the stored form. A Pair holds two matching
 * channels; tests seal with one and open with the other, and compare results as text in which an
 * error appears as a code. Refusal tests copy a channel beforehand and compare it whole
 * afterwards. Bodies that normal sealing does not produce are made by unwrapping an envelope and
 * wrapping the edited body under the sender's real envelope key. Labels and sizes are often
 * spelled out as literals, so that a change to the format fails here even if both ends still
 * agree.
 */
#include "wendlar/core/offline.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "wendlar/core/crypto.hpp"

namespace wendlar {
namespace {

// A fixed time, so that expiry in these tests does not depend on the clock.
constexpr std::uint64_t kNow = 1'750'000'000;
// Later than kNow, so a prekey with this expiry survives loading at kNow.
constexpr std::uint64_t kExpiry = kNow + 1'209'600;

// Most significant byte first: be64(2001) ends in 07 d1.
Bytes be64(std::uint64_t v) {
    Bytes out(8);
    store_u64_be(out.data(), v);
    return out;
}
Bytes be32(std::uint32_t v) {
    Bytes out(4);
    store_u32_be(out.data(), v);
    return out;
}

// Puts plaintext and error into one string, so a single comparison covers both outcomes and a
// failing test prints what actually came back.
std::string text(const std::expected<Bytes, AsyncReceiveError>& r) {
    return r ? std::string(as_text(*r)) : "<code " + std::to_string(static_cast<int>(r.error())) + ">";
}
// Must keep the same form as the error branch of text(), as the two strings are compared.
std::string code(AsyncReceiveError e) { return "<code " + std::to_string(static_cast<int>(e)) + ">"; }

// Alice's and Bob's channels with each other, as each builds it from the root.
struct Pair {
    Key32 root = random_secret<32>();
    Identity alice_id = generate_identity();
    Identity bob_id = generate_identity();
    // Members are initialised in declaration order, so root and the identities have to stay above
    // the two channels that use them.
    OfflineChannel alice = new_offline_channel(root, alice_id.public_key(), bob_id.public_key());
    OfflineChannel bob = new_offline_channel(root, bob_id.public_key(), alice_id.public_key());

    // Throws on refusal, so tests can use the envelope inline; tests that expect a refusal call
    // seal_async_message directly.
    Bytes seal(OfflineChannel& from, std::string_view plaintext, const PublicPrekey* prekey = nullptr) {
        auto e = seal_async_message(from, as_bytes(plaintext), prekey);
        if (!e) throw std::runtime_error("seal refused");
        return *e;
    }
    // On a fresh channel element i has chain index i and the text "m" followed by i.
    std::vector<Bytes> seal_many(OfflineChannel& from, int count) {
        std::vector<Bytes> out;
        for (int i = 0; i < count; ++i) out.push_back(seal(from, "m" + std::to_string(i)));
        return out;
    }
    // Bob publishes `count` prekeys for Alice.
    std::vector<PublicPrekey> bob_prekeys(std::size_t count) {
        // The secrets go into bob.prekeys and the public halves are returned, so take any copy of
        // Bob's channel that should know them after this call.
        return *generate_prekeys(bob.prekeys, bob_id, count, kExpiry);
    }
    // Goes through the encoded form and back. is_bob must match the channel given, since own and
    // peer decide which envelope key serves which direction. Empty if either encoding or decoding
    // refuses.
    std::optional<OfflineChannel> reload(const OfflineChannel& ch, bool is_bob, std::uint64_t now = kNow) {
        const auto stored = encode_offline_channel(ch);
        if (!stored) return std::nullopt;
        const PublicKey& own = is_bob ? bob_id.public_key() : alice_id.public_key();
        const PublicKey& peer = is_bob ? alice_id.public_key() : bob_id.public_key();
        return decode_offline_channel(root, own, peer, now, *stored);
    }
};

// The envelope's padded body under the sender's envelope key, and an
// envelope re-made around an edited body: what a sender that keeps the
// envelope key but not the chain could produce.
Bytes unwrap(const OfflineChannel& sender, ByteView envelope) {
    const ByteView n = envelope.first(8);
    // The label is written out, so the test also pins how the envelope nonce is derived.
    const auto padded = open_aead(sender.send_env_key, derive_nonce(sender.send_env_key, "wendlar/v1/env-nonce", n), n,
                                  envelope.subspan(8));
    if (!padded) throw std::runtime_error("not an envelope of this sender");
    const auto body = unpad_frame(*padded);
    return Bytes(body->begin(), body->end());
}
// Takes the padded bytes as they are, which lets a test give wrong length fields; wrap() below
// pads correctly.
Bytes wrap_padded(const OfflineChannel& sender, std::uint64_t n, ByteView padded) {
    const Bytes nb = be64(n);
    return concat({nb, seal_aead(sender.send_env_key, derive_nonce(sender.send_env_key, "wendlar/v1/env-nonce", nb), nb,
                                 padded)});
}
// n need not match the chain index in the body, because the receiver goes by the latter.
Bytes wrap(const OfflineChannel& sender, std::uint64_t n, ByteView body) {
    return wrap_padded(sender, n, pad_frame(body));
}

TEST(OfflineChannel, KeyScheduleAndEnvelopeLayout) {
    Pair p;
    const PublicKey& a = p.alice_id.public_key();
    const PublicKey& b = p.bob_id.public_key();
    // Recomputes a channel secret from the primitive: HMAC keyed with the root, over the label and
    // then the sender's public key.
    auto mac = [&](std::string_view label, const PublicKey& key) {
        return Key32(hmac_sha256(p.root.view(), {as_bytes(label), key}));
    };
    EXPECT_EQ(p.alice.send_chain_key, mac("wendlar/v1/async/chain-init", a));
    EXPECT_EQ(p.alice.send_env_key, mac("wendlar/v1/mbx/env", a));
    EXPECT_EQ(p.alice.recv_chain_key, mac("wendlar/v1/async/chain-init", b));
    EXPECT_EQ(p.alice.recv_env_key, mac("wendlar/v1/mbx/env", b));
    // Each side's send keys must be the other side's receive keys, or nothing opens.
    EXPECT_EQ(p.alice.send_chain_key, p.bob.recv_chain_key);
    EXPECT_EQ(p.alice.send_env_key, p.bob.recv_env_key);
    EXPECT_EQ(p.alice.recv_chain_key, p.bob.send_chain_key);

    // The first envelope, taken apart with the primitives alone.
    const Key32 chain0 = p.alice.send_chain_key;
    const Bytes envelope = p.seal(p.alice, "hello");
    EXPECT_EQ(Bytes(envelope.begin(), envelope.begin() + 8), Bytes(8, 0)) << "n = 0";
    // 8 bytes of n, the body padded to 256, and a 16-byte tag.
    EXPECT_EQ(envelope.size(), 8u + 256 + 16);
    const Bytes body = unwrap(p.alice, envelope);
    // One flag byte, 9 bytes of chain header, 5 of plaintext and a 16-byte tag: 31 bytes.
    ASSERT_EQ(body.size(), 1u + 9 + 5 + 16);
    EXPECT_EQ(body[0], 0) << "no prekey";
    // The chain header is the version byte followed by the index in 8 bytes.
    EXPECT_EQ(Bytes(body.begin() + 1, body.begin() + 10), concat({Bytes{0x01}, be64(0)}));
    const Key32 mk(hmac_sha256(chain0.view(), {as_bytes("wendlar/v1/async/msg")}));
    const Key32 key(hmac_sha256(mk.view(), {as_bytes("wendlar/v1/async/enc")}));
    const auto nonce_mac = hmac_sha256(mk.view(), {as_bytes("wendlar/v1/async/nonce")});
    Nonce nonce;
    // The nonce is the first 12 bytes of the 32-byte MAC.
    std::copy_n(nonce_mac.begin(), 12, nonce.begin());
    // Bytes 1 to 9 of the body are the associated data and the ciphertext starts at byte 10; the
    // flag byte is covered by the envelope's tag alone.
    const auto plain = open_aead(key, nonce, ByteView(body).subspan(1, 9), ByteView(body).subspan(10));
    ASSERT_TRUE(plain);
    EXPECT_EQ(as_text(*plain), "hello");
    EXPECT_EQ(p.alice.send_chain_key, Key32(hmac_sha256(chain0.view(), {as_bytes("wendlar/v1/async/chain")})));
    EXPECT_EQ(p.alice.send_counter, 1u);

    EXPECT_EQ(text(open_async_message(p.bob, envelope)), "hello");
    EXPECT_EQ(p.bob.recv_counter, 1u);
    // Having opened index 0, the receiver stands at the same chain key as the sender, ready for
    // index 1.
    EXPECT_EQ(p.bob.recv_chain_key, p.alice.send_chain_key);
    // And the other way.
    EXPECT_EQ(text(open_async_message(p.alice, p.seal(p.bob, "back"))), "back");
}

TEST(OfflineChannel, OutOfOrderWithinOneLoadedChannel) {
    Pair p;
    const auto m = p.seal_many(p.alice, 3);
    // Opening index 2 first steps over 0 and 1, whose keys are then held for the late messages.
    EXPECT_EQ(text(open_async_message(p.bob, m[2])), "m2");
    EXPECT_EQ(p.bob.recv_skipped.size(), 2u);
    EXPECT_EQ(text(open_async_message(p.bob, m[0])), "m0");
    EXPECT_EQ(text(open_async_message(p.bob, m[1])), "m1");
    EXPECT_TRUE(p.bob.recv_skipped.empty());
    // The counter is at 3 and the key of index 1 was erased on first use, so the repeat finds
    // nothing.
    EXPECT_EQ(text(open_async_message(p.bob, m[1])), code(AsyncReceiveError::NoKey)) << "each opens once";

    // Skipped keys are not stored: after a save and load the late message is lost.
    Pair q;
    const auto n = q.seal_many(q.alice, 3);
    EXPECT_EQ(text(open_async_message(q.bob, n[2])), "m2");
    // The saved counter is 3, so index 0 lies behind it and the loaded channel has no key left for
    // it.
    auto reloaded = q.reload(q.bob, true);
    ASSERT_TRUE(reloaded);
    EXPECT_TRUE(reloaded->recv_skipped.empty());
    EXPECT_EQ(text(open_async_message(*reloaded, n[0])), code(AsyncReceiveError::NoKey));
    EXPECT_EQ(text(open_async_message(q.bob, n[0])), "m0") << "the loaded-before copy still has its key";
}

TEST(OfflineChannel, GapLimitAtItsEdge) {
    Pair p;
    // Indices 0 to 2001, one more than the receiver can reach from counter 0.
    const auto m = p.seal_many(p.alice, 2002);
    const OfflineChannel before = p.bob;
    // A gap of 2001 is over the limit, and the refusal comes before any chain step.
    EXPECT_EQ(text(open_async_message(p.bob, m[2001])), code(AsyncReceiveError::TooFarAhead));
    EXPECT_EQ(p.bob, before);
    EXPECT_EQ(text(open_async_message(p.bob, m[2000])), "m2000") << "2000 ahead";
    // The keys of indices 0 to 1999; index 2000 was used at once.
    EXPECT_EQ(p.bob.recv_skipped.size(), 2000u);
    // The counter is now 2001, so the envelope refused above has no gap left and opens.
    EXPECT_EQ(text(open_async_message(p.bob, m[2001])), "m2001");
    EXPECT_EQ(text(open_async_message(p.bob, m[0])), "m0");
}

// Every refusal leaves the receiving channel exactly as it was, and the
// genuine message still opens afterwards.
TEST(OfflineChannel, ReceiveCodesLeaveTheChannelUnchanged) {
    struct Probe {
        Bytes refused;
        Bytes genuine;  // opens after the refusal
    };
    // Seals a genuine message, edits its body and wraps it again, so the envelope authenticates
    // and the refusal must come from the body. The returned lambda outlives this call, which is
    // why edit is captured by value.
    auto body_edit = [](std::function<void(Bytes&)> edit) {
        return [edit](Pair& p) {
            const Bytes genuine = p.seal(p.alice, "genuine");
            Bytes body = unwrap(p.alice, genuine);
            edit(body);
            return Probe{wrap(p.alice, 0, body), genuine};
        };
    };
    // Edits the outer bytes without sealing again, so it is the envelope layer that has to refuse.
    auto envelope_edit = [](std::function<void(Bytes&)> edit) {
        return [edit](Pair& p) {
            const Bytes genuine = p.seal(p.alice, "genuine");
            Bytes bad = genuine;
            edit(bad);
            return Probe{bad, genuine};
        };
    };
    // Uses at(), so an offset past the end throws instead of testing nothing.
    auto flip = [](std::size_t at) { return [at](Bytes& b) { b.at(at) ^= 0x01; }; };
    // Wraps a body given outright. Wrapping does not move Alice's chain, so the genuine message
    // still gets index 0.
    auto body_of = [](Bytes body) {
        return [body](Pair& p) { return Probe{wrap(p.alice, 0, body), p.seal(p.alice, "genuine")}; };
    };
    const Bytes chain_header = concat({Bytes{0x01}, be64(0)});

    struct Case {
        std::string name;
        AsyncReceiveError expected;
        std::function<Probe(Pair&)> make;
    };
    // Offsets follow the layouts: body byte 12 is in the ciphertext, which starts at 10, while the
    // index sits at bytes 1 + 1 = 2 to 9. An index changed to 1 is within reach, so it gets as far
    // as the tag and fails there, whereas 2001 stops at the gap limit. In an envelope, byte 7 is
    // the last of n and byte 20 lies in the ciphertext. The 1,136-byte body with flag 1 holds
    // 1,135 header bytes, one too few.
    std::vector<Case> cases = {
        {"chain message of 8 bytes", AsyncReceiveError::Malformed, body_of(concat({Bytes{0}, Bytes(8, 0x01)}))},
        {"chain message of version 2", AsyncReceiveError::Malformed, body_edit([](Bytes& b) { b[1] = 0x02; })},
        {"empty chain message", AsyncReceiveError::Malformed, body_of(Bytes{0})},
        {"replayed index", AsyncReceiveError::NoKey,
         [](Pair& p) {
             // Opened once before the probe, so Bob's counter is 1 and index 0 has no stored key.
             const Bytes first = p.seal(p.alice, "first");
             (void)open_async_message(p.bob, first);
             return Probe{first, p.seal(p.alice, "genuine")};
         }},
        {"index 2001 ahead", AsyncReceiveError::TooFarAhead,
         body_edit([](Bytes& b) { store_u64_be(b.data() + 2, 2001); })},
        {"chain ciphertext flipped", AsyncReceiveError::Unauthentic, body_edit(flip(12))},
        {"chain tag flipped", AsyncReceiveError::Unauthentic, body_edit([](Bytes& b) { b.back() ^= 0x80; })},
        {"chain index changed", AsyncReceiveError::Unauthentic,
         body_edit([](Bytes& b) { store_u64_be(b.data() + 2, 1); })},
        {"7-byte envelope", AsyncReceiveError::BadEnvelope, envelope_edit([](Bytes& b) { b.resize(7); })},
        {"8-byte envelope", AsyncReceiveError::BadEnvelope, envelope_edit([](Bytes& b) { b.resize(8); })},
        {"65,537-byte envelope", AsyncReceiveError::BadEnvelope, envelope_edit([](Bytes& b) { b.resize(65537); })},
        {"n flipped", AsyncReceiveError::BadEnvelope, envelope_edit(flip(7))},
        {"envelope ciphertext flipped", AsyncReceiveError::BadEnvelope, envelope_edit(flip(20))},
        {"envelope tag flipped", AsyncReceiveError::BadEnvelope, envelope_edit([](Bytes& b) { b.back() ^= 0x01; })},
        {"envelope of another sender", AsyncReceiveError::BadEnvelope,
         [](Pair& p) {
             // The identities are the same but the root differs, so the envelope key does too.
             OfflineChannel stranger = new_offline_channel(random_secret<32>(), p.alice_id.public_key(),
                                                           p.bob_id.public_key());
             return Probe{*seal_async_message(stranger, as_bytes("x")), p.seal(p.alice, "genuine")};
         }},
        {"padded body of 3 bytes", AsyncReceiveError::BadEnvelope,
         [](Pair& p) {
             // Shorter than the 4-byte length field in front of a padded body.
             return Probe{wrap_padded(p.alice, 0, Bytes{0, 0, 0}), p.seal(p.alice, "genuine")};
         }},
        {"body length 0", AsyncReceiveError::BadEnvelope,
         [](Pair& p) {
             // All zeros, so the length field says 0, and a body without even a flag byte is
             // refused.
             return Probe{wrap_padded(p.alice, 0, Bytes(256, 0)), p.seal(p.alice, "genuine")};
         }},
        {"body length beyond the padding", AsyncReceiveError::BadEnvelope,
         [](Pair& p) {
             // The length field claims 253 bytes where 252 follow it, one more than is there.
             return Probe{wrap_padded(p.alice, 0, concat({be32(253), Bytes(252, 0)})), p.seal(p.alice, "genuine")};
         }},
        {"prekey flag 2", AsyncReceiveError::BadEnvelope, body_edit([](Bytes& b) { b[0] = 2; })},
        {"prekey flag 1 with a 1,136-byte body", AsyncReceiveError::BadEnvelope,
         body_of(concat({Bytes{1}, Bytes(1135, 0)}))},
    };
    for (const auto& c : cases) {
        // A fresh pair for each case, so no case inherits counters or keys from the one before.
        Pair p;
        Probe probe = c.make(p);
        // Copied after make() has run, because the replay case has already moved Bob's channel by
        // then.
        const OfflineChannel before = p.bob;
        EXPECT_EQ(text(open_async_message(p.bob, probe.refused)), code(c.expected)) << c.name;
        EXPECT_TRUE(p.bob == before) << c.name << ": the channel changed";
        // Shows that the refusal neither used up the key nor moved the chain.
        EXPECT_EQ(text(open_async_message(p.bob, probe.genuine)), "genuine") << c.name;
    }
}

TEST(OfflineChannel, PrekeyIsMixedInAndUsedUpOnlyWhenItsMessageOpens) {
    Pair p;
    // The second prekey is kept for the message that arrives too early further down.
    const auto prekeys = p.bob_prekeys(2);
    const PublicPrekey& prekey = prekeys[0];
    const Key32 unmixed = p.alice.send_chain_key;

    const Bytes envelope = p.seal(p.alice, "with prekey", &prekey);
    EXPECT_NE(p.alice.send_chain_key, Key32(hmac_sha256(unmixed.view(), {as_bytes("wendlar/v1/async/chain")})))
        << "the chain was mixed before the step";
    const Bytes body = unwrap(p.alice, envelope);
    // Flag, prekey header, chain header, the 11 characters of the plaintext and the tag: 1,173
    // bytes.
    ASSERT_EQ(body.size(), 1u + 1136 + 9 + 11 + 16);
    EXPECT_EQ(body[0], 1);
    // The prekey header begins with the 16-byte id.
    EXPECT_EQ(Bytes(body.begin() + 1, body.begin() + 17), Bytes(prekey.id.begin(), prekey.id.end()));
    // The chain header follows at 1 + 1136 = 1137; the index is still 0, as mixing does not move
    // the counter.
    EXPECT_EQ(Bytes(body.begin() + 1137, body.begin() + 1146), concat({Bytes{0x01}, be64(0)}));
    // The sender can tell which prekey its own queued envelope spent; not
    // for one without a prekey, nor from the receiving side's keys.
    EXPECT_EQ(sent_envelope_prekey(p.alice, envelope), prekey.id);
    // A copy, so that the extra message does not advance Alice's real chain, which Bob has to
    // follow below.
    OfflineChannel later = p.alice;
    EXPECT_FALSE(sent_envelope_prekey(later, p.seal(later, "without")));
    // Bob's send envelope key belongs to the other direction, so the envelope does not open for
    // him here.
    EXPECT_FALSE(sent_envelope_prekey(p.bob, envelope));

    // A copy of Bob's channel taken before the prekey was published cannot
    // follow, and neither can one holding another secret under that id.
    {
        OfflineChannel no_secret = p.bob;
        no_secret.prekeys.clear();
        EXPECT_EQ(text(open_async_message(no_secret, envelope)), code(AsyncReceiveError::UnknownPrekey));
        OfflineChannel other_secret = p.bob;
        const OneTimePrekey impostor = generate_prekey(p.bob_id, kExpiry);
        // Replaces one of the two secrets. ML-KEM decapsulation with a wrong key yields a
        // different shared secret rather than an error, so the mismatch shows only when the chain
        // message fails to authenticate.
        other_secret.prekeys.at(prekey.id).mlkem_secret = impostor.secret.mlkem_secret;
        EXPECT_EQ(text(open_async_message(other_secret, envelope)), code(AsyncReceiveError::Unauthentic));
    }

    // A chain message that does not authenticate inside a valid envelope:
    // refused, and the prekey stays for the genuine one.
    Bytes forged_body = body;
    // The chain ciphertext starts at byte 1146, so this flips a bit in its fifth byte and leaves
    // the prekey header intact.
    forged_body[1150] ^= 0x01;
    const OfflineChannel before = p.bob;
    EXPECT_EQ(text(open_async_message(p.bob, wrap(p.alice, 0, forged_body))), code(AsyncReceiveError::Unauthentic));
    EXPECT_TRUE(p.bob == before);
    // A header whose decapsulation fails (an ephemeral key of small order).
    Bytes bad_header = body;
    // Bytes 17 to 48 of the body, right after the flag and the id, hold the ephemeral X25519 key.
    std::fill(bad_header.begin() + 17, bad_header.begin() + 49, 0);
    EXPECT_EQ(text(open_async_message(p.bob, wrap(p.alice, 0, bad_header))), code(AsyncReceiveError::BadEnvelope));
    EXPECT_TRUE(p.bob == before);
    EXPECT_EQ(text(open_async_message(p.bob, envelope)), "with prekey");
    EXPECT_FALSE(p.bob.prekeys.contains(prekey.id));
    EXPECT_EQ(p.bob.prekeys.size(), 1u);
    // Bob mixed and stepped exactly as Alice did, so the chain keys agree again.
    EXPECT_EQ(p.bob.recv_chain_key, p.alice.send_chain_key);

    // Messages after the mixed one go on in the mixed chain.
    EXPECT_EQ(text(open_async_message(p.bob, p.seal(p.alice, "after"))), "after");

    // A prekey message while an earlier index is missing does not open (the
    // mix sits at the receive counter); once the gap is filled it does.
    const Bytes plain_one = p.seal(p.alice, "plain");
    // Mixed at index 3, after the plain message at index 2.
    const Bytes mixed_two = p.seal(p.alice, "mixed", &prekeys[1]);
    const OfflineChannel waiting = p.bob;
    // Bob is still at counter 2 and mixes there, one step earlier than Alice did, so he arrives at
    // a different message key.
    EXPECT_EQ(text(open_async_message(p.bob, mixed_two)), code(AsyncReceiveError::Unauthentic));
    EXPECT_TRUE(p.bob == waiting);
    EXPECT_EQ(text(open_async_message(p.bob, plain_one)), "plain");
    EXPECT_EQ(text(open_async_message(p.bob, mixed_two)), "mixed");
    EXPECT_TRUE(p.bob.prekeys.empty());
    // The prekey is looked up before the chain index is considered, so the replay gives
    // UnknownPrekey and not NoKey.
    EXPECT_EQ(text(open_async_message(p.bob, envelope)), code(AsyncReceiveError::UnknownPrekey)) << "used up";
}

TEST(OfflineChannel, UnusablePrekeyLeavesTheSenderUnchanged) {
    Pair p;
    PublicPrekey prekey = p.bob_prekeys(1)[0];
    // One byte short, so encapsulation cannot use the key.
    prekey.mlkem_public.pop_back();
    const OfflineChannel before = p.alice;
    const auto refused = seal_async_message(p.alice, as_bytes("x"), &prekey);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AsyncSealError::PrekeyUnusable);
    // Neither the mix nor the counter step may have happened, or the next message would not open
    // for the receiver.
    EXPECT_TRUE(p.alice == before);
    prekey.mlkem_public.push_back(0);  // 1,184 bytes again, but an all-zero X25519 key
    prekey.x25519_public.fill(0);
    EXPECT_EQ(seal_async_message(p.alice, as_bytes("x"), &prekey).error(), AsyncSealError::PrekeyUnusable);
    EXPECT_TRUE(p.alice == before);
}

// The largest plaintexts fill the largest padded body whose envelope stays
// within 65,536 bytes; that envelope opens and is kept in the outbox. One
// byte more would take the padding to the next block and the envelope past
// what the receiver and the stored channel accept, so it is refused before
// the chain moves.
TEST(OfflineChannel, PlaintextSizeIsBoundedBeforeTheChainMoves) {
    for (const bool with_prekey : {false, true}) {
        SCOPED_TRACE(with_prekey ? "with prekey" : "without prekey");
        Pair p;
        const auto prekeys = p.bob_prekeys(1);
        const PublicPrekey* prekey = with_prekey ? &prekeys[0] : nullptr;
        // The largest padded body is 65,280 bytes. Less the 4-byte length, the flag, the 9-byte
        // chain header and the 16-byte tag this leaves 65,250, and less the 1,136-byte prekey
        // header 64,114. One byte more would pad to 65,536 and give an envelope of 65,560.
        const std::size_t largest = with_prekey ? 64114 : 65250;

        const OfflineChannel before = p.alice;
        const Bytes too_long(largest + 1, 'x');
        const auto refused = seal_async_message(p.alice, too_long, prekey);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), AsyncSealError::PlaintextTooLong);
        // With a prekey this also shows that the length is checked before the prekey is mixed in.
        EXPECT_TRUE(p.alice == before);

        const Bytes fits(largest, 'y');
        auto envelope = seal_async_message(p.alice, fits, prekey);
        ASSERT_TRUE(envelope);
        EXPECT_EQ(envelope->size(), 8u + 65280 + 16);
        p.alice.outbox.push_back({*envelope, 0, false});
        // Goes through both size checks, the encoder's and the decoder's.
        auto reloaded = p.reload(p.alice, false);
        ASSERT_TRUE(reloaded) << "a full-size envelope is kept";
        EXPECT_EQ(reloaded->outbox, p.alice.outbox);
        auto opened = open_async_message(p.bob, *envelope);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, fits);
    }
}

// A stored channel built by hand from its documented layout.
struct StoredForm {
    Key32 send_chain = random_secret<32>();
    Key32 recv_chain = random_secret<32>();
    // Written in the order given, expired ones included, so a test can present input that the
    // encoder would not produce.
    std::vector<PrekeySecret> secrets;
    std::vector<OutboxEntry> outbox;
    // Runs parallel to outbox and holds the raw byte to write, as the bool in OutboxEntry cannot
    // express a value such as 7. Use add_entry to keep the two in step.
    std::vector<std::uint8_t> delivered_bytes;
    std::vector<PublicPrekey> peer_prekeys;  // written from version 2 on
    Bytes trailer;
    std::uint8_t version = 1;

    // SIZE_MAX stands for the real count; another value is written in its place, to make a count
    // that disagrees with the items following it.
    Bytes bytes(std::size_t prekey_count_field = SIZE_MAX, std::size_t outbox_count_field = SIZE_MAX) const {
        ByteWriter w;
        // Two different counters, 41 for sending and 17 for receiving, so that swapping them would
        // be noticed.
        w.u8(version).bytes(send_chain).u64(41).bytes(recv_chain).u64(17);
        w.u32(static_cast<std::uint32_t>(prekey_count_field == SIZE_MAX ? secrets.size() : prekey_count_field));
        for (const auto& s : secrets) w.bytes(encode_prekey_secret(s));
        w.u32(static_cast<std::uint32_t>(outbox_count_field == SIZE_MAX ? outbox.size() : outbox_count_field));
        for (std::size_t i = 0; i < outbox.size(); ++i)
            w.u64(outbox[i].index)
                .u8(delivered_bytes[i])
                .u32(static_cast<std::uint32_t>(outbox[i].envelope.size()))
                .bytes(outbox[i].envelope);
        // Also true for version 3, so that form differs from version 2 in its version byte alone.
        if (version >= 2) {
            w.u32(static_cast<std::uint32_t>(peer_prekeys.size()));
            for (const auto& p : peer_prekeys) w.bytes(encode_public_prekey(p));
        }
        w.bytes(trailer);
        return std::move(w).take();
    }
    void add_secret(std::uint64_t expiry) {
        PrekeySecret s;
        s.id = random_array<kPrekeyIdSize>();
        s.expiry = expiry;
        s.x25519_secret = random_secret<32>();
        secrets.push_back(std::move(s));
    }
    void add_entry(std::size_t envelope_size, std::uint8_t delivered = 0) {
        // Indices start at 3, so an index mistaken for the position in the outbox would show up.
        outbox.push_back({Bytes(envelope_size, 0xee), outbox.size() + 3, delivered != 0});
        delivered_bytes.push_back(delivered);
    }
};

TEST(OfflineChannel, StoredFormRoundTrip) {
    Pair p;
    StoredForm form;
    form.add_secret(kExpiry);
    form.add_secret(kNow);  // expires at the decoding time
    form.add_secret(kExpiry + 5);
    form.add_entry(100, 0);
    form.add_entry(0, 7);  // any nonzero byte reads as delivered
    const Bytes stored = form.bytes();

    // Loaded as Bob, so the derived envelope keys can be compared with p.bob below; the chain keys
    // come from the form instead.
    auto ch = decode_offline_channel(p.root, p.bob_id.public_key(), p.alice_id.public_key(), kNow, stored);
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->send_chain_key, form.send_chain);
    EXPECT_EQ(ch->send_counter, 41u);
    EXPECT_EQ(ch->recv_chain_key, form.recv_chain);
    EXPECT_EQ(ch->recv_counter, 17u);
    EXPECT_EQ(ch->outbox, form.outbox);
    EXPECT_TRUE(ch->outbox[1].delivered);
    ASSERT_EQ(ch->prekeys.size(), 2u);
    // An expiry equal to the loading time already counts as expired.
    EXPECT_FALSE(ch->prekeys.contains(form.secrets[1].id));
    EXPECT_EQ(ch->prekeys.at(form.secrets[0].id), form.secrets[0]);
    EXPECT_TRUE(ch->recv_skipped.empty());
    EXPECT_EQ(ch->send_env_key, p.bob.send_env_key) << "envelope keys derived again";
    EXPECT_EQ(ch->recv_env_key, p.bob.recv_env_key);

    // Encoding again: the expired secret gone, the rest in id order, delivered as 1.
    StoredForm canonical = form;
    // Removes the secret that expired at kNow, which loading dropped.
    canonical.secrets.erase(canonical.secrets.begin() + 1);
    std::sort(canonical.secrets.begin(), canonical.secrets.end(),
              [](const PrekeySecret& a, const PrekeySecret& b) { return a.id < b.id; });
    canonical.delivered_bytes[1] = 1;
    const auto encoded = encode_offline_channel(*ch);
    ASSERT_TRUE(encoded);
    // Equal byte for byte, so field order, counts and widths are checked as well as the values.
    EXPECT_EQ(encoded->raw(), canonical.bytes());

    // A loaded channel goes on where it was, in both directions.
    auto alice = p.reload(p.alice, false);
    ASSERT_TRUE(alice);
    // Holds for a fresh channel, which has no skipped keys to lose.
    EXPECT_TRUE(*alice == p.alice);
    const Bytes envelope = p.seal(*alice, "after reload");
    auto bob = p.reload(p.bob, true);
    ASSERT_TRUE(bob);
    EXPECT_EQ(text(open_async_message(*bob, envelope)), "after reload");
}

// The contact's prekeys that a sender keeps come back in their order and
// are written as they were read; without any the channel is written in the
// form of version 1.
TEST(OfflineChannel, StoredFormKeepsTheContactsPrekeys) {
    Pair p;
    StoredForm form;
    form.version = 2;
    form.add_secret(kExpiry);
    form.add_entry(100);
    // Generated with Alice's identity because the form is loaded as Bob, whose peer is Alice. The
    // differing expiries help tell the two apart.
    for (int i = 0; i < 2; ++i) form.peer_prekeys.push_back(generate_prekey(p.alice_id, kExpiry + i).public_prekey);
    const Bytes stored = form.bytes();
    auto ch = decode_offline_channel(p.root, p.bob_id.public_key(), p.alice_id.public_key(), kNow, stored);
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->peer_prekeys, form.peer_prekeys);
    EXPECT_EQ(ch->outbox, form.outbox);
    const auto encoded = encode_offline_channel(*ch);
    ASSERT_TRUE(encoded);
    // A single unexpired secret and a delivered byte of 0 are already in the form the encoder
    // writes, so no canonical copy is needed here.
    EXPECT_EQ(encoded->raw(), stored);

    ch->peer_prekeys.clear();
    StoredForm without = form;
    without.version = 1;
    without.peer_prekeys.clear();
    // With the list emptied, the version byte goes back to 1 and the count goes too, rather than a
    // count of 0 being written.
    EXPECT_EQ(encode_offline_channel(*ch)->raw(), without.bytes());
}

TEST(OfflineChannel, StoredFormLimits) {
    Pair p;
    auto decodes = [&](const Bytes& stored) {
        return decode_offline_channel(p.root, p.bob_id.public_key(), p.alice_id.public_key(), kNow, stored).has_value();
    };
    // Sits exactly on all of these limits at once, so that adding one item to a copy isolates the
    // limit being tested.
    StoredForm at_limit;
    for (std::size_t i = 0; i < kMaxStoredPrekeys; ++i) at_limit.add_secret(kExpiry);
    // One entry fewer than allowed, leaving room for the full-size one added next.
    for (std::size_t i = 0; i < kMaxOutboxEntries - 1; ++i) at_limit.add_entry(1);
    at_limit.add_entry(65536);
    EXPECT_TRUE(decodes(at_limit.bytes())) << "512 secrets, 256 entries, a 65,536-byte envelope";

    StoredForm more_secrets = at_limit;
    more_secrets.add_secret(kExpiry);
    StoredForm more_entries = at_limit;
    more_entries.add_entry(1);
    StoredForm big_entry;
    big_entry.add_entry(65537);
    StoredForm trailing;
    trailing.trailer = {0};
    StoredForm version3;
    version3.version = 3;
    StoredForm too_many_peer_prekeys;
    too_many_peer_prekeys.version = 2;
    // The same prekey repeated 65 times will do, because the count is refused before any item is
    // read.
    too_many_peer_prekeys.peer_prekeys.assign(kMaxPeerPrekeys + 1, generate_prekey(p.alice_id, kExpiry).public_prekey);
    StoredForm version2;
    version2.version = 2;
    Bytes no_peer_prekey_count = version2.bytes();
    // With no prekeys listed, the last 4 bytes are the count itself.
    no_peer_prekey_count.resize(no_peer_prekey_count.size() - 4);
    StoredForm one_secret;
    one_secret.add_secret(kExpiry);
    // No secrets and no entries: 89 bytes, the shortest accepted form.
    const Bytes minimal = StoredForm{}.bytes();
    // Each input breaks one rule. 84 bytes is one short of the fixed part, and dropping the final
    // byte cuts into the outbox count. A count of 2 with one secret, or 1 with no entry, asks for
    // more bytes than are left.
    struct Case {
        const char* name;
        Bytes stored;
    } refused[] = {
        {"513 prekey secrets", more_secrets.bytes()},
        {"257 outbox entries", more_entries.bytes()},
        {"an entry of 65,537 bytes", big_entry.bytes()},
        {"one trailing byte", trailing.bytes()},
        {"version 3", version3.bytes()},
        {"65 of the contact's prekeys", too_many_peer_prekeys.bytes()},
        {"version 2 without the count of the contact's prekeys", no_peer_prekey_count},
        {"84 bytes", Bytes(minimal.begin(), minimal.begin() + 84)},
        {"no outbox count", Bytes(minimal.begin(), minimal.end() - 1)},
        {"a prekey count beyond the secrets", one_secret.bytes(2)},
        {"an outbox count beyond the entries", StoredForm{}.bytes(SIZE_MAX, 1)},
    };
    // The base of several refused inputs must itself load, or their refusals would prove nothing.
    EXPECT_TRUE(decodes(minimal));
    for (const auto& c : refused) EXPECT_FALSE(decodes(c.stored)) << c.name;

    // The encoder refuses the same channels instead of writing what could not
    // be read back.
    auto ch = decode_offline_channel(p.root, p.bob_id.public_key(), p.alice_id.public_key(), kNow, at_limit.bytes());
    ASSERT_TRUE(ch);
    // The full channel encodes, so the refusals below come from the single item added to each
    // copy.
    ASSERT_TRUE(encode_offline_channel(*ch));
    OfflineChannel too_many_secrets = *ch;
    PrekeySecret extra;
    extra.id = random_array<kPrekeyIdSize>();
    // The random id makes it a new map entry, number 513; its other fields do not matter, as the
    // count is checked before anything is encoded.
    too_many_secrets.prekeys.emplace(extra.id, extra);
    OfflineChannel too_many_entries = *ch;
    too_many_entries.outbox.push_back({Bytes(1), 999, false});
    OfflineChannel oversized = p.bob;
    // A single entry, so it is the envelope's size and not the number of entries that is refused.
    oversized.outbox.push_back({Bytes(65537), 0, false});
    EXPECT_FALSE(encode_offline_channel(too_many_secrets));
    EXPECT_FALSE(encode_offline_channel(too_many_entries));
    EXPECT_FALSE(encode_offline_channel(oversized));
    OfflineChannel too_many_peer_prekeys_kept = p.bob;
    // Reuses the 65 copies from above; their keys have the right length, which leaves the count as
    // the reason for refusal.
    too_many_peer_prekeys_kept.peer_prekeys = too_many_peer_prekeys.peer_prekeys;
    EXPECT_FALSE(encode_offline_channel(too_many_peer_prekeys_kept));
}

}  // namespace
}  // namespace wendlar
