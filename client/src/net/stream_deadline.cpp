#include "net/stream_deadline.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <mutex>

#include "base/runtime.hpp"

namespace wendlar {

struct StreamDeadline::State {
    std::mutex m;
    ByteStream* stream;  // null once the deadline is gone
    std::uint64_t generation = 0;
    std::atomic<bool> expired{false};
    boost::asio::steady_timer timer;
    State(ByteStream& s, boost::asio::any_io_executor ex) : stream(&s), timer(std::move(ex)) {}
};

StreamDeadline::StreamDeadline(ByteStream& stream) : state_(std::make_shared<State>(stream, runtime_executor())) {}

StreamDeadline::~StreamDeadline() {
    std::lock_guard g(state_->m);
    state_->stream = nullptr;
    ++state_->generation;
    state_->timer.cancel();
}

void StreamDeadline::arm(std::chrono::steady_clock::duration timeout) {
    std::lock_guard g(state_->m);
    const std::uint64_t generation = ++state_->generation;
    state_->timer.expires_after(timeout);
    state_->timer.async_wait([state = state_, generation](const boost::system::error_code& ec) {
        if (ec) return;
        std::lock_guard g(state->m);
        if (state->generation != generation || state->stream == nullptr) return;
        state->expired = true;
        state->stream->close();
    });
}

void StreamDeadline::disarm() noexcept {
    std::lock_guard g(state_->m);
    ++state_->generation;
    state_->timer.cancel();
}

bool StreamDeadline::expired() const noexcept { return state_->expired.load(); }

}  // namespace wendlar
