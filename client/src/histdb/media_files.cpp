#include "histdb/media_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.hpp"
#include "oskeystore/storage_key.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {

namespace {

// As a file name: "-" stays too.
std::string media_id_form(std::string_view id) { return file_name_form(id, "-"); }

// Writes `bytes` to a temporary file beside `path`, syncs it and links it to
// `path`, which must not exist yet: readers see the whole file or none, and
// nothing that is already there is replaced. EEXIST comes back as the error
// Error::os(EEXIST).
Result<void> write_new_file(const std::string& path, ByteView bytes) {
    const std::string tmp = fmt::format("{}.new-{}", path, to_hex(random_array<8>()));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(Error::last_os().wrap(fmt::format("cannot write {}", path)));
    std::size_t done = 0;
    int err = 0;
    while (done < bytes.size() && err == 0) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (n == 0) err = EIO;
        else if (errno != EINTR) err = errno;
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    ::close(fd);
    if (err == 0 && ::link(tmp.c_str(), path.c_str()) != 0) err = errno;
    ::unlink(tmp.c_str());
    if (err == 0) return {};
    if (err == EEXIST) return fail(Error::os(EEXIST));
    return fail(Error::os(err).wrap(fmt::format("cannot write {}", path)));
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
        auto written = write_new_file(media_path(id), sealed_media(id, mime, bytes));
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
