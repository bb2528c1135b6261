// The page's end of a live chat: the two halves of its WebSocket as the chat
// code sees them. The receiving half yields the page's text messages; the
// sending half sends text messages. Both halves may be used at the same time
// from different tasks, each by one task at a time.
#pragma once

#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

struct PageMessage {
    enum class Kind {
        Text,   // a text message, `text` as received
        Other,  // a binary message (control frames are not messages)
        End,    // the socket was closed or failed; nothing follows
    };
    Kind kind = Kind::End;
    std::string text;
};

class PageReceiver {
public:
    virtual ~PageReceiver() = default;
    virtual Task<PageMessage> next() = 0;
};

class PageSender {
public:
    virtual ~PageSender() = default;
    // One text message; an error when the socket cannot take it.
    virtual Task<Result<void>> send(std::string text) = 0;
};

using PageReceiverPtr = std::unique_ptr<PageReceiver>;
using PageSenderPtr = std::unique_ptr<PageSender>;

}  // namespace wendlar
