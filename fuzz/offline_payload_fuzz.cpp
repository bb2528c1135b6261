// The plaintext of an offline message once its envelope has opened:
// id || 0x01 || kind || body, read leniently. Whatever the bytes, the id is
// UTF-8 without the separator; a payload whose id is UTF-8 is its parts
// written out again, and one without a separator and kind is all body. Parts
// written out read back as themselves.
#include <algorithm>

#include "base/text.hpp"
#include "fuzz.hpp"
#include "offline_client/offline_common.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

namespace {

bool same(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

}  // namespace

FUZZ_TARGET(data, size) {
    const ByteView payload = input_view(data, size);
    const OfflinePayload parsed = parse_offline_payload(payload);
    FUZZ_CHECK(is_valid_utf8(parsed.id) && parsed.id.find('\x01') == std::string::npos);
    const auto sep = std::find(payload.begin(), payload.end(), kOfflinePayloadSeparator);
    if (sep == payload.end() || sep + 1 == payload.end()) {
        FUZZ_CHECK(parsed.id.empty() && parsed.kind == kOfflineKindText && same(parsed.body, payload));
    } else if (is_valid_utf8(as_text(ByteView(payload.begin(), sep)))) {
        FUZZ_CHECK(same(encode_offline_payload(parsed.id, parsed.kind, parsed.body), payload));
    }

    // The input as the parts of a payload: kind, then an id up to the first
    // separator, and the rest as the body.
    Choices c(payload);
    const std::uint8_t kind = c.u8();
    const ByteView rest = c.bytes(payload.size());
    const auto id_end = std::find(rest.begin(), rest.end(), kOfflinePayloadSeparator);
    const std::string id = decode_utf8_lossy(ByteView(rest.begin(), id_end));
    const ByteView body(id_end == rest.end() ? id_end : id_end + 1, rest.end());
    const OfflinePayload back = parse_offline_payload(encode_offline_payload(id, kind, body));
    FUZZ_CHECK(back.id == id && back.kind == kind && same(back.body, body));
    return 0;
}
