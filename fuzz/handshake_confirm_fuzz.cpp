// A confirm as the connecting side receives it, against Alice's fixed
// handshake: it names the responder's key exactly when that key's signature
// over the transcript verifies.
#include "fixtures.hpp"
#include "fuzz.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

FUZZ_TARGET(data, size) {
    const ByteView input = input_view(data, size);
    const InitiatorHandshake& initiator = handshake().initiator;
    const auto key = check_handshake_confirm(initiator, input);
    if (input.size() != kConfirmSize) {
        FUZZ_CHECK(!key);
        return 0;
    }
    const bool signed_ok = verify_ed25519(input.first(kPublicKeySize),
                                          handshake_signed_message(HandshakeRole::Responder, initiator.transcript),
                                          input.subspan(kConfirmSignatureOffset));
    FUZZ_CHECK(key.has_value() == signed_ok);
    if (key) FUZZ_CHECK(ByteView(*key).size() == kPublicKeySize && std::equal(key->begin(), key->end(), input.begin()));
    if (Bytes(input.begin(), input.end()) == handshake().confirm) FUZZ_CHECK(key == bob().public_key());
    return 0;
}
