/*
 * Runs the invite exchange from both ends and checks its layouts, derived keys and refusals. A
 * shared fixture makes two identities and an invite. The layout and key tests rebuild the expected
 * bytes from the primitives with literal labels and sizes, so a change in either the code or its
 * constants is noticed. The forgery tests alter one thing at a time in an invite or request and
 * expect the other side to refuse it.
 */
#include "wendlar/core/invite.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "wendlar/core/crypto.hpp"
#include "wendlar/core/handshake.hpp"

namespace wendlar {
namespace {

// Members are initialised in the order they are declared, so inviter must stay above made, which
// is signed with it.
struct Exchange {
    Identity inviter = generate_identity();
    Identity requester = generate_identity();
    NewInvite made = generate_invite(inviter);
};

TEST(Invite, EncodingsHaveTheDocumentedLayoutAndRoundTrip) {
    Exchange x;
    const Invite& invite = x.made.invite;
    const PendingInvite& pending = x.made.pending;
    EXPECT_EQ(invite.identity_public, x.inviter.public_key());
    EXPECT_EQ(invite.x25519_public, x25519_public(pending.x25519_secret));
    // The two halves must agree here, because the requester takes this key from the invite and the
    // inviter takes it from the pending half when each builds the transcript.
    EXPECT_EQ(invite.mlkem_public, pending.mlkem_public);
    EXPECT_EQ(invite.invite_secret, pending.invite_secret);
    const Bytes signed_input = concat(
        {as_bytes("wendlar/v1/invite-prekey"), invite.identity_public, invite.x25519_public, invite.mlkem_public});
    // 24 bytes of label, two 32-byte keys and the 1184-byte ML-KEM key.
    ASSERT_EQ(signed_input.size(), 1272u);
    EXPECT_TRUE(verify_ed25519(x.inviter.public_key(), signed_input, invite.signature));

    const Bytes wire = encode_invite(invite);
    // 32 + 32 + 1184 + 64 + 32 bytes.
    ASSERT_EQ(wire.size(), 1344u);
    EXPECT_EQ(wire, concat({invite.identity_public, invite.x25519_public, invite.mlkem_public, invite.signature,
                            invite.invite_secret.view()}));
    EXPECT_EQ(decode_invite(wire), invite);

    const SecretBytes pending_wire = encode_pending_invite(pending);
    ASSERT_EQ(pending_wire.size(), 3648u);
    EXPECT_EQ(pending_wire.raw(), concat({pending.x25519_secret.view(), pending.mlkem_secret.view(),
                                          pending.mlkem_public, pending.invite_secret.view()}));
    EXPECT_EQ(decode_pending_invite(pending_wire), pending);

    auto request = build_invite_request(invite, x.requester);
    ASSERT_TRUE(request);
    const auto request_wire = encode_invite_request(*request);
    ASSERT_EQ(request_wire.size(), 1216u);
    EXPECT_EQ(
        Bytes(request_wire.begin(), request_wire.end()),
        concat({request->requester_identity, request->ephemeral_public, request->ciphertext, request->signature}));
    // The decoded form holds only what travels on the wire. The session key, root and transcript
    // stay with the requester.
    const auto fields = decode_invite_request(request_wire);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->requester_identity, x.requester.public_key());
    EXPECT_EQ(fields->ephemeral_public, request->ephemeral_public);
    EXPECT_EQ(fields->ciphertext, request->ciphertext);
    EXPECT_EQ(fields->signature, request->signature);

    // A record of any other length is none of them.
    for (std::size_t size : {1343u, 1345u}) EXPECT_FALSE(decode_invite(Bytes(size, 0))) << size;
    for (std::size_t size : {3647u, 3649u}) EXPECT_FALSE(decode_pending_invite(Bytes(size, 0))) << size;
    // One byte short and one byte long for each record. The contents do not matter, since the
    // decoders look at length alone.
    for (std::size_t size : {1215u, 1217u}) EXPECT_FALSE(decode_invite_request(Bytes(size, 0))) << size;
}

TEST(Invite, BothSidesDeriveTheSameKeyRootAndEmoji) {
    Exchange x;
    auto request = build_invite_request(x.made.invite, x.requester);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->inviter_identity, x.inviter.public_key());
    // The request goes through its wire form, so the inviter works only from what a real request
    // would carry.
    const auto fields = decode_invite_request(encode_invite_request(*request));
    auto accepted = accept_invite_request(x.made.pending, x.inviter, *fields);
    ASSERT_TRUE(accepted);

