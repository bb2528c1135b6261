/*
 * Tests the ratchet by running both ends of a session in one process and passing messages between
 * them by hand. A Session seals messages in batches and the tests deliver them in an order of
 * their choice, which is how loss, reordering and replay are produced. The cases compare the
 * derivations with a separate calculation, follow the turn of keys, try the skip limits on both
 * sides of their edges and check that a refusal leaves the receiver's state alone.
 */
#include "wendlar/core/ratchet.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core_testsupport/ratchet_wire.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {
namespace {

const ByteView kAd = as_bytes(kChatAssociatedData);

// Alice connects (initiator), Bob listens (responder), as after a handshake.
struct Session {
    // Declaration order matters: the two states are initialised from root and bob_handshake, which
    // must exist first.
    Key32 root = random_secret<32>();
    Key32 bob_handshake = random_secret<32>();
    RatchetState alice = init_ratchet(root, x25519_public(bob_handshake));
    RatchetState bob = init_responder_ratchet(root, bob_handshake);

    // Seals without delivering. Each message advances the sender's chain, so n goes on counting
    // across calls, while the number in the text starts again at 0: tag "a" gives a0, a1 and so
    // on.
    std::vector<RatchetMessage> send(RatchetState& from, int count, std::string_view tag = "m") {
        std::vector<RatchetMessage> out;
        for (int i = 0; i < count; ++i)
            out.push_back(encrypt_ratchet_message(from, as_bytes(std::string(tag) + std::to_string(i)), kAd));
        return out;
    }
};

std::string text(const std::optional<Bytes>& b) { return b ? std::string(as_text(*b)) : "<refused>"; }

TEST(Ratchet, DerivationsAndHeadersAreTheDocumentedOnes) {
    Session s;
    // A fresh initiator: a sending chain, no receiving chain, counters at 0.
    EXPECT_TRUE(has_sending_chain(s.alice));
    EXPECT_FALSE(s.alice.recv_chain);
    EXPECT_EQ(s.alice.ns, 0u);
    EXPECT_EQ(s.alice.pn, 0u);

    // The first message recomputed by hand from the handshake values.
    const Key32 dh = *derive_x25519_shared(s.alice.own_secret, x25519_public(s.bob_handshake));
    ByteArray<64> rk;
    hkdf_sha256(s.root.view(), dh.view(), as_bytes("wendlar/v1/ratchet-rk"), rk);
    const Key32 chain = Key32::from_view(ByteView(rk).subspan(32));
    const std::uint8_t one = 0x01;
    const Key32 mk(hmac_sha256(chain.view(), {ByteView(&one, 1)}));
    ByteArray<44> material;
    hkdf_sha256({}, mk.view(), as_bytes("wendlar/v1/msg"), material);
    const Key32 aead_key = Key32::from_view(material);
    Nonce nonce;
    std::copy(material.begin() + 32, material.end(), nonce.begin());

    const auto msgs = s.send(s.alice, 3);
    // 32 key bytes, then pn and n as four big-endian bytes each, both 0 for the first message.
    const Bytes header = concat({s.alice.own_public, Bytes{0, 0, 0, 0}, Bytes{0, 0, 0, 0}});
    EXPECT_EQ(msgs[0].ciphertext, seal_aead(aead_key, nonce, concat({kAd, header}), as_bytes("m0")));
    const auto encoded_header = encode_ratchet_header(msgs[0]);
    EXPECT_EQ(Bytes(encoded_header.begin(), encoded_header.end()), header);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(msgs[i].n, i);
        EXPECT_EQ(msgs[i].pn, 0u);
        EXPECT_EQ(msgs[i].ratchet_public, s.alice.own_public);
    }
    const Bytes wire = test::encode_ratchet_message(msgs[2]);
    EXPECT_EQ(Bytes(wire.begin() + 32, wire.begin() + 40), (Bytes{0, 0, 0, 0, 0, 0, 0, 2}));
    auto parsed = decode_ratchet_message(wire);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->n, 2u);
    EXPECT_EQ(parsed->ciphertext, msgs[2].ciphertext);
    EXPECT_FALSE(decode_ratchet_message(ByteView(wire).first(39)));
}

