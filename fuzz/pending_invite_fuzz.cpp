// A pending invite read back from the invites file (its plaintext): it
// decodes at exactly 3,648 bytes and encodes to the same bytes, and a
// request against whatever it holds is judged without failing.
#include "fixtures.hpp"
#include "fuzz.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

FUZZ_TARGET(data, size) {
    const ByteView input = input_view(data, size);
    const auto pending = decode_pending_invite(input);
    FUZZ_CHECK(pending.has_value() == (input.size() == kPendingInviteSize));
    if (!pending) return 0;
    FUZZ_CHECK(encode_pending_invite(*pending).raw() == Bytes(input.begin(), input.end()));

    const InviteFixture& f = invite();
    const auto fields = decode_invite_request(f.request);
    const auto accepted = accept_invite_request(*pending, bob(), *fields);
    if (*pending == f.invite.pending) FUZZ_CHECK(accepted && accepted->pairwise_root == f.pairwise_root);
    return 0;
}