    // The transcript and the session key, recomputed from the primitives.
    const PendingInvite& pending = x.made.pending;
    // Inviter before requester in each pair of keys, then the ML-KEM key and ciphertext: 128 +
    // 1184 + 1088 = 2400 bytes.
    const Bytes transcript = concat({x.inviter.public_key(), x.requester.public_key(), x.made.invite.x25519_public,
                                     request->ephemeral_public, pending.mlkem_public, request->ciphertext});
    ASSERT_EQ(transcript.size(), 2400u);
    EXPECT_EQ(Bytes(request->transcript.begin(), request->transcript.end()), transcript);
    // Computed with the inviter's secret and the requester's ephemeral public key; X25519 gives
    // the requester the same value from the opposite halves.
    const Key32 x_shared = *derive_x25519_shared(pending.x25519_secret, request->ephemeral_public);
    const Key32 kem_shared = *mlkem_decapsulate(pending.mlkem_secret, request->ciphertext);
    // Pins the order of the inputs: the X25519 secret before the ML-KEM secret, and the label
    // before the transcript. Swapping either pair would give another session key.
    const Key32 session = hkdf_sha256_key({}, concat({x_shared.view(), kem_shared.view()}),
                                          concat({as_bytes("wendlar/v1/hybrid-kem"), transcript}));
    EXPECT_EQ(request->session_key, session);
    EXPECT_EQ(accepted->session_key, session);
    EXPECT_EQ(request->pairwise_root, derive_pairwise_root(session));
    EXPECT_EQ(accepted->pairwise_root, request->pairwise_root);
    EXPECT_EQ(derive_safety_emoji(accepted->pairwise_root), derive_safety_emoji(request->pairwise_root));
    EXPECT_EQ(accepted->requester_identity, x.requester.public_key());

    const auto label = as_bytes("wendlar/v1/invite-transcript");
    // The role bytes are written as literals, 0x01 for the request and 0x02 for the acceptance, so
    // renumbering the enum would fail here.
    EXPECT_TRUE(verify_ed25519(x.requester.public_key(), concat({label, Bytes{0x01}, transcript}), request->signature));
    EXPECT_TRUE(verify_ed25519(x.inviter.public_key(), concat({label, Bytes{0x02}, transcript}), accepted->signature));

    // Accepting draws no randomness: the same request gives the same acceptance.
    auto again = accept_invite_request(x.made.pending, x.inviter, *fields);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->signature, accepted->signature);
    EXPECT_EQ(again->pairwise_root, accepted->pairwise_root);
    // A second requester of the same invite gets a root of its own.
    auto other = build_invite_request(x.made.invite, generate_identity());
    ASSERT_TRUE(other);
    // The invite is the same, but the ephemeral key, the encapsulation and the requester identity
    // are new, and all three feed the derivation.
    EXPECT_NE(other->pairwise_root, request->pairwise_root);

    EXPECT_EQ(derive_invite_key(pending.invite_secret, kInviteSealLabel),
              Key32(hmac_sha256(pending.invite_secret.view(), {as_bytes("wendlar/v1/invite-seal")})));
    // Both keys come from one secret, so equal labels would make the request and the acceptance
    // share a locator.
    EXPECT_NE(derive_invite_key(pending.invite_secret, kInviteRequestLocatorLabel),
              derive_invite_key(pending.invite_secret, kInviteAcceptanceLocatorLabel));
}

