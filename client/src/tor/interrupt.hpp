// Ctrl-C (or SIGTERM) while a tor runs for this program. tor runs in a
// process group of its own, so the terminal's signal reaches this program
// alone: the streams through tor are closed first, which has tor send each
// peer the end of its stream, and a moment later the program ends by the
// signal (its tor then ends with it). Killed without that moment, the
// program would take its tor along before any end was sent, and a peer
// would be left waiting on a stream that nobody closes. A program that
// first finishes what it is doing (the browser interface) is told of the
// signal instead, and ends itself the same way once it is done.
#pragma once

#include <functional>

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

// The same, for a program that ends itself: at the first signal `stop`
// runs on the runtime with the signal's number, and nothing more is done
// (a second signal ends the program at once). The program then ends by
// end_by_signal.
void watch_interrupts(std::function<void(int signal)> stop);

// Closes the streams, gives them their moment when there were any, and
// ends the program by `signal`. Does not return.
Task<void> end_by_signal(int signal);

}  // namespace wendlar
