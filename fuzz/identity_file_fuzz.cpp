// The identity file: the input as a file, and as the plaintext of one.
#include "fixtures.hpp"
#include "fuzz.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

FUZZ_TARGET(data, size) {
    const ByteView input = input_view(data, size);
    // A file from disk that does not open is refused, never guessed at.
    (void)open_identity(storage_key(), input);

    const Bytes file = seal_at_rest(storage_key(), kIdentityAtRestLabel, input);
    const auto opened = open_identity(storage_key(), file);
    FUZZ_CHECK(opened.has_value() == (input.size() == kIdentitySeedSize));
    if (opened) {
        FUZZ_CHECK(equal_ct(opened->seed(), input));
        const auto again = open_identity(storage_key(), seal_identity(*opened, storage_key()));
        FUZZ_CHECK(again && again->public_key() == opened->public_key());
        // Under another label (another kind of file) the envelope does not open.
        FUZZ_CHECK(!open_identity(storage_key(), seal_at_rest(storage_key(), kContactsAtRestLabel, input)));
    }
    return 0;
}
