// An authentication as the listening side receives it, against Bob's fixed
// handshake keys: it is accepted exactly when the signature of the key it
// names verifies over the transcript the responder rebuilds (and the
// ephemeral key is not of small order); then both sides hold one session key.
#include "fixtures.hpp"
#include "fuzz.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

FUZZ_TARGET(data, size) {
    const ByteView input = input_view(data, size);
    const auto auth = decode_handshake_auth(input);
    FUZZ_CHECK(auth.has_value() == (input.size() == kHandshakeAuthSize));
    if (!auth) return 0;
    FUZZ_CHECK(encode_handshake_auth(*auth) == Bytes(input.begin(), input.end()));

    const HandshakeKeys keys = responder_keys();
    const Transcript transcript = build_handshake_transcript(
        ByteView(keys.hello).first(kX25519KeySize), auth->ephemeral_public, keys.mlkem_public, auth->ciphertext);
    const bool signed_ok = verify_ed25519(
        auth->identity_public, handshake_signed_message(HandshakeRole::Initiator, transcript), auth->signature);
    const auto responder = accept_handshake_auth(responder_keys(), *auth, bob());
    if (!signed_ok) {
        FUZZ_CHECK(!responder);
        return 0;
    }
    // Signed: refused only for an ephemeral key of small order.
    FUZZ_CHECK(responder.has_value() == derive_x25519_shared(keys.x25519_secret, auth->ephemeral_public).has_value());
    if (!responder) return 0;
    FUZZ_CHECK(responder->peer_identity == auth->identity_public && responder->own_identity == bob().public_key());
    FUZZ_CHECK(decapsulate_hybrid(keys, auth->ciphertext, auth->ephemeral_public) == responder->session_key);
    if (Bytes(input.begin(), input.end()) == handshake().auth) {
        FUZZ_CHECK(responder->session_key == handshake().session_key);
        const HandshakeConfirm confirm = encode_handshake_confirm(*responder);
        FUZZ_CHECK(Bytes(confirm.begin(), confirm.end()) == handshake().confirm);
    }
    return 0;
}
