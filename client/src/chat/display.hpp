// Turning bytes from a peer into text that is safe to show on a terminal.
#pragma once

#include <string>
#include <string_view>

#include "base/text.hpp"

namespace wendlar {

// The text with its control characters made visible, for display only: the
// C0 controls except tab (ESC included) and DEL as "\x1b", the C1 controls
// (U+0080 to U+009F), the bidi marks, embeddings, overrides and isolates and
// the line and paragraph separators as "\u202e". Everything else is kept.
// `text` should be valid UTF-8 (as decode_utf8_lossy gives); ill-formed
// bytes are kept as they are.
std::string escape_controls(std::string_view text);

// A stored message as the history shows it: a media record by its kind and
// name ("[photo {id} (image/png)]", "[video …]", "[file …]"), any other text
// escaped.
std::string history_text_for_display(std::string_view text);

}  // namespace wendlar
