// The browser interface's server for tests: a router served on 127.0.0.1 on
// a port of the system's choosing, on a runtime of its own thread, under a
// key of its own whose cookie every request of the tests carries unless
// they say otherwise (testsupport/interface_cookies.hpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "gui/access.hpp"
#include "gui/server.hpp"
#include "testsupport/interface_cookies.hpp"

namespace wendlar::gui::gui_testing {

namespace test = wendlar::test;

// Serves until destroyed, within `limits`. No banner, no browser, no
// background tasks. Destruction closes the listener, then waits (a few
// seconds at most) for the connections still being served to end, so their
// clients should be gone first.
class ServerThread {
public:
    explicit ServerThread(Router router, ServeLimits limits = {}) {
        auto port = ready_.get_future();
        thread_ = std::thread([this, router = std::move(router), limits]() mutable {
            auto r = run_to_completion<void>([&]() { return serve(std::move(router), limits, stop_, &ready_); });
            if (!r) std::fprintf(stderr, "test server: %s\n", r.error().chain().c_str());
        });
        port_ = port.get();
    }
    ServerThread() : ServerThread(build_router()) {}
    ~ServerThread() {
        stop_->request();
        if (thread_.joinable()) thread_.join();
        test::forget_cookie(port_);
    }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    // Asks the serving to stop, as a signal does for the `gui` command,
    // without waiting for it.
    void request_stop() { stop_->request(); }

private:
    // Hands the port (0 when nothing could be bound) to the constructor.
    static Task<Result<void>> serve(Router router, ServeLimits limits, std::shared_ptr<ServeStop> stop,
                                    std::promise<std::uint16_t>* ready) {
        std::string loopback = "127.0.0.1:0";
        auto bound = co_await bind_http_listener(std::move(loopback));
        if (!bound) {
            ready->set_value(0);
            co_return fail(std::move(bound.error().error));
        }
        const std::uint16_t port = bound->port();
        auto key = std::make_shared<const InterfaceKey>(InterfaceKey::generate(port));
        test::remember_cookie(port, key->cookie_name() + "=" + key->cookie_value());
        router.require(interface_gate(std::move(key)));
        auto shared = std::make_shared<const Router>(std::move(router));
        ready->set_value(port);
        const std::size_t left = co_await serve_http(std::move(*bound), std::move(shared), limits, std::move(stop));
        if (left != 0) std::fprintf(stderr, "test server: %zu connection(s) still running at shutdown\n", left);
        co_return Result<void>{};
    }

    std::promise<std::uint16_t> ready_;
    std::shared_ptr<ServeStop> stop_ = std::make_shared<ServeStop>();
    std::thread thread_;
    std::uint16_t port_ = 0;
};

}  // namespace wendlar::gui::gui_testing
