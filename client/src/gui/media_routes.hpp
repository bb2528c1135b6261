// The body of a media upload from the page, and reading a stored media item
// back for the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wendlar/core/bytes.hpp"

namespace wendlar::gui {

// A media upload: name length u16 big-endian || name || force byte ||
// MIME length u8 || MIME type || the file, up to the end of the body.
inline constexpr std::size_t kMediaUploadNameLenSize = 2;
inline constexpr std::size_t kMediaUploadForceSize = 1;
inline constexpr std::size_t kMediaUploadMimeLenSize = 1;
inline constexpr std::uint8_t kMediaUploadForceOn = 1;  // any other value: off
// The largest file one upload may carry (16 MiB).
inline constexpr std::size_t kMediaUploadMaxBytes = 16'777'216;
// How long the relay is asked to keep an item: 14 days.
inline constexpr std::uint64_t kMediaExpirySecs = 1'209'600;

struct MediaUpload {
    std::string_view contact;  // as sent: not trimmed
    bool force = false;
    std::string_view mime;  // as sent
    ByteView file;          // possibly empty
};

// The parts of `body` (views into it), or absent when the body is cut short
// or the name or the MIME type is not UTF-8.
std::optional<MediaUpload> parse_media_upload(ByteView body);

// The stored item of `media_id` opened: its MIME type and bytes. Absent when
// the file is missing or unreadable, does not open under the id's label, or
// holds a malformed plaintext or a type outside the allowed ones.
struct StoredMedia {
    std::string mime;
    std::string bytes;
};
std::optional<StoredMedia> read_stored_media(std::string_view media_id);

}  // namespace wendlar::gui
