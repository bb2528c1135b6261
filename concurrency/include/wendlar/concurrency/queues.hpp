// Waiting between tasks and threads without blocking a runtime thread: a
// wake-up that keeps a notice given while nobody waits, and an unbounded
// first-in-first-out queue of texts with any number of senders and one
// receiver.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace wendlar {

// One waiter at a time. notify() may come from any thread; a notice given
// while nobody waits completes the next wait at once. Several notices before
// a wait count as one.
class Wakeup {
public:
    Wakeup();
    void notify() const;
    boost::asio::awaitable<void> wait() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

struct TextQueueState;

// The sending end; copies share it. When the last copy is gone the receiver
// gets the end of the queue once it has taken every text.
class TextSender {
public:
    // Never blocks; false when the receiver is gone (the text is dropped).
    bool send(std::string text) const;

private:
    friend std::pair<TextSender, class TextReceiver> make_text_queue();
    struct Handle;
    std::shared_ptr<Handle> handle_;
};

class TextReceiver {
public:
    TextReceiver(TextReceiver&&) noexcept = default;
    TextReceiver& operator=(TextReceiver&&) noexcept = default;
    ~TextReceiver();

    // The next text, waiting for one; absent once every sender is gone and
    // the queue is empty.
    boost::asio::awaitable<std::optional<std::string>> receive();

private:
    friend std::pair<TextSender, TextReceiver> make_text_queue();
    explicit TextReceiver(std::shared_ptr<TextQueueState> s) : state_(std::move(s)) {}
    std::shared_ptr<TextQueueState> state_;
};

std::pair<TextSender, TextReceiver> make_text_queue();

}  // namespace wendlar
