// Stored messages as the history shows them.
#pragma once

#include <string>
#include <string_view>

#include "base/text.hpp"

namespace wendlar {

// A stored message as the history shows it: a media record by its kind and
// name ("[photo {id} (image/png)]", "[video …]", "[file …]"), any other text
// escaped.
std::string history_text_for_display(std::string_view text);

}  // namespace wendlar
