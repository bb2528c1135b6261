#include "gui/page_watch.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "base/runtime.hpp"
#include "wendlar/concurrency/queues.hpp"

namespace wendlar {

namespace {

// What is kept for the chat before the reader stops reading ahead. A page
// sends a few texts while a set-up runs; one that sends more is read again
// once the chat has taken some (its end is noticed only then).
constexpr std::size_t kMaxKept = 256;
constexpr std::size_t kMaxKeptBytes = 1 << 20;

}  // namespace

struct PageWatch::State {
    std::mutex mutex;
    std::deque<PageMessage> kept;  // ends with the End message once read
    std::size_t kept_bytes = 0;
    std::map<std::uint64_t, std::function<void()>> closers;
    std::uint64_t next_id = 0;
    // Neither the watch nor its receiver is left: nobody reads what comes.
    bool abandoned = false;
    bool receiver_taken = false;
    std::atomic<bool> gone{false};
    Wakeup arrived;  // the receiver waits for a message
    Wakeup room;     // the reader waits for room in `kept`
};

namespace {

class KeptReceiver final : public PageReceiver {
public:
    explicit KeptReceiver(std::shared_ptr<PageWatch::State> s) : s_(std::move(s)) {}
    ~KeptReceiver() override {
        {
            std::lock_guard held(s_->mutex);
            s_->abandoned = true;
        }
        s_->room.notify();
    }

    Task<PageMessage> next() override {
        for (;;) {
            {
                std::lock_guard held(s_->mutex);
                if (!s_->kept.empty()) {
                    // The end stays for every later call.
                    if (s_->kept.front().kind == PageMessage::Kind::End) co_return s_->kept.front();
                    PageMessage m = std::move(s_->kept.front());
                    s_->kept.pop_front();
                    s_->kept_bytes -= m.text.size();
                    s_->room.notify();
                    co_return m;
                }
            }
            co_await s_->arrived.wait();
        }
    }

private:
    std::shared_ptr<PageWatch::State> s_;
};

Task<void> read_page(std::shared_ptr<PageWatch::State> s, PageReceiverPtr in) {
    for (;;) {
        for (;;) {
            {
                std::lock_guard held(s->mutex);
                if (s->abandoned) co_return;
                if (s->kept.size() < kMaxKept && s->kept_bytes < kMaxKeptBytes) break;
            }
            co_await s->room.wait();
        }
        PageMessage message = co_await in->next();
        // Binary messages mean nothing to a session; they take no room.
        if (message.kind == PageMessage::Kind::Other) continue;
        const bool end = message.kind == PageMessage::Kind::End;
        std::vector<std::function<void()>> closers;
        {
            std::lock_guard held(s->mutex);
            s->kept_bytes += message.text.size();
            s->kept.push_back(std::move(message));
            if (end) {
                s->gone.store(true);
                for (auto& [id, closer] : s->closers) closers.push_back(std::move(closer));
                s->closers.clear();
            }
        }
        s->arrived.notify();
        for (auto& closer : closers) closer();
        if (end) co_return;
    }
}

}  // namespace

std::shared_ptr<PageWatch> PageWatch::start(PageReceiverPtr page_in, TaskGroup& readers) {
    auto state = std::make_shared<State>();
    readers.spawn(runtime_executor(), read_page(state, std::move(page_in)));
    return std::shared_ptr<PageWatch>(new PageWatch(std::move(state)));
}

PageWatch::~PageWatch() {
    {
        std::lock_guard held(state_->mutex);
        state_->closers.clear();
        if (!state_->receiver_taken) state_->abandoned = true;
    }
    state_->room.notify();
}

bool PageWatch::gone() const { return state_->gone.load(); }

PageWatch::Registration PageWatch::on_gone(std::function<void()> closer) {
    {
        std::lock_guard held(state_->mutex);
        if (!state_->gone.load()) {
            const std::uint64_t id = ++state_->next_id;
            state_->closers.emplace(id, std::move(closer));
            return Registration(state_, id);
        }
    }
    closer();
    return Registration();
}

PageReceiverPtr PageWatch::receiver() {
    {
        std::lock_guard held(state_->mutex);
        if (state_->receiver_taken) throw Fatal("the page's receiver is taken once");
        state_->receiver_taken = true;
    }
    return std::make_unique<KeptReceiver>(state_);
}

PageWatch::Registration::Registration(Registration&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {
    other.id_ = 0;
}

PageWatch::Registration& PageWatch::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

PageWatch::Registration::~Registration() { reset(); }

void PageWatch::Registration::reset() noexcept {
    if (state_) {
        std::lock_guard held(state_->mutex);
        state_->closers.erase(id_);
    }
    state_.reset();
    id_ = 0;
}

}  // namespace wendlar
