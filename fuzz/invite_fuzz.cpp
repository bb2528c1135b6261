// An invite as the requester receives it (decoded from the invite text),
// used by Alice: it decodes at exactly 1,344 bytes and encodes to the same
// bytes; a request is built only for an invite its own key signed, with a
// valid ML-KEM key and an X25519 key not of small order; Bob's real invite
// then gives Alice and Bob one pairwise root.
#include "fixtures.hpp"
#include "fuzz.hpp"
#include "wendlar/core/pqkem.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

FUZZ_TARGET(data, size) {
    const ByteView input = input_view(data, size);
    const auto inv = decode_invite(input);
    FUZZ_CHECK(inv.has_value() == (input.size() == kInviteSize));
    if (!inv) return 0;
    FUZZ_CHECK(encode_invite(*inv) == Bytes(input.begin(), input.end()));

    const auto request = build_invite_request(*inv, alice());
    const bool signed_ok = verify_ed25519(
        inv->identity_public,
        concat({as_bytes(kInviteSignatureLabel), inv->identity_public, inv->x25519_public, inv->mlkem_public}),
        inv->signature);
    const bool keys_ok = mlkem_public_key_valid(inv->mlkem_public) &&
                         derive_x25519_shared(fixed_key("some scalar"), inv->x25519_public).has_value();
    FUZZ_CHECK(request.has_value() == (signed_ok && keys_ok));
    if (!request) return 0;
    FUZZ_CHECK(request->inviter_identity == inv->identity_public &&
               request->requester_identity == alice().public_key());

    const InviteFixture& f = invite();
    if (*inv == f.invite.invite) {
        const auto fields = decode_invite_request(encode_invite_request(*request));
        FUZZ_CHECK(fields);
        const auto accepted = accept_invite_request(f.invite.pending, bob(), *fields);
        FUZZ_CHECK(accepted && accepted->pairwise_root == request->pairwise_root &&
                   accepted->requester_identity == alice().public_key());
    }
    return 0;
}
