// A media header as it arrives inside a message: it parses only in its exact
// layout and then encodes to the same bytes, and decrypting with whatever it
// claims (sizes and counts included) refuses without failing.
#include "fuzz.hpp"
#include "wendlar/core/media.hpp"
#include "wendlar/core/utf8.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

FUZZ_TARGET(data, size) {
    const ByteView input = input_view(data, size);
    const auto header = parse_media_header(input);
    if (!header) return 0;
    FUZZ_CHECK(header->mime.size() <= MEDIA_MAX_MIME_LEN && is_valid_utf8(as_bytes(header->mime)));
    FUZZ_CHECK(encode_media_header(*header) == Bytes(input.begin(), input.end()));

    // Chunks of the right length, as many as claimed (within reason): the
    // digest or the first chunk's tag refuses them.
    const std::size_t count = std::min<std::size_t>(header->chunk_count, 3);
    const std::vector<Bytes> chunks(count, Bytes(kMediaSealedChunkSize, 0));
    FUZZ_CHECK(!decrypt_media(*header, chunks));
    FUZZ_CHECK(!decrypt_media(*header, {}) || header->chunk_count == 0);
    return 0;
}
