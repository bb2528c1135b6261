/*
 * Provides the process-wide sink for standard output, with a mutex that keeps the texts of
 * concurrent writers apart.
 */
#include "chat/output.hpp"

#include "base/print.hpp"

namespace wendlar {

namespace {
class StdoutSink final : public LineSink {
public:
    void write(std::string_view text) override {
        std::lock_guard held(mutex_);
        print_out(text);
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
