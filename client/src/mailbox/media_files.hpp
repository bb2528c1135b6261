// Where the media items of a profile (pictures and videos carried by
// offline messages) are kept at rest: one sealed profile file per media id.
#pragma once

#include <string>
#include <string_view>

namespace wendlar {

// "wendlar-{profile}-media-{id}.bin" in the data directory, with every
// character of the id other than an ASCII letter, an ASCII digit or "-"
// turned into one "_", so that no id can name a file elsewhere. Never fails.
std::string media_path(std::string_view media_id);

}  // namespace wendlar