TEST(Invite, ForgedInvitesAreRefusedByTheRequester) {
    Exchange x;
    // An invite whose fields the inviter did sign, but with keys that cannot be used.
    auto signed_by_inviter = [&](std::function<void(Invite&)> edit) {
        Invite inv = x.made.invite;
        edit(inv);
        inv.signature = x.inviter.sign(
            concat({as_bytes("wendlar/v1/invite-prekey"), inv.identity_public, inv.x25519_public, inv.mlkem_public}));
        return inv;
    };
    // Flips one bit in the encoded invite. The length is unchanged and decoding checks nothing
    // else, so the dereference is good for any offset inside the record.
    auto flipped = [&](std::size_t at) {
        Bytes wire = encode_invite(x.made.invite);
        wire[at] ^= 0x01;
        return *decode_invite(wire);
    };
    // The four flipped cases break the signature, whether the flip lands in a signed field or in
    // the signature itself. The last two carry good signatures over unusable keys. ML-KEM packs
    // two 12-bit coefficients into three bytes, so three bytes of 0xff give 4095 twice, above q =
    // 3329.
    struct Case {
        std::string name;
        Invite invite;
    } refused[] = {
        {"identity key flipped", flipped(kInviteIdentityOffset + 3)},
        {"X25519 key flipped", flipped(kInviteX25519Offset)},
        {"ML-KEM key flipped", flipped(kInviteMlKemOffset + 600)},
        {"signature flipped", flipped(kInviteSignatureOffset + 63)},
        {"all-zero X25519 key", signed_by_inviter([](Invite& i) { i.x25519_public.fill(0); })},
        {"ML-KEM key beyond q", signed_by_inviter([](Invite& i) { std::fill_n(i.mlkem_public.begin(), 3, 0xff); })},
    };
    for (const auto& c : refused) EXPECT_FALSE(build_invite_request(c.invite, x.requester)) << c.name;

    // The invite secret is not signed: an altered one still builds a request
    // (it only changes where the request is left on the relay).
    EXPECT_TRUE(build_invite_request(flipped(kInviteSecretOffset), x.requester));
}

TEST(Invite, ForgedRequestsAreRefusedByTheInviter) {
    Exchange x;
    auto request = build_invite_request(x.made.invite, x.requester);
    ASSERT_TRUE(request);
    // The cases below start from a request that has been through encoding and decoding, as the
    // inviter would receive it.
    const InviteRequestFields genuine = *decode_invite_request(encode_invite_request(*request));
    // A separate exchange with its own keys, used for its pending half only; the accepting
    // identity stays the same in each case.
    const Exchange elsewhere;

    // Edits a copy, so the genuine request stays intact for the other cases and for the final
    // check.
    auto edited = [&](std::function<void(InviteRequestFields&)> edit) {
        InviteRequestFields f = genuine;
        edit(f);
        return f;
    };
    // Putting this key in the request changes the transcript and the key the signature is checked
    // against, while the signature is still the requester's.
    const Identity impostor = generate_identity();
    // The all-zero ephemeral key is refused by the X25519 step, before any transcript exists. The
    // other cases get past the key agreement and fail on the signature, because a changed field or
    // pending half gives a transcript the requester never signed.
    struct Case {
        std::string name;
        InviteRequestFields fields;
        // Points into the exchanges above, which outlive the table.
        const PendingInvite* pending;
    } refused[] = {
        {"made for another invite", genuine, &elsewhere.made.pending},
        {"identity replaced by another key",
         edited([&](InviteRequestFields& f) { f.requester_identity = impostor.public_key(); }), &x.made.pending},
        {"ciphertext altered", edited([](InviteRequestFields& f) { f.ciphertext[100] ^= 0x01; }), &x.made.pending},
        {"ephemeral key altered", edited([](InviteRequestFields& f) { f.ephemeral_public[5] ^= 0x01; }),
         &x.made.pending},
        {"signature altered", edited([](InviteRequestFields& f) { f.signature[0] ^= 0x01; }), &x.made.pending},
        {"low-order ephemeral key", edited([](InviteRequestFields& f) { f.ephemeral_public.fill(0); }),
         &x.made.pending},
    };
    for (const auto& c : refused) EXPECT_FALSE(accept_invite_request(*c.pending, x.inviter, c.fields)) << c.name;
    // The unedited request is still accepted afterwards, which shows that the refusals came from
    // the edits and that failed attempts do not use up the pending invite.
    EXPECT_TRUE(accept_invite_request(x.made.pending, x.inviter, genuine));
}

}  // namespace
}  // namespace wendlar
