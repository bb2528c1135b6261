// A blob list as the relay client reads a records reply. Decoding is
// lenient: it keeps the whole entries before the first one that does not
// fit, at most as many as the count says. Encoding what it kept gives the
// count of those entries followed by exactly the bytes they came from.
#include "fuzz.hpp"
#include "wendlar/core/relay.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

FUZZ_TARGET(data, size) {
    const ByteView input = input_view(data, size);
    const std::vector<Bytes> blobs = decode_blob_list(input);
    const Bytes encoded = encode_blob_list(blobs);
    if (input.size() < 4) {
        FUZZ_CHECK(blobs.empty());
        return 0;
    }
    FUZZ_CHECK(blobs.size() <= load_u32_be(input.data()));
    FUZZ_CHECK(load_u32_be(encoded.data()) == blobs.size() && encoded.size() <= input.size());
    FUZZ_CHECK(std::equal(encoded.begin() + 4, encoded.end(), input.begin() + 4));
    // It stopped because the count was reached or the next entry does not fit.
    const std::size_t used = encoded.size();
    if (blobs.size() < load_u32_be(input.data()))
        FUZZ_CHECK(input.size() - used < 4 || input.size() - used - 4 < load_u32_be(input.data() + used));
    FUZZ_CHECK(decode_blob_list(encoded) == blobs);
    return 0;
}
