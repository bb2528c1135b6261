/*
 * Implements a key exchange started by a signed invite, combining X25519 with ML-KEM. The inviter
 * generates an invite to hand out and a pending half to keep. The requester checks the invite,
 * derives the keys and signs a request; the inviter then derives the same keys from the pending
 * half and signs an acceptance. Both sides sign and derive over one transcript, so they must build
 * it from identical fields in identical order. The decoders check lengths only, leaving signatures
 * to the building and accepting steps.
 */
#include "wendlar/core/invite.hpp"

#include "wendlar/core/crypto.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/handshake.hpp"

namespace wendlar {

namespace {

// The invite secret is left out, so the signature says nothing about it. The size is 24 + 32 + 32
// + 1184 = 1272 bytes.
Bytes invite_signature_input(const PublicKey& identity, ByteView x25519_public, ByteView mlkem_public) {
    ByteWriter w(kInviteSignedSize);
    w.text(kInviteSignatureLabel).bytes(identity).bytes(x25519_public).bytes(mlkem_public);
    return std::move(w).take();
}

}  // namespace

NewInvite generate_invite(const Identity& identity) {
    NewInvite out;
    out.pending.x25519_secret = random_secret<32>();
    out.invite.x25519_public = x25519_public(out.pending.x25519_secret);
    MlKemKeyPair kem = mlkem_generate();
    out.pending.mlkem_secret = std::move(kem.secret_key);
    // The pending half keeps the ML-KEM public key because the transcript needs it at acceptance.
    // The X25519 public key is not kept there, since it is recomputed from its secret.
    out.pending.mlkem_public = kem.public_key;
    out.invite.mlkem_public = kem.public_key;
    out.pending.invite_secret = random_secret<32>();
    out.invite.invite_secret = out.pending.invite_secret;
    out.invite.identity_public = identity.public_key();
    // Signing comes after both public keys are set, since the signature covers them.
    out.invite.signature = identity.sign(
        invite_signature_input(identity.public_key(), out.invite.x25519_public, out.invite.mlkem_public));
    return out;
}

Bytes encode_invite(const Invite& invite) {
    ByteWriter w(kInviteSize);
    w.bytes(invite.identity_public)
        .bytes(invite.x25519_public)
        .bytes(invite.mlkem_public)
        .bytes(invite.signature)
        .bytes(invite.invite_secret);
    return std::move(w).take();
}

std::optional<Invite> decode_invite(ByteView bytes) {
    ByteReader r(bytes);
    Invite out;
    // The fields are read in wire order and the chain stops at the first short read. The final
    // test refuses trailing bytes, so exactly one length decodes.
    if (!r.read_into(std::span(out.identity_public)) || !r.read_into(std::span(out.x25519_public)) ||
        !r.read_into(std::span(out.mlkem_public)) || !r.read_into(std::span(out.signature)) ||
        !r.read_into(out.invite_secret.span()) || !r.at_end())
        return std::nullopt;
    return out;
}

SecretBytes encode_pending_invite(const PendingInvite& pending) {
    // Reserved to the exact size, so the buffer never moves and leaves no copy.
    ByteWriter w(kPendingInviteSize);
    // 32 + 2400 + 1184 + 32 = 3648 bytes. decode_pending_invite reads the same order.
    w.bytes(pending.x25519_secret).bytes(pending.mlkem_secret).bytes(pending.mlkem_public).bytes(pending.invite_secret);
    return SecretBytes(std::move(w).take());
}

std::optional<PendingInvite> decode_pending_invite(ByteView bytes) {
    ByteReader r(bytes);
    PendingInvite out;
    if (!r.read_into(out.x25519_secret.span()) || !r.read_into(out.mlkem_secret.span()) ||
        !r.read_into(std::span(out.mlkem_public)) || !r.read_into(out.invite_secret.span()) || !r.at_end())
        return std::nullopt;
    return out;
}

ByteArray<kInviteRequestSize> encode_invite_request(const InviteRequest& request) {
    ByteWriter w(kInviteRequestSize);
    w.bytes(request.requester_identity)
        .bytes(request.ephemeral_public)
        .bytes(request.ciphertext)
        .bytes(request.signature);
    // The dereference relies on the four fields filling the array: 32 + 32 + 1088 + 64 = 1216
    // bytes.
    return *ByteReader(w.view()).array<kInviteRequestSize>();
}

std::optional<InviteRequestFields> decode_invite_request(ByteView bytes) {
    ByteReader r(bytes);
    InviteRequestFields out;
    if (!r.read_into(std::span(out.requester_identity)) || !r.read_into(std::span(out.ephemeral_public)) ||
        !r.read_into(std::span(out.ciphertext)) || !r.read_into(std::span(out.signature)) || !r.at_end())
        return std::nullopt;
    return out;
}

// The inviter's fields come before the requester's whichever side is calling. Four of the views
// are 32 bytes long, so swapping two of them passes the length check and shows up only as a
// signature or key mismatch.
InviteTranscript build_invite_transcript(ByteView inviter_identity, ByteView requester_identity, ByteView invite_x25519,
                                         ByteView ephemeral_x25519, ByteView mlkem_public, ByteView ciphertext) {
    ByteWriter w(kInviteTranscriptSize);
    w.bytes(inviter_identity)
        .bytes(requester_identity)
        .bytes(invite_x25519)
        .bytes(ephemeral_x25519)
        .bytes(mlkem_public)
        .bytes(ciphertext);
    // The parameters are views of any length, so a wrong one is caught here as a programming
    // error: 4 * 32 + 1184 + 1088 = 2400.
    if (w.size() != kInviteTranscriptSize) throw Fatal("internal: invite transcript built with the wrong length");
    return *ByteReader(w.view()).array<kInviteTranscriptSize>();
}

Bytes invite_signed_message(InviteRole role, const InviteTranscript& transcript) {
    ByteWriter w(kInviteTranscriptSignedSize);
    // The role byte keeps the two signatures over one transcript apart, so a request signature
    // cannot stand in for an acceptance.
    w.text(kInviteTranscriptLabel).u8(static_cast<std::uint8_t>(role)).bytes(transcript);
    return std::move(w).take();
}

std::optional<InviteRequest> build_invite_request(const Invite& invite, const Identity& identity) {
    // The invite's keys are used only once its signature holds. This shows that the identity named
    // in the invite signed them; whether that identity is the expected one is for the caller to
    // decide.
    if (!verify_ed25519(invite.identity_public,
                        invite_signature_input(invite.identity_public, invite.x25519_public, invite.mlkem_public),
                        invite.signature))
        return std::nullopt;

    // A fresh ephemeral key for each request gives two requests on the same invite different
    // transcripts and session keys.
    const Key32 ephemeral = random_secret<32>();
    const auto x25519_shared = derive_x25519_shared(ephemeral, invite.x25519_public);
    if (!x25519_shared) return std::nullopt;
    const auto kem = mlkem_encapsulate(invite.mlkem_public);
    if (!kem) return std::nullopt;

    InviteRequest out;
    out.ciphertext = kem->ciphertext;
    out.requester_identity = identity.public_key();
    out.ephemeral_public = x25519_public(ephemeral);
    out.inviter_identity = invite.identity_public;
    // The transcript needs the ciphertext and the ephemeral public key, so it can be built only
    // after encapsulation. The session key and the signature below both depend on it.
    out.transcript = build_invite_transcript(invite.identity_public, out.requester_identity, invite.x25519_public,
                                             out.ephemeral_public, invite.mlkem_public, out.ciphertext);
    out.session_key = derive_hybrid_session_key(*x25519_shared, kem->shared_secret, out.transcript);
    out.pairwise_root = derive_pairwise_root(out.session_key);
    out.signature = identity.sign(invite_signed_message(InviteRole::Request, out.transcript));
    return out;
}

// Returns nothing if either key agreement fails or the request signature does not verify. It draws
// no randomness and leaves the pending invite unchanged, so repeating it with the same request
// gives the same result.
std::optional<InviteAcceptance> accept_invite_request(const PendingInvite& pending, const Identity& identity,
                                                      const InviteRequestFields& request) {
    const auto invite_x25519 = x25519_public(pending.x25519_secret);
    const auto x25519_shared = derive_x25519_shared(pending.x25519_secret, request.ephemeral_public);
    if (!x25519_shared) return std::nullopt;
    // A ciphertext that was not made for this key decapsulates to an
    // unrelated secret; the signature over the transcript, which holds the
    // ciphertext, is what refuses it.
    const auto mlkem_shared = mlkem_decapsulate(pending.mlkem_secret, request.ciphertext);
    if (!mlkem_shared) return std::nullopt;

    // The inviter's own identity and stored public key go in here, not values claimed by the
    // request. A request made for another inviter or invite therefore gives a different transcript
    // and fails the signature check.
    const InviteTranscript transcript = build_invite_transcript(identity.public_key(), request.requester_identity,
                                                                invite_x25519, request.ephemeral_public,
                                                                pending.mlkem_public, request.ciphertext);
    if (!verify_ed25519(request.requester_identity, invite_signed_message(InviteRole::Request, transcript),
                        request.signature))
        return std::nullopt;

    InviteAcceptance out;
    out.session_key = derive_hybrid_session_key(*x25519_shared, *mlkem_shared, transcript);
    out.pairwise_root = derive_pairwise_root(out.session_key);
    out.signature = identity.sign(invite_signed_message(InviteRole::Acceptance, transcript));
    out.requester_identity = request.requester_identity;
    return out;
}

// The label is the whole message, so one invite secret yields a separate key for each purpose.
Key32 derive_invite_key(const Key32& key, std::string_view label) { return compute_hmac(key, {as_bytes(label)}); }

}  // namespace wendlar
