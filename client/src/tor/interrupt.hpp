// Ctrl-C (or SIGTERM) while a tor runs for this program. tor runs in a
// process group of its own, so the terminal's signal reaches this program
// alone: the streams through tor are closed first, which has tor send each
// peer the end of its stream, and a moment later the program ends by the
// signal (its tor then ends with it). Killed without that moment, the
// program would take its tor along before any end was sent, and a peer
// would be left waiting on a stream that nobody closes.
#pragma once

#include "net/byte_stream.hpp"

namespace wendlar {

// How long the streams closed at a signal are given before the program
// ends.
inline constexpr std::chrono::milliseconds kEndAfterInterrupt{500};

// `stream`, closed when the signal comes while it lives.
ByteStreamPtr closed_on_interrupt(ByteStreamPtr stream);

// Starts the watch for the signals on the current runtime, unless one
// already runs there.
void watch_interrupts();

}  // namespace wendlar
