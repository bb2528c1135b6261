// Where the media items of a profile (pictures and videos carried by
// offline messages) are kept at rest: one sealed profile file per media id,
// and the history text that stands for a media message.
#pragma once

#include <string>
#include <string_view>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

// "wendlar-{profile}-media-{id}.bin" in the data directory, with every
// character of the id other than an ASCII letter, an ASCII digit or "-"
// turned into one "_", so that no id can name a file elsewhere. Never fails.
std::string media_path(std::string_view media_id);

// MIME types longer than this are not stored (their length must fit the
// one-byte prefix of the file's plaintext).
inline constexpr std::size_t kMaxStoredMimeLen = 255;

// Seals MIME length (u8) || MIME type || bytes under the storage key and the
// label of the id (media_at_rest_label), and writes it whole to
// media_path(id), never replacing a file that is already there (the file
// appears complete or not at all; one already there is the error EEXIST).
// Nothing is written for a MIME type over kMaxStoredMimeLen bytes (an
// error); a write error is returned. A missing file only shows as a picture
// that cannot be opened, so callers may go on without it.
Result<void> store_media_at_rest(std::string_view media_id, std::string_view mime, ByteView bytes);

// Stores media under a new id of its own: 32 random lower-case hex digits
// that no media file of the profile has yet (the peer's message id is never
// used, so no sender can choose which file a message lands in). The id, or
// the error when the file cannot be written.
Result<std::string> store_new_media(std::string_view mime, ByteView bytes);
// A fresh id of that form, with no file behind it.
std::string new_media_id();

// The six types the browser shows: PNG, JPEG, GIF, WebP, MP4 and WebM, by
// exact comparison.
bool allowed_media_mime(std::string_view mime) noexcept;

// "media upload failed: {error's text}".
Error media_upload_error(Error error);

// The history text of a media message: U+0002, the id, U+0002, the MIME type.
std::string media_marker(std::string_view media_id, std::string_view mime);

}  // namespace wendlar
