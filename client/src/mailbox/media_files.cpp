#include "mailbox/media_files.hpp"

#include "main/files.hpp"

namespace wendlar {

namespace {

bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Like file_name_form, but "-" stays too.
std::string media_id_form(std::string_view id) {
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

}  // namespace wendlar
