// A hello as the connecting side receives it: the hybrid encapsulation and
// the signed authentication built against it. It is refused exactly for the
// wrong length, an X25519 key of small order, or an ML-KEM key with a
// coefficient of q or more; a hello that is Bob's real one agrees with Bob.
#include "fixtures.hpp"
#include "fuzz.hpp"
#include "wendlar/core/pqkem.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

namespace {

// Every 12-bit coefficient of the encoded key's three polynomials (the
// 1,152 bytes before its 32-byte seed) is below q = 3329.
bool coefficients_below_q(ByteView key) {
    for (std::size_t i = 0; i + 3 <= key.size() - 32; i += 3) {
        const unsigned a = key[i] | (key[i + 1] & 0x0f) << 8;
        const unsigned b = key[i + 1] >> 4 | key[i + 2] << 4;
        if (a >= 3329 || b >= 3329) return false;
    }
    return true;
}

}  // namespace

FUZZ_TARGET(data, size) {
    const ByteView hello = input_view(data, size);
    const auto built = build_handshake_auth(hello, alice());
    if (hello.size() != kHelloSize) {
        FUZZ_CHECK(!built);
        return 0;
    }
    const ByteView x25519 = hello.first(kX25519KeySize);
    const ByteView mlkem = hello.subspan(kHelloMlKemOffset);
    // A clamped scalar is a multiple of 8, so its product with a point is
    // zero exactly when the point is of small order, whatever the scalar.
    const bool small_order = !derive_x25519_shared(fixed_key("some scalar"), x25519);
    FUZZ_CHECK(mlkem_public_key_valid(mlkem) == coefficients_below_q(mlkem));
    FUZZ_CHECK(built.has_value() == (!small_order && coefficients_below_q(mlkem)));
    if (!built) return 0;

    const Bytes auth = encode_handshake_auth(built->auth);
    FUZZ_CHECK(decode_handshake_auth(auth) && auth.size() == kHandshakeAuthSize);
    FUZZ_CHECK(verify_ed25519(alice().public_key(),
                              handshake_signed_message(HandshakeRole::Initiator, built->transcript),
                              built->auth.signature));
    if (Bytes(hello.begin(), hello.end()) == handshake().hello) {
        const auto responder = accept_handshake_auth(responder_keys(), built->auth, bob());
        FUZZ_CHECK(responder && responder->session_key == built->session_key);
        FUZZ_CHECK(check_handshake_confirm(*built, encode_handshake_confirm(*responder)) == bob().public_key());
    }
    return 0;
}
