/*
 * Moves input from a blocking descriptor to the chats without making them block on it. A detached
 * thread cuts what it reads into lines and pushes them into a shared queue, pausing when too much
 * lies unread; a taker gets the head item or nothing, and frees room by removing lines. One mutex
 * guards the queue, its byte count and the listener, which is notified after a push.
 */
#include "chat/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/posix_file.hpp"

namespace wendlar {

namespace {
constexpr std::size_t kReadSize = 8192;
constexpr std::size_t kReadAheadBytes = 1 << 20;
}  // namespace

struct LineReader::State {
    std::mutex mutex;
    std::condition_variable room;
    std::deque<InputItem> items;
    std::size_t queued_bytes = 0;
    std::shared_ptr<Wakeup> listener;

    void push(InputItem item) {
        std::shared_ptr<Wakeup> notify;
        {
            std::unique_lock held(mutex);
            // The limit is tested before the item is added, so one long line may pass it: with
            // 1,048,575 bytes queued, a line of any length still goes in.
            room.wait(held, [&] { return queued_bytes < kReadAheadBytes; });
            // The extra one makes empty lines count too; take() must subtract the same sum.
            queued_bytes += item.line.size() + 1;
            items.push_back(std::move(item));
            notify = listener;
        }
        // Called after the lock is released, so that a woken taker does not run into a mutex still
        // held here.
        if (notify) notify->notify();
    }

    void push_line(std::string& pending) {
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        push({InputItem::Kind::Line, std::move(pending), {}});
        pending.clear();
    }

    static void run(std::shared_ptr<State> s, int fd) {
        std::string pending;
        char buf[kReadSize];
        for (;;) {
            const ssize_t n = retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
            if (n < 0) {
                Error e = Error::last_os();
                if (!pending.empty()) s->push({InputItem::Kind::Line, std::move(pending), {}});
                s->push({InputItem::Kind::Failed, {}, std::move(e)});
                return;
            }
            if (n == 0) {
                // A last line without its line feed is still a line.
                if (!pending.empty()) s->push({InputItem::Kind::Line, std::move(pending), {}});
                s->push({InputItem::Kind::End, {}, {}});
                return;
            }
            std::string_view chunk(buf, static_cast<std::size_t>(n));
            // A read of "ab\ncd" completes a line with "ab" and leaves "cd" in pending for the
            // next read to continue.
            for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
                pending.append(chunk.substr(0, nl));
                s->push_line(pending);
                chunk.remove_prefix(nl + 1);
            }
            pending.append(chunk);
        }
    }
};

// The thread holds its own reference to the state, so the queue outlives this reader if the thread
// is still in a read.
LineReader::LineReader(int fd) : state_(std::make_shared<State>()) { std::thread(State::run, state_, fd).detach(); }

std::optional<InputItem> LineReader::take() {
    std::lock_guard held(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    InputItem& front = state_->items.front();
    if (front.kind != InputItem::Kind::Line) return front;
    InputItem item = std::move(front);
    state_->items.pop_front();
    state_->queued_bytes -= item.line.size() + 1;
    state_->room.notify_one();
    return item;
}

void LineReader::set_listener(std::shared_ptr<Wakeup> wakeup) {
    std::lock_guard held(state_->mutex);
    state_->listener = std::move(wakeup);
}

LineReader& stdin_lines() {
    static auto* reader = new LineReader(STDIN_FILENO);
    return *reader;
}

}  // namespace wendlar
