// A friend request as the inviter receives it, against Bob's fixed pending
// invite: it decodes at exactly 1,216 bytes and encodes to the same bytes;
// it is accepted exactly when its signature verifies over the transcript
// Bob rebuilds (and its ephemeral key is not of small order), and then
// always to the same acceptance.
#include "fixtures.hpp"
#include "fuzz.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

FUZZ_TARGET(data, size) {
    const ByteView input = input_view(data, size);
    const auto fields = decode_invite_request(input);
    FUZZ_CHECK(fields.has_value() == (input.size() == kInviteRequestSize));
    if (!fields) return 0;
    InviteRequest as_request;
    as_request.requester_identity = fields->requester_identity;
    as_request.ephemeral_public = fields->ephemeral_public;
    as_request.ciphertext = fields->ciphertext;
    as_request.signature = fields->signature;
    const auto encoded = encode_invite_request(as_request);
    FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), input.begin(), input.end()));

    const InviteFixture& f = invite();
    const Invite& inv = f.invite.invite;
    const InviteTranscript transcript = build_invite_transcript(inv.identity_public, fields->requester_identity,
                                                                inv.x25519_public, fields->ephemeral_public,
                                                                inv.mlkem_public, fields->ciphertext);
    const bool signed_ok = verify_ed25519(fields->requester_identity,
                                          invite_signed_message(InviteRole::Request, transcript), fields->signature);
    const bool small_order = !derive_x25519_shared(f.invite.pending.x25519_secret, fields->ephemeral_public);
    const auto accepted = accept_invite_request(f.invite.pending, bob(), *fields);
    FUZZ_CHECK(accepted.has_value() == (signed_ok && !small_order));
    if (!accepted) return 0;
    FUZZ_CHECK(accepted->requester_identity == fields->requester_identity);
    FUZZ_CHECK(verify_ed25519(bob().public_key(), invite_signed_message(InviteRole::Acceptance, transcript),
                              accepted->signature));
    if (Bytes(input.begin(), input.end()) == f.request) FUZZ_CHECK(accepted->pairwise_root == f.pairwise_root);
    return 0;
}
