// The browser interface's server for tests: a router served on 127.0.0.1 on
// a port of the system's choosing, on a runtime of its own thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/runtime.hpp"
#include "gui/server.hpp"

namespace wendlar::gui::gui_testing {

// Serves until destroyed, within `limits`. No banner, no browser, no
// background tasks. Destruction closes the listener, then waits (a few
// seconds at most) for the connections still being served to end, so their
// clients should be gone first.
class ServerThread {
public:
    explicit ServerThread(Router router, ServeLimits limits = {}) {
        std::promise<std::uint16_t> ready;
        auto port = ready.get_future();
        auto shared = std::make_shared<const Router>(std::move(router));
        thread_ = std::thread([this, shared, limits, &ready] {
            auto on_ready = [this, &ready](std::uint16_t p, std::function<void()> stop) {
                {
                    std::lock_guard held(mutex_);
                    stop_ = std::move(stop);
                }
                ready.set_value(p);
            };
            auto r = run_to_completion<void>([&]() { return serve_loopback(shared, limits, on_ready); });
            if (!r) std::fprintf(stderr, "test server: %s\n", r.error().chain().c_str());
        });
        port_ = port.get();
    }
    ServerThread() : ServerThread(build_router()) {}
    ~ServerThread() {
        {
            std::lock_guard held(mutex_);
            if (stop_) stop_();
        }
        if (thread_.joinable()) thread_.join();
    }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    std::uint16_t port() const noexcept { return port_; }

private:
    std::mutex mutex_;
    std::function<void()> stop_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

}  // namespace wendlar::gui::gui_testing
