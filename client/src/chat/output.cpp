#include "chat/output.hpp"

#include <cstdio>

namespace wendlar {

namespace {
class StdoutSink final : public LineSink {
public:
    void write(std::string_view text) override {
        std::lock_guard held(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};
}  // namespace

LineSink& stdout_sink() {
    static auto* sink = new StdoutSink;
    return *sink;
}

}  // namespace wendlar
