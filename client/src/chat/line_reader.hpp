// Lines of an input file descriptor (standard input for the terminal chat),
// read by one thread of their own into a queue that chats take lines from.
// Nothing read is ever lost: a line that arrives after one chat has ended is
// there for the next chat of the same process. The end of input and a read
// failure stay at the head of the queue for every later taker.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "wendlar/concurrency/queues.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

struct InputItem {
    enum class Kind { Line, End, Failed };
    Kind kind = Kind::Line;
    std::string line;  // Line: without its "\n" or "\r\n"; not checked for UTF-8
    Error error;       // Failed
};

class LineReader {
public:
    // Starts reading `fd` at once, in 8,192-byte reads; the reader stops
    // reading ahead while about a mebibyte of lines waits unused.
    explicit LineReader(int fd);

    // The next item if one is there.
    std::optional<InputItem> take();
    // `wakeup` is notified of every item that arrives from now on (only one
    // listener at a time; a null clears it).
    void set_listener(std::shared_ptr<Wakeup> wakeup);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The process's one reader of standard input, started on first use.
LineReader& stdin_lines();

}  // namespace wendlar
