// The 88-byte request header at the front of a relay frame's payload: read
// from any payload of at least 88 bytes, and written back to exactly those
// bytes.
#include "fuzz.hpp"
#include "net/relay_wire.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

FUZZ_TARGET(data, size) {
    const ByteView payload = input_view(data, size);
    const auto request = parse_relay_header(payload);
    FUZZ_CHECK(request.has_value() == (payload.size() >= RELAY_HEADER_LEN));
    if (!request) return 0;
    ByteWriter w;
    write_relay_header(w, *request);
    FUZZ_CHECK(w.size() == RELAY_HEADER_LEN && std::equal(w.view().begin(), w.view().end(), payload.begin()));
    FUZZ_CHECK(token_prefix(request->token) == to_hex(payload.first(4)));
    return 0;
}
