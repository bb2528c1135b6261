#include "net/stream_deadline.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <mutex>

#include "base/runtime.hpp"

namespace wendlar {

using Clock = StreamDeadline::Clock;

namespace {
constexpr Clock::time_point kNever = Clock::time_point::max();
}  // namespace

// The timer waits for the soonest time armed since it last woke, not for
// each one: a deadline moved later (or disarmed) only changes `due`, and the
// wait, once over, waits again for what `due` says then. Only a time sooner
// than the wait's end starts a wait of its own.
struct StreamDeadline::State {
    std::mutex m;
    std::function<void()> end_connection;  // empty once the deadline is gone
    Clock::time_point due = kNever;        // kNever: disarmed
    Clock::time_point wait_ends = kNever;  // kNever: no wait under way
    std::uint64_t wait = 0;                // the wait under way; a woken older one does nothing
    std::atomic<bool> expired{false};
    boost::asio::steady_timer timer;
    State(std::function<void()> end, boost::asio::any_io_executor ex) : end_connection(std::move(end)), timer(ex) {}

    // Under `m`.
    static void wait_until(const std::shared_ptr<State>& s, Clock::time_point until) {
        s->wait_ends = until;
        const std::uint64_t wait = ++s->wait;
        s->timer.expires_at(until);  // a wait under way ends, and finds itself replaced
        s->timer.async_wait([s, wait](const boost::system::error_code&) { woken(s, wait); });
    }

    static void woken(const std::shared_ptr<State>& s, std::uint64_t wait) {
        std::lock_guard g(s->m);
        if (wait != s->wait) return;
        s->wait_ends = kNever;
        if (!s->end_connection || s->due == kNever) return;
        if (Clock::now() < s->due) return wait_until(s, s->due);
        s->due = kNever;
        s->expired = true;
        s->end_connection();
    }

    // Under `m`.
    static void set_due(const std::shared_ptr<State>& s, Clock::time_point due) {
        s->due = due;
        if (due < s->wait_ends) wait_until(s, due);
    }
};

StreamDeadline::StreamDeadline(ByteStream& stream) : StreamDeadline([&stream] { stream.close(); }) {}

StreamDeadline::StreamDeadline(std::function<void()> end_connection)
    : state_(std::make_shared<State>(std::move(end_connection), runtime_executor())) {}

StreamDeadline::~StreamDeadline() {
    std::function<void()> gone;
    std::lock_guard g(state_->m);
    std::swap(gone, state_->end_connection);
    state_->due = kNever;
    state_->wait_ends = kNever;
    ++state_->wait;
    state_->timer.cancel();
}

void StreamDeadline::arm(Clock::duration timeout) {
    std::lock_guard g(state_->m);
    State::set_due(state_, Clock::now() + timeout);
}

void StreamDeadline::arm_sooner(Clock::duration timeout) {
    std::lock_guard g(state_->m);
    const Clock::time_point due = Clock::now() + timeout;
    if (state_->due != kNever && due < state_->due) State::set_due(state_, due);
}

void StreamDeadline::disarm() noexcept {
    std::lock_guard g(state_->m);
    state_->due = kNever;
}

bool StreamDeadline::expired() const noexcept { return state_->expired.load(); }

}  // namespace wendlar
