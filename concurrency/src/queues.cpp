/*
 * Passes notices and texts from any thread to a suspended coroutine. Both primitives share a state
 * object that holds a mutex and a slot for one waiter. The giving side either takes the waiter out
 * and completes it, or leaves a flag or a text behind; the waiting side consumes what was left or
 * stores its handler in the slot. Looking and storing happen under the same lock, so nothing given
 * in between is missed.
 */
#include "wendlar/concurrency/queues.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>

namespace wendlar {

namespace asio = boost::asio;

namespace {

// A suspended waiter: its handler and the executor to resume it on.
template <class Signature>
struct Waiter {
    asio::any_completion_handler<Signature> handler;
    asio::any_io_executor executor;

    Waiter() = default;
    Waiter(asio::any_completion_handler<Signature> h, asio::any_io_executor ex)
        : handler(std::move(h)), executor(std::move(ex)) {}
    Waiter(Waiter&& other) noexcept : handler(std::move(other.handler)), executor(std::move(other.executor)) {}
    // By swapping: the handler's own move assignment (Boost 1.81) copies
    // itself into itself without end.
    Waiter& operator=(Waiter&& other) noexcept {
        // The source is emptied into a local first; after the swaps that local holds this object's
        // former handler and destroys it on return.
        Waiter old(std::move(other));
        handler.swap(old.handler);
        std::swap(executor, old.executor);
        return *this;
    }
    explicit operator bool() const noexcept { return static_cast<bool>(handler); }
};

template <class Signature, class Handler>
Waiter<Signature> make_waiter(Handler&& handler) {
    // Taken before the handler is moved into its type-erased form on the next line.
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    return {asio::any_completion_handler<Signature>(std::forward<Handler>(handler)), std::move(ex)};
}

// Resumes a waiter on its own executor, outside any lock.
template <class Signature, class... Args>
void complete(Waiter<Signature> waiter, Args&&... args) {
    auto ex = waiter.executor;
    // Posted rather than called, so the resumed coroutine never runs inside notify(), send() or a
    // destructor.
    asio::post(ex, [h = std::move(waiter.handler), ... a = std::forward<Args>(args)]() mutable {
        std::move(h)(std::move(a)...);
    });
}

}  // namespace

// ---- Wakeup -----------------------------------------------------------------

struct Wakeup::State {
    std::mutex mutex;
    // Never set while a waiter is stored: notify() sets it only when the slot is empty, and wait()
    // clears it instead of storing. Being a flag, it folds three early notices into one.
    bool pending = false;
    Waiter<void()> waiter;
};

Wakeup::Wakeup() : state_(std::make_shared<State>()) {}

void Wakeup::notify() const {
    Waiter<void()> waiter;
    {
        std::lock_guard held(state_->mutex);
        if (state_->waiter) {
            waiter = std::move(state_->waiter);
        } else {
            state_->pending = true;
            return;
        }
    }
    complete(std::move(waiter));
}

asio::awaitable<void> Wakeup::wait() const {
    // The initiation is a named object, not a temporary of the co_await
    // expression: g++ 12 destroys such temporaries twice.
    auto initiation = [s = state_](auto handler) {
        std::unique_lock held(s->mutex);
        if (s->pending) {
            s->pending = false;
            held.unlock();
            complete(make_waiter<void()>(std::move(handler)));
            return;
        }
        // There is a single slot, so a second wait stored before a notice would displace the
        // first, which would then not be resumed.
        s->waiter = make_waiter<void()>(std::move(handler));
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
}

// ---- Text queue ---------------------------------------------------------------

struct TextQueueState {
    std::mutex mutex;
    std::deque<std::string> items;
    bool senders_gone = false;
    bool receiver_gone = false;
    Waiter<void(std::optional<std::string>)> waiter;
};

// All copies of a sender share one Handle, so this destructor runs once, when the last copy goes.
// Texts still queued stay for the receiver.
struct TextSender::Handle {
    std::shared_ptr<TextQueueState> state;
    explicit Handle(std::shared_ptr<TextQueueState> s) : state(std::move(s)) {}
    ~Handle() {
        Waiter<void(std::optional<std::string>)> waiter;
        {
            std::lock_guard held(state->mutex);
            state->senders_gone = true;
            // A waiter exists only while the queue is empty.
            waiter = std::move(state->waiter);
        }
        if (waiter) complete(std::move(waiter), std::optional<std::string>());
    }
};

// Needs a sender that came from make_text_queue() and was not moved from, as the handle is used
// unchecked. True means the text was accepted, not that it has been received.
bool TextSender::send(std::string text) const {
    auto& s = *handle_->state;
    Waiter<void(std::optional<std::string>)> waiter;
    {
        std::lock_guard held(s.mutex);
        if (s.receiver_gone) return false;
        if (s.waiter) {
            // The text bypasses the deque. It overtakes nothing, because receive() stores a waiter
            // only when the deque is empty.
            waiter = std::move(s.waiter);
        } else {
            s.items.push_back(std::move(text));
            return true;
        }
    }
    complete(std::move(waiter), std::optional<std::string>(std::move(text)));
    return true;
}

TextReceiver::~TextReceiver() {
    // A moved-from receiver has no state and must not mark the queue as abandoned.
    if (!state_) return;
    std::lock_guard held(state_->mutex);
    // Set under the lock that send() checks it with, so no text can be queued after the clear.
    state_->receiver_gone = true;
    state_->items.clear();
}

asio::awaitable<std::optional<std::string>> TextReceiver::receive() {
    using Sig = void(std::optional<std::string>);
    auto initiation = [s = state_](auto handler) {
        std::unique_lock held(s->mutex);
        // Checked before senders_gone so that nothing sent is lost: after "a" and "b" and the end
        // of the last sender, three calls give "a", "b" and then no text.
        if (!s->items.empty()) {
            std::optional<std::string> text(std::move(s->items.front()));
            s->items.pop_front();
            held.unlock();
            complete(make_waiter<Sig>(std::move(handler)), std::move(text));
            return;
        }
        if (s->senders_gone) {
            held.unlock();
            complete(make_waiter<Sig>(std::move(handler)), std::optional<std::string>());
            return;
        }
        s->waiter = make_waiter<Sig>(std::move(handler));
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), Sig>(std::move(initiation),
                                                                                asio::use_awaitable);
}

std::pair<TextSender, TextReceiver> make_text_queue() {
    auto state = std::make_shared<TextQueueState>();
    TextSender sender;
    // The handle takes its own reference to the state before the receiver is given the local one.
    sender.handle_ = std::make_shared<TextSender::Handle>(state);
    return {std::move(sender), TextReceiver(std::move(state))};
}

}  // namespace wendlar
