// A media upload from the page: u16 name length, name, force byte, u8 MIME
// length, MIME type, the file. A body that parses is exactly these parts
// (written out again they are the body), name and type are UTF-8, and the
// force flag is set by the byte 1 only.
#include <algorithm>

#include "base/text.hpp"
#include "fuzz.hpp"
#include "gui/media_routes.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;
using namespace wendlar::gui;

FUZZ_TARGET(data, size) {
    const ByteView body = input_view(data, size);
    const auto upload = parse_media_upload(body);
    if (!upload) return 0;
    FUZZ_CHECK(is_valid_utf8(upload->contact) && is_valid_utf8(upload->mime));
    const std::size_t force_at = kMediaUploadNameLenSize + upload->contact.size();
    FUZZ_CHECK(force_at < body.size() && upload->force == (body[force_at] == kMediaUploadForceOn));
    ByteWriter w;
    w.u16(static_cast<std::uint16_t>(upload->contact.size())).text(upload->contact).u8(body[force_at]);
    w.u8(static_cast<std::uint8_t>(upload->mime.size())).text(upload->mime).bytes(upload->file);
    FUZZ_CHECK(w.view().size() == body.size() && std::equal(body.begin(), body.end(), w.view().begin()));
    return 0;
}
