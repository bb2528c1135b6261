// A sealed prekey fetched from the relay. The input is tried as the sealed
// form itself and as the plaintext of one (sealed here under the id it
// starts with). A prekey that opens seals again to the same bytes; the
// sender's checks and its encapsulation to the prekey take whatever opened.
#include "fixtures.hpp"
#include "fuzz.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

namespace {

void use(const PublicPrekey& prekey, ByteView sealed) {
    FUZZ_CHECK(seal_prekey(prekeys().seal_key, prekey) == Bytes(sealed.begin(), sealed.end()));
    const bool fetched_ok = check_fetched_prekey(prekey, bob().public_key(), kNow);
    if (fetched_ok) {
        FUZZ_CHECK(prekey.mlkem_public.size() == kMlKemPublicKeySize && prekey.expiry > kNow);
        FUZZ_CHECK(verify_ed25519(bob().public_key(), prekey_signing_message(prekey), prekey.signature));
    }
    const auto enc = seal_to_prekey(prekey);
    if (prekey.mlkem_public.size() != kMlKemPublicKeySize || !mlkem_public_key_valid(prekey.mlkem_public))
        FUZZ_CHECK(!enc);
    if (!enc) return;
    FUZZ_CHECK(enc->header.id == prekey.id);
    // Bob's own prekeys give him the same secrets.
    for (const PrekeySecret& secret : prekeys().secrets) {
        if (secret.id != prekey.id || prekey != prekeys().publics[&secret - prekeys().secrets.data()]) continue;
        const auto shared = open_with_prekey(secret, enc->header);
        FUZZ_CHECK(shared && shared->x25519_shared == enc->shared.x25519_shared &&
                   shared->mlkem_shared == enc->shared.mlkem_shared);
    }
}

}  // namespace

FUZZ_TARGET(data, size) {
    const ByteView input = input_view(data, size);
    const Key32& key = prekeys().seal_key;
    if (const auto opened = open_sealed_prekey(key, input)) use(*opened, input);

    if (input.size() < kPrekeyIdSize) return 0;
    PrekeyId id;
    std::copy_n(input.begin(), kPrekeyIdSize, id.begin());
    const Nonce nonce = derive_nonce(key, kPrekeyNonceLabel, id);
    const Bytes sealed = concat({nonce, seal_aead(key, nonce, {}, input)});
    const auto opened = open_sealed_prekey(key, sealed);
    FUZZ_CHECK(opened.has_value() == (input.size() == kSealedPrekeyPlaintextSize));
    if (opened) use(*opened, sealed);
    return 0;
}
