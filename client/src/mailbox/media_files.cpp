/*
 * Seals a media item into its own profile file and builds the file names, type checks and marker
 * strings that go with it. The file name uses a cleaned form of the media id, while the sealing
 * label is made from the id as given, so opening a file needs the original id.
 */
#include "mailbox/media_files.hpp"

#include "main/files.hpp"
#include "oskeystore/storage_key.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {

namespace {

bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Like file_name_form, but "-" stays too.
std::string media_id_form(std::string_view id) {
    // For example "a/b-é" becomes "a_b-_": the slash gives one "_", and the two bytes of "é" give
    // one together.
    std::string out;
    out.reserve(id.size());
    for (std::size_t i = 0; i < id.size();) {
        const auto c = static_cast<unsigned char>(id[i++]);
        if (c < 0x80) {
            out += is_ascii_alnum(c) || c == '-' ? static_cast<char>(c) : '_';
            continue;
        }
        // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
        out += '_';
        while (i < id.size() && (static_cast<unsigned char>(id[i]) & 0xc0) == 0x80) ++i;
    }
    return out;
}

}  // namespace

std::string media_path(std::string_view media_id) { return profile_file_path("media-" + media_id_form(media_id)); }

Result<void> store_media_at_rest(std::string_view media_id, std::string_view mime, ByteView bytes) {
    // The type's length is stored in one byte, so this limit must not exceed 255.
    if (mime.size() > kMaxStoredMimeLen) return fail("the media type is too long to be stored");
    // Reserved up front, so that growing leaves no unwiped copy behind.
    ByteWriter w(1 + mime.size() + bytes.size());
    // "image/png" is stored as the byte 9, its nine characters, then the data, which runs to the
    // end without a length.
    w.u8(static_cast<std::uint8_t>(mime.size())).text(mime).bytes(bytes);
    const SecretBytes plain(std::move(w).take());
    const Bytes sealed = seal_at_rest(storage_key(), media_at_rest_label(media_id), plain);
    return write_atomic(media_path(media_id), sealed);
}

bool allowed_media_mime(std::string_view mime) noexcept {
    // The match is exact: other letter case or added parameters, as in "video/mp4; codecs=avc1",
    // are refused.
    for (std::string_view allowed : {"image/png", "image/jpeg", "image/gif", "image/webp", "video/mp4", "video/webm"})
        if (mime == allowed) return true;
    return false;
}

Error media_upload_error(Error error) { return Error("media upload failed: " + error.chain()); }

std::string media_marker(std::string_view media_id, std::string_view mime) {
    std::string out;
    out.reserve(2 + media_id.size() + mime.size());
    out += '\x02';
    out += media_id;
    out += '\x02';
    out += mime;
    return out;
}

}  // namespace wendlar
