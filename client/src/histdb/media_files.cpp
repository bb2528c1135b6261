#include "histdb/media_files.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "base/files.hpp"
#include "oskeystore/storage_key.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {

namespace {

// As a file name: "-" stays too.
std::string media_id_form(std::string_view id) { return file_name_form(id, "-"); }

// Writes `bytes` to `path`, which must not exist yet: readers see the whole
// file or none, and nothing that is already there is replaced. EEXIST comes
// back as the error Error::os(EEXIST).
Result<void> write_new_file(const std::string& path, ByteView bytes) {
    auto written = write_file_whole(path, [&](int fd) { return write_all(fd, bytes); },
                                    {.mode = 0600, .keep_existing = true});
    if (written) return {};
    Error& e = written.error().error;
    if (written.error().step == FileStep::PutInPlace && e.message == Error::os(EEXIST).message)
        return fail(std::move(e));
    return fail(std::move(e).wrap(fmt::format("cannot write {}", path)));
}

Bytes sealed_media(std::string_view media_id, std::string_view mime, ByteView bytes) {
    // Reserved up front, so that growing leaves no unwiped copy behind.
    ByteWriter w(1 + mime.size() + bytes.size());
    w.u8(static_cast<std::uint8_t>(mime.size())).text(mime).bytes(bytes);
    const SecretBytes plain(std::move(w).take());
    return seal_at_rest(storage_key(), media_at_rest_label(media_id), plain);
}

}  // namespace

std::string media_path(std::string_view media_id) { return profile_file_path("media-" + media_id_form(media_id)); }

Result<void> store_media_at_rest(std::string_view media_id, std::string_view mime, ByteView bytes) {
    if (mime.size() > kMaxStoredMimeLen) return fail("the media type is too long to be stored");
    return write_new_file(media_path(media_id), sealed_media(media_id, mime, bytes));
}

std::string new_media_id() { return to_hex(random_array<16>()); }

Result<std::string> store_new_media(std::string_view mime, ByteView bytes) {
    if (mime.size() > kMaxStoredMimeLen) return fail("the media type is too long to be stored");
    for (;;) {
        const std::string id = new_media_id();
        auto written = store_media_at_rest(id, mime, bytes);
        if (written) return id;
        // Taken already (never in practice): draw again.
        if (written.error().message != Error::os(EEXIST).message) return fail(std::move(written.error()));
    }
}

bool allowed_media_mime(std::string_view mime) noexcept {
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