TEST(Ratchet, TurnsOfTheConversationRenewTheKeys) {
    Session s;
    EXPECT_FALSE(has_sending_chain(s.bob));
    EXPECT_THROW(encrypt_ratchet_message(s.bob, as_bytes("too early"), kAd), Fatal);

    const auto first = s.send(s.alice, 3, "a");
    EXPECT_EQ(text(decrypt_ratchet_message(s.bob, first[0], kAd)), "a0");
    ASSERT_TRUE(has_sending_chain(s.bob));
    EXPECT_NE(s.bob.own_public, x25519_public(s.bob_handshake)) << "a new key pair at the first receive";

    const auto reply = s.send(s.bob, 1, "b");
    EXPECT_EQ(reply[0].ratchet_public, s.bob.own_public);
    EXPECT_EQ(reply[0].pn, 0u);
    EXPECT_EQ(reply[0].n, 0u);
    EXPECT_EQ(text(decrypt_ratchet_message(s.alice, reply[0], kAd)), "b0");

    const auto second = s.send(s.alice, 1, "c");
    EXPECT_NE(second[0].ratchet_public, first[0].ratchet_public);
    EXPECT_EQ(second[0].pn, 3u) << "the length of Alice's first chain";
    EXPECT_EQ(second[0].n, 0u);
    // Bob stores the keys of a1 and a2 on the way to the new chain; they still open.
    EXPECT_EQ(text(decrypt_ratchet_message(s.bob, second[0], kAd)), "c0");
    EXPECT_EQ(s.bob.skipped.size(), 2u);
    // Taken in reverse order, since a stored key is found by ratchet key and n, not by arrival.
    // Each is erased once it has opened its message.
    EXPECT_EQ(text(decrypt_ratchet_message(s.bob, first[2], kAd)), "a2");
    EXPECT_EQ(text(decrypt_ratchet_message(s.bob, first[1], kAd)), "a1");
    EXPECT_TRUE(s.bob.skipped.empty());
}

TEST(Ratchet, OutOfOrderDeliveryWithinAChain) {
    Session s;
    const auto msgs = s.send(s.alice, 5);
    // Message 4 comes first and stores keys 0 to 3. The other four open from the store, so nr is 5
    // from the first delivery on.
    for (int i : {4, 0, 3, 1, 2})
        EXPECT_EQ(text(decrypt_ratchet_message(s.bob, msgs[i], kAd)), "m" + std::to_string(i));
    EXPECT_TRUE(s.bob.skipped.empty());
    EXPECT_EQ(s.bob.nr, 5u);
}

