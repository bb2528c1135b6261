// The prekey header of an offline message, as its owner reads it: it parses
// at exactly 1,136 bytes and then encodes to the same bytes; Bob's secret
// opens it unless the id is another or the ephemeral key is of small order
// (a ciphertext not made for the key still gives a secret, which the message
// then fails on).
#include "fixtures.hpp"
#include "fuzz.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

FUZZ_TARGET(data, size) {
    const ByteView input = input_view(data, size);
    const auto header = parse_prekey_header(input);
    FUZZ_CHECK(header.has_value() == (input.size() == kPrekeyHeaderSize));
    if (!header) return 0;
    const auto encoded = encode_prekey_header(*header);
    FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), input.begin(), input.end()));

    for (const PrekeySecret& secret : prekeys().secrets) {
        const auto shared = open_with_prekey(secret, *header);
        const bool small_order = !derive_x25519_shared(secret.x25519_secret, header->ephemeral_public);
        FUZZ_CHECK(shared.has_value() == (secret.id == header->id && !small_order));
    }
    return 0;
}
