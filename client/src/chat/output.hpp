// Where a chat's lines go: standard output in the program, a buffer in tests
// and benchmarks. Writes are whole texts; two writers interleave only between
// texts.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace wendlar {

class LineSink {
public:
    virtual ~LineSink() = default;
    virtual void write(std::string_view text) = 0;
};

// Standard output, flushed after every text.
LineSink& stdout_sink();

// Keeps everything written (tests).
class StringSink final : public LineSink {
public:
    void write(std::string_view text) override {
        std::lock_guard held(mutex_);
        text_.append(text);
    }
    std::string text() const {
        std::lock_guard held(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// Drops everything (benchmarks).
class NullSink final : public LineSink {
public:
    void write(std::string_view) override {}
};

}  // namespace wendlar
