/*
 * Turns one stored message into the escaped text shown in the history.
 */
#include "chat/display.hpp"

#include <fmt/format.h>

#include "histdb/disappear.hpp"

namespace wendlar {

std::string history_text_for_display(std::string_view text) {
    const auto id = media_id_of(text);
    if (!id) return escape_controls(text);
    // The MIME type starts two bytes past the id's length: a 5-byte id puts it at offset 7.
    const std::string_view mime = text.substr(id->size() + 2);
    const std::string_view kind = mime.starts_with("image/") ? "photo" : mime.starts_with("video/") ? "video" : "file";
    return fmt::format("[{} {} ({})]", kind, escape_controls(*id), escape_controls(mime));
}

}  // namespace wendlar
