/*
 * Tests the handshake with both sides in one process, where Pair holds the identities, the
 * responder's keys and the initiator's answer. The first test follows a full exchange and
 * recomputes its keys from the primitives, so an error made identically on both sides still shows.
 * The others alter one message at a time, first the authentication, then the hello, then the
 * confirm, and expect a refusal. The last checks the emoji string against its own table and nibble
 * order.
 */
#include "wendlar/core/handshake.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <vector>

#include "wendlar/core/crypto.hpp"
#include "wendlar/core/utf8.hpp"

namespace wendlar {
namespace {

// Both halves in memory.
struct Pair {
    // Members are initialised in declaration order, and `initiator` reads `hello` and
    // `initiator_id`, so it must stay below them. `hello` is a copy that remains usable after a
    // test has moved `keys` away.
    Identity initiator_id = generate_identity();
    Identity responder_id = generate_identity();
    HandshakeKeys keys = generate_handshake_keys();
    Hello hello = keys.hello;
    std::optional<InitiatorHandshake> initiator = build_handshake_auth(hello, initiator_id);
};

TEST(Handshake, BothSidesAgreeOnKeyRootAndEmoji) {
    Pair run;
    ASSERT_TRUE(run.initiator);
    const Bytes auth_bytes = encode_handshake_auth(run.initiator->auth);
    ASSERT_EQ(auth_bytes.size(), kHandshakeAuthSize);
    auto auth = decode_handshake_auth(auth_bytes);
    ASSERT_TRUE(auth);

    // What the session key is made of, recomputed from the primitives.
    const Key32 x_shared = *derive_x25519_shared(run.keys.x25519_secret, auth->ephemeral_public);
    const Key32 kem_shared = *mlkem_decapsulate(run.keys.mlkem_secret, auth->ciphertext);
    // The hello is cut at 32 bytes, its X25519 key, because the ephemeral key stands between its
    // two halves in the transcript.
    const Bytes transcript = concat(
        {ByteView(run.hello).first(32), auth->ephemeral_public, ByteView(run.hello).subspan(32), auth->ciphertext});
    ASSERT_EQ(transcript.size(), kTranscriptSize);
    EXPECT_EQ(Bytes(run.initiator->transcript.begin(), run.initiator->transcript.end()), transcript);
    const Key32 expected_session = hkdf_sha256_key({}, concat({x_shared.view(), kem_shared.view()}),
                                                   concat({as_bytes("wendlar/v1/hybrid-kem"), transcript}));
    EXPECT_EQ(run.initiator->session_key, expected_session);
    EXPECT_EQ(decapsulate_hybrid(run.keys, auth->ciphertext, auth->ephemeral_public), expected_session);
    // The initiator signed label || 0x00 || transcript.
    EXPECT_TRUE(verify_ed25519(run.initiator_id.public_key(),
                               concat({as_bytes("wendlar/handshake-auth/v1"), Bytes{0x00}, transcript}),
                               auth->signature));

    // Copied now because the next call takes the keys away.
    const Key32 hello_secret = run.keys.x25519_secret;
    auto responder = accept_handshake_auth(std::move(run.keys), *auth, run.responder_id);
    ASSERT_TRUE(responder);
    EXPECT_EQ(responder->session_key, expected_session);
    EXPECT_EQ(responder->peer_identity, run.initiator_id.public_key());
    EXPECT_EQ(responder->own_identity, run.responder_id.public_key());
    EXPECT_EQ(responder->x25519_secret, hello_secret) << "the hello's key becomes the first ratchet key";
    EXPECT_EQ(x25519_public(responder->x25519_secret), *ByteReader(run.hello).array<32>());

    const HandshakeConfirm confirm = encode_handshake_confirm(*responder);
    EXPECT_EQ(check_handshake_confirm(*run.initiator, confirm), run.responder_id.public_key());

    const Key32 root_i = derive_pairwise_root(run.initiator->session_key);
    const Key32 root_r = derive_pairwise_root(responder->session_key);
    EXPECT_EQ(root_i, root_r);
    // Compared as hex because one side is a Key32 and the other a bare digest.
    EXPECT_EQ(to_hex(root_i.view()),
              to_hex(hmac_sha256(expected_session.view(), {as_bytes("wendlar/v1/pairwise-root")})));
    EXPECT_NE(root_i, expected_session);
    EXPECT_EQ(derive_safety_emoji(root_i), derive_safety_emoji(root_r));

    // A second handshake between the same identities gives another key.
    Pair again;
    ASSERT_TRUE(again.initiator);
    EXPECT_NE(again.initiator->session_key, run.initiator->session_key);
}

TEST(Handshake, ATamperedAuthenticationIsRefused) {
    struct Case {
        const char* name;
        // The edit also receives the Pair, so that a case can sign again with the initiator's real
        // identity.
        std::function<void(HandshakeAuth&, const Pair&)> edit;
    } cases[] = {
        {"ephemeral key", [](HandshakeAuth& a, const Pair&) { a.ephemeral_public[3] ^= 0x01; }},
        {"ciphertext", [](HandshakeAuth& a, const Pair&) { a.ciphertext[500] ^= 0x01; }},
        {"identity key", [](HandshakeAuth& a, const Pair&) { a.identity_public = generate_identity().public_key(); }},
        {"signature", [](HandshakeAuth& a, const Pair&) { a.signature[10] ^= 0x01; }},
        {"signature with role 0x01",
         [](HandshakeAuth& a, const Pair& r) {
             // The transcript and the signer are right here; only the role byte differs, which
             // shows that this byte is really covered.
             a.signature = r.initiator_id.sign(
                 handshake_signed_message(HandshakeRole::Responder, r.initiator->transcript));
         }},
        {"identity key not a point",
         [](HandshakeAuth& a, const Pair&) {
             a.identity_public.fill(0);
             a.identity_public[0] = 2;
         }},
        {"ephemeral key of small order, validly signed",
         [](HandshakeAuth& a, const Pair& r) {
             a.ephemeral_public.fill(0);
             const Transcript t = build_handshake_transcript(ByteView(r.hello).first(32), a.ephemeral_public,
                                                             ByteView(r.hello).subspan(32), a.ciphertext);
             // Signing the altered transcript gets the message past the signature check, so the
             // refusal has to come from the X25519 step in decapsulate_hybrid.
             a.signature = r.initiator_id.sign(handshake_signed_message(HandshakeRole::Initiator, t));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair run;
        ASSERT_TRUE(run.initiator);
        HandshakeAuth auth = run.initiator->auth;
        c.edit(auth, run);
        HandshakeKeys& keys = run.keys;
        // The parameter is taken by value, so the move empties `keys` before any check runs, even
        // for a message that is then refused.
        EXPECT_FALSE(accept_handshake_auth(std::move(keys), auth, run.responder_id));
        // The consumed keys leave no usable secret behind.
        EXPECT_EQ(keys.x25519_secret, Key32{});
        EXPECT_EQ(keys.mlkem_secret, MlKemSecretKey{});
    }

    // An authentication made against another responder's hello.
    Pair a, b;
    ASSERT_TRUE(b.initiator);
    // The signature is valid for b's hello, but the responder builds its transcript from a's, so
    // the two messages differ.
    EXPECT_FALSE(accept_handshake_auth(std::move(a.keys), b.initiator->auth, a.responder_id));

    // Lengths are exact.
    const Bytes enc = encode_handshake_auth(a.initiator->auth);
    // The full message has 32 + 1088 + 32 + 64 = 1216 bytes, so this one is a byte short and the
    // next a byte long.
    EXPECT_FALSE(decode_handshake_auth(ByteView(enc).first(1215)));
    EXPECT_FALSE(decode_handshake_auth(concat({enc, Bytes{0}})));
}

TEST(Handshake, ABadHelloIsRefusedAndAnAlteredOneIsCaught) {
    const Identity id = generate_identity();
    const HandshakeKeys keys = generate_handshake_keys();
    // Edits a copy, so each case starts from the same valid hello.
    auto edited = [&](std::function<void(Bytes&)> f) {
        Bytes h(keys.hello.begin(), keys.hello.end());
        f(h);
        return h;
    };
    // X25519 key of small order; an ML-KEM coefficient of q (3329 = 0xd01 in the
    // first twelve bits); a short hello.
    EXPECT_FALSE(build_handshake_auth(edited([](Bytes& h) { std::fill(h.begin(), h.begin() + 32, 0); }), id));
    EXPECT_FALSE(build_handshake_auth(edited([](Bytes& h) {
                                          // The coefficient takes its low eight bits from this
                                          // byte and its top four from the low half of the next.
                                          // The high half of that byte belongs to the second
                                          // coefficient and is kept.
                                          h[32] = 0x01;
                                          h[33] = static_cast<std::uint8_t>((h[33] & 0xf0) | 0x0d);
                                      }),
                                      id));
    EXPECT_FALSE(build_handshake_auth(edited([](Bytes& h) { h.pop_back(); }), id));

    // A hello whose encapsulation key was swapped in transit (still well formed):
    // the transcripts differ, so the responder refuses the signature.
    Pair run;
    const HandshakeKeys other = generate_handshake_keys();
    Bytes swapped = concat({ByteView(run.hello).first(32), ByteView(other.hello).subspan(32)});
    auto initiator = build_handshake_auth(swapped, run.initiator_id);
    // The initiator cannot notice the swap, since any well-formed key can be encapsulated to.
    // Detection is left to the responder, which uses its own copy of the ML-KEM key.
    ASSERT_TRUE(initiator);
    EXPECT_FALSE(accept_handshake_auth(std::move(run.keys), initiator->auth, run.responder_id));
}

TEST(Handshake, ATamperedConfirmIsRefused) {
    Pair run;
    ASSERT_TRUE(run.initiator);
    const Transcript transcript = run.initiator->transcript;
    auto responder = accept_handshake_auth(std::move(run.keys), run.initiator->auth, run.responder_id);
    ASSERT_TRUE(responder);
    const HandshakeConfirm good = encode_handshake_confirm(*responder);
    // Shows that the unaltered confirm passes, so that the refusals below come from the edits.
    ASSERT_TRUE(check_handshake_confirm(*run.initiator, good));

    const Signature role0 = run.responder_id.sign(handshake_signed_message(HandshakeRole::Initiator, transcript));
    const Bytes g(good.begin(), good.end());
    // A confirm is 32 bytes of identity followed by 64 of signature, so index 0 falls in the key
    // and index 40 in the signature. Two further cases pair a genuine signature with the wrong
    // role or the wrong key, and the last two are one byte off the exact length of 96.
    struct Case {
        const char* name;
        Bytes confirm;
    } cases[] = {
        {"identity byte",
         [&] {
             Bytes c = g;
             c[0] ^= 1;
             return c;
         }()},
        {"signature byte",
         [&] {
             Bytes c = g;
             c[40] ^= 1;
             return c;
         }()},
        {"signature with role 0x00", concat({run.responder_id.public_key(), role0})},
        {"another identity's signature", concat({generate_identity().public_key(), ByteView(g).subspan(32)})},
        {"95 bytes", Bytes(g.begin(), g.end() - 1)},
        {"97 bytes", concat({g, Bytes{0}})},
    };
    for (const auto& c : cases) EXPECT_FALSE(check_handshake_confirm(*run.initiator, c.confirm)) << c.name;
}

// The one code point that a UTF-8 string holds, or 0.
// The code points of `s` split at single spaces; a piece that is not one
// well-formed code point is 0.
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t at = 0;; ++at) {
        const std::size_t space = std::min(s.find(' ', at), s.size());
        const ByteView piece = as_bytes(s.substr(at, space - at));
        // An empty piece is not decoded and counts as 0, so a leading, trailing or doubled space
        // shows up as a mismatch.
        const Utf8Step step = piece.empty() ? Utf8Step{0, 0, false} : decode_utf8(piece, 0);
        // Comparing the length with the whole piece rejects two code points that have no space
        // between them.
        out.push_back(step.valid && step.length == piece.size() ? step.code_point : 0);
        if (space == s.size()) return out;
        // Leaves `at` on the space; the loop's increment then steps past it.
        at = space;
    }
}

TEST(SafetyEmoji, TableAndLayoutAreExact) {
    // Given as code points, while the library spells out UTF-8 bytes, so a wrong byte there cannot
    // be repeated here unnoticed.
    const char32_t table[16] = {0x1F98A, 0x1F422, 0x1F30A, 0x1F525, 0x1F332, 0x2693,  0x1F340, 0x1F319,
                                0x2B50,  0x1F3B2, 0x1F511, 0x1F3B8, 0x1F34E, 0x1F9ED, 0x1F989, 0x1F433};
    // Each root's string against its okm computed here: sixteen emoji, one
    // per nibble, high nibble first, single spaces between. Roots are drawn
    // until every emoji has shown and okm has begun with 0x5B and with 0x00.
    bool seen_5b = false, seen_00 = false;
    bool shown[16] = {};
    auto all_shown = [&] { return std::all_of(std::begin(shown), std::end(shown), [](bool b) { return b; }); };
    // Each wanted first byte turns up once in 256 roots on average, so a few hundred tries usually
    // do. The limit keeps a faulty derivation from looping for ever.
    for (int tries = 0; tries < 20000 && !(seen_5b && seen_00 && all_shown()); ++tries) {
        const Key32 root = random_secret<32>();
        const Key32 okm = hkdf_sha256_key({}, root.view(), as_bytes("wendlar/v1/hybrid-kemsas"));
        const std::string s = derive_safety_emoji(root);
        std::vector<char32_t> expected;
        for (int i = 0; i < 16; ++i) {
            // Even positions take the high half and odd ones the low half: i = 0 and 1 read
            // okm[0], i = 14 and 15 read okm[7].
            const unsigned nibble = i % 2 == 0 ? okm[i / 2] >> 4 : okm[i / 2] & 0x0f;
            expected.push_back(table[nibble]);
            shown[nibble] = true;
        }
        ASSERT_EQ(code_points(s), expected) << s;
        if (okm[0] == 0x5b) {
            seen_5b = true;
            // The anchor takes three bytes in UTF-8, the space one and the guitar four, hence
            // eight; two foxes and a space need nine.
            EXPECT_EQ(s.substr(0, 8), "\xe2\x9a\x93 \xf0\x9f\x8e\xb8") << "anchor, then guitar";
        }
        if (okm[0] == 0x00) {
            seen_00 = true;
            EXPECT_EQ(s.substr(0, 9), "\xf0\x9f\xa6\x8a \xf0\x9f\xa6\x8a") << "fox, fox";
        }
    }
    // Fails if the tries ran out first, so the two literal comparisons cannot be skipped without
    // notice.
    EXPECT_TRUE(seen_5b && seen_00 && all_shown());
}

}  // namespace
}  // namespace wendlar