// Every refused message leaves the receiver's state exactly as it was, and a
// genuine message that was due still opens afterwards.
TEST(Ratchet, RefusalsLeaveTheStateUnchanged) {
    // refused must fail and leave Bob as he was; still_opens is delivered afterwards to show that
    // the refusal used up nothing.
    struct Probe {
        RatchetMessage refused;
        RatchetMessage still_opens;
    };
    // Builds a case from one message: the edited copy is to be refused and the original must open
    // after it.
    auto altered = [](std::function<void(RatchetMessage&)> edit) {
        return [edit](Session& s) {
            auto m = s.send(s.alice, 1)[0];
            RatchetMessage bad = m;
            edit(bad);
            return Probe{bad, m};
        };
    };
    struct Case {
        const char* name;
        std::function<Probe(Session&)> make;
        ByteView ad = kAd;
    } cases[] = {
        {"n = nr + 257 in the first chain",
         [](Session& s) {
             auto m = s.send(s.alice, 258);
             // nr is 0, so n = 257 is one past the limit and n = 256 lies on it.
             return Probe{m[257], m[256]};
         }},
        {"n = nr + 257 later in a chain",
         [](Session& s) {
             auto m = s.send(s.alice, 260);
             (void)decrypt_ratchet_message(s.bob, m[0], kAd);
             (void)decrypt_ratchet_message(s.bob, m[1], kAd);  // nr = 2
             return Probe{m[259], m[258]};
         }},
        {"the store would pass 2000 keys",
         [](Session& s) {
             auto m = s.send(s.alice, 13);
             (void)decrypt_ratchet_message(s.bob, m[0], kAd);  // nr = 1
             // Filler entries that match none of the messages. m[12] would store keys 1 to 11 and
             // reach 1990 + 11 = 2001; m[11] stores ten and reaches 2000.
             for (std::uint32_t i = 0; i < 1990; ++i) s.bob.skipped.emplace(SkippedKeyId{{}, i}, Key32{});
             return Probe{m[12], m[11]};  // nr + 11 refused, nr + 10 fits
         }},
        {"pn of a new ratchet key more than 256 beyond the old chain",
         [](Session& s) {
             // Bob's reply makes Alice start a new chain, whose header says that the old one had
             // 258 messages. m[1] is next on Bob's old chain, so it opens if the refused turn left
             // that chain in place.
             auto m = s.send(s.alice, 258);
             (void)decrypt_ratchet_message(s.bob, m[0], kAd);  // nr = 1
             (void)decrypt_ratchet_message(s.alice, s.send(s.bob, 1)[0], kAd);
             return Probe{s.send(s.alice, 1)[0], m[1]};  // pn = 258 > 1 + 256
         }},
        {"replay",
         [](Session& s) {
             auto m = s.send(s.alice, 2);
             (void)decrypt_ratchet_message(s.bob, m[0], kAd);
             // nr is 1 and key 0 was not stored, so the replay is tried with key 1 and fails.
             return Probe{m[0], m[1]};
         }},
        {"replay of a message opened from the store",
         [](Session& s) {
             auto m = s.send(s.alice, 3);
             (void)decrypt_ratchet_message(s.bob, m[2], kAd);
             (void)decrypt_ratchet_message(s.bob, m[0], kAd);
             // m[2] stored keys 0 and 1, and opening m[0] erased key 0. The replay finds none,
             // while key 1 is still there.
             return Probe{m[0], m[1]};
         }},
        {"stored key with a wrong tag",
         [](Session& s) {
             auto m = s.send(s.alice, 2);
             (void)decrypt_ratchet_message(s.bob, m[1], kAd);  // stores key 0
             // A failed opening must leave the stored key in the map, or the genuine message could
             // not be read afterwards.
             RatchetMessage bad = m[0];
             bad.ciphertext.back() ^= 1;
             return Probe{bad, m[0]};
         }},
        {"ratchet key altered", altered([](RatchetMessage& m) { m.ratchet_public[0] ^= 1; })},
        {"ratchet key of small order", altered([](RatchetMessage& m) { m.ratchet_public.fill(0); })},
        {"pn altered", altered([](RatchetMessage& m) { m.pn = 1; })},
        {"n altered", altered([](RatchetMessage& m) { m.n = 1; })},
        {"ciphertext altered", altered([](RatchetMessage& m) { m.ciphertext[0] ^= 1; })},
        {"ciphertext cut", altered([](RatchetMessage& m) { m.ciphertext.resize(15); })},
        {"associated data differs", altered([](RatchetMessage&) {}), as_bytes("wendlar/chat!")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        const Probe p = c.make(s);
        // Taken after make, because building a probe may already deliver messages to Bob.
        const RatchetState before = s.bob;
        EXPECT_FALSE(decrypt_ratchet_message(s.bob, p.refused, c.ad));
        EXPECT_TRUE(s.bob == before);
        EXPECT_TRUE(decrypt_ratchet_message(s.bob, p.still_opens, kAd));
    }

    // An initiator has no receiving chain for the responder's handshake key.
    Session s;
    RatchetMessage m = s.send(s.alice, 1)[0];
    // This is Bob's handshake key, which Alice already holds as remote key, so decryption sees no
    // turn and meets the missing receiving chain.
    m.ratchet_public = *s.alice.remote_public;
    const RatchetState before = s.alice;
    EXPECT_FALSE(decrypt_ratchet_message(s.alice, m, kAd));
    EXPECT_TRUE(s.alice == before);
}

TEST(Ratchet, SkipLimitsAcceptTheirEdges) {
    {  // n = nr + 256: opens and stores 256 keys.
        Session s;
        const auto m = s.send(s.alice, 257);
        EXPECT_EQ(text(decrypt_ratchet_message(s.bob, m[256], kAd)), "m256");
        EXPECT_EQ(s.bob.skipped.size(), 256u);
    }
    {  // 1,990 stored: n = nr + 10 brings the store to exactly 2,000.
        Session s;
        const auto m = s.send(s.alice, 11);
        for (std::uint32_t i = 0; i < 1990; ++i) s.bob.skipped.emplace(SkippedKeyId{{}, i}, Key32{});
        EXPECT_EQ(text(decrypt_ratchet_message(s.bob, m[10], kAd)), "m10");
        EXPECT_EQ(s.bob.skipped.size(), kMaxSkippedKeys);
    }
    {  // pn = old nr + 256 across a ratchet step; the old chain's keys then open.
        Session s;
        const auto m = s.send(s.alice, 257);
        ASSERT_TRUE(decrypt_ratchet_message(s.bob, m[0], kAd));  // nr = 1
        ASSERT_TRUE(decrypt_ratchet_message(s.alice, s.send(s.bob, 1)[0], kAd));
        // With nr = 1, pn = 257 is the largest jump allowed; keys 1 to 256 of the old chain are
        // stored on the way.
        const auto next = s.send(s.alice, 1, "n")[0];
        ASSERT_EQ(next.pn, 257u);
        EXPECT_EQ(text(decrypt_ratchet_message(s.bob, next, kAd)), "n0");
        EXPECT_EQ(s.bob.skipped.size(), 256u);
        EXPECT_EQ(text(decrypt_ratchet_message(s.bob, m[200], kAd)), "m200");
    }
}

TEST(Ratchet, OldChainsOpenOnlyWhatWasStored) {
    Session s;
    const auto a = s.send(s.alice, 3, "a");
    ASSERT_TRUE(decrypt_ratchet_message(s.bob, a[0], kAd));
    // Several turns later, a1 (stored when Bob moved on) still opens.
    for (int turn = 0; turn < 3; ++turn) {
        // Bob's message turns Alice's ratchet and her answer turns his. The first answer carries
        // pn = 3 and makes Bob store a1 and a2; the later ones carry pn = 1 and add nothing.
        ASSERT_TRUE(decrypt_ratchet_message(s.alice, s.send(s.bob, 1, "b")[0], kAd));
        ASSERT_TRUE(decrypt_ratchet_message(s.bob, s.send(s.alice, 1, "c")[0], kAd));
    }
    EXPECT_EQ(text(decrypt_ratchet_message(s.bob, a[1], kAd)), "a1");
    // A message of an old chain beyond what Alice said she had sent (pn = 3)
    // was never stored.
    const RatchetState before = s.bob;
    // The old ratchet key is no longer the current one and no key for n = 3 is stored, so
    // decryption takes this for a new turn. That work happens on a copy and the tag fails, which
    // is why a2 still opens below.
    RatchetMessage forged = a[2];
    forged.n = 3;
    EXPECT_FALSE(decrypt_ratchet_message(s.bob, forged, kAd));
    EXPECT_TRUE(s.bob == before);
    EXPECT_EQ(text(decrypt_ratchet_message(s.bob, a[2], kAd)), "a2");
}

}  // namespace
}  // namespace wendlar
