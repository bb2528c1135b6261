// The page's socket, watched while a command is being set up. A set-up can
// wait long (a listen for its peer, Tor for its bootstrap and its onion
// service), and the page may go away meanwhile; without a reader nobody
// would notice before the chat starts, so a listener would wait on and pin
// whoever came later. The watch reads the socket from the moment the
// command is known: what the page sends is kept, in order, for the chat, and
// the end of the socket runs the closers that the set-up registered, so that
// whatever the set-up waits on fails at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "gui/page_socket.hpp"
#include "wendlar/concurrency/task_group.hpp"

namespace wendlar {

class PageWatch {
public:
    // Starts reading `page_in` on the current runtime, as a task of
    // `readers`. The reader ends with the page's socket, or once neither the
    // watch nor its receiver is left and it is not reading: the caller
    // joins `readers` after closing the socket.
    static std::shared_ptr<PageWatch> start(PageReceiverPtr page_in, TaskGroup& readers);

    PageWatch(const PageWatch&) = delete;
    PageWatch& operator=(const PageWatch&) = delete;
    ~PageWatch();

    // Whether the page's socket has ended.
    bool gone() const;

    // Runs `closer` once when the page goes (at once, on this thread, when it
    // has gone already), until the returned registration is dropped. It runs
    // on the reader's thread: it must be safe to call from any thread and
    // must keep alive what it closes (capture owners, not references).
    struct State;
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        ~Registration();

    private:
        friend class PageWatch;
        Registration(std::shared_ptr<State> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
        void reset() noexcept;
        std::shared_ptr<State> state_;
        std::uint64_t id_ = 0;
    };
    [[nodiscard]] Registration on_gone(std::function<void()> closer);

    // The page's messages for the chat: those read so far, then the rest, the
    // end of the socket last. Taken once.
    PageReceiverPtr receiver();

private:
    explicit PageWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace wendlar
