// Owns one Tor client of a role, for the tests: `tor_owner ROLE hold` prints
// "tor pid N" once bootstrapped and then waits to be killed; `tor_owner ROLE
// exit` prints the same and ends normally. An optional third argument is the
// bootstrap limit in milliseconds. tor's diagnostics are installed as the Tor
// commands install them. An error is printed as "error: ..." with status 1.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/runtime.hpp"
#include "testsupport/tor_child.hpp"
#include "tor/client.hpp"
#include "tor/tor_log.hpp"

using namespace wendlar;

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    const std::string role = argv[1];
    const bool hold = std::string(argv[2]) == "hold";
    BootstrapOptions options;
    if (argc == 4) options.timeout = std::chrono::milliseconds(std::atol(argv[3]));
    install_tor_diagnostics();
    auto r = run_to_completion<int>([&]() -> Task<Result<int>> {
        auto client = co_await bootstrapped_client(role, std::nullopt, options);
        if (!client) co_return fail(std::move(client.error()));
        const auto tors = test::tor_children(::getpid(), role);
        if (tors.size() != 1) co_return fail("not one tor child for the role but " + std::to_string(tors.size()));
        std::printf("tor pid %d\n", static_cast<int>(tors[0]));
        std::fflush(stdout);
        while (hold) {
            boost::asio::steady_timer t(runtime_executor(), std::chrono::hours(1));
            boost::system::error_code ec;
            co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
        co_return 0;
    });
    if (!r) {
        std::printf("error: %s\n", r.error().chain().c_str());
        return 1;
    }
    return 0;
}
