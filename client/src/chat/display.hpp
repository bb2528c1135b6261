// Turning bytes from a peer into text that is safe to show on a terminal.
#pragma once

#include <string>
#include <string_view>

#include "wendlar/core/bytes.hpp"

namespace wendlar {

// UTF-8 with every ill-formed part replaced by U+FFFD: one replacement for
// each maximal prefix of a well-formed sequence, and one for each byte that
// cannot begin one.
std::string decode_utf8_lossy(ByteView bytes);

// The text with its control characters made visible, for display only: the
// C0 controls except tab (ESC included) as "\x1b", the C1 controls
// (U+0080 to U+009F) as "\u009b". Everything else is kept. `text` must be
// valid UTF-8 (as decode_utf8_lossy gives).
std::string escape_controls(std::string_view text);

}  // namespace wendlar
