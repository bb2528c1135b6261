// Binding a listener (why one is refused) and the accept loop (what a server
// hands on to its connections).
#include "net/listener.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>

#include <string>
#include <vector>

namespace wendlar {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Step = ListenFailure::Step;

bool closed_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Listener, EachRefusalSaysItsStep) {
    auto r = run_to_completion<int>([]() -> Task<Result<int>> {
        // Port 0 lets the system choose a free port. `taken` stays in scope through all the cases,
        // so that port remains occupied for the Bind case.
        auto taken = co_await listen_on("127.0.0.1:0");
        if (!taken) co_return fail(std::move(taken.error().error));
        const std::string in_use = "127.0.0.1:" + std::to_string(taken->local_endpoint().port());
        struct Case {
            std::string address;
            ListenOptions options;
            Step step;
            std::string error;  // empty: any
        };
        // One case for each step except NoAddress. The NotLoopback case would bind without its
        // option, so it shows that the check comes before the bind. The Bind case fails although
        // address reuse is on, because Linux does not let a second socket bind a port that another
        // is listening on.
        const std::vector<Case> cases = {
            {"127.0.0.1",
             {},
             Step::Address,
             "invalid socket address '127.0.0.1': it needs a port (host:port, such as 127.0.0.1:9000 or [::1]:9000)"},
            {"name.invalid:0", {}, Step::Resolve, ""},  // the resolver's words vary
            {"0.0.0.0:0", {.loopback_only = true}, Step::NotLoopback, "0.0.0.0:0 is not a loopback address"},
            {in_use, {}, Step::Bind, "Address already in use (os error 98)"},
        };
        for (const auto& c : cases) {
            auto refused = co_await listen_on(c.address, c.options);
            // An unexpected success has no error to look at, so the case is recorded as failed and
            // the remaining ones still run.
            if (refused) {
                ADD_FAILURE() << c.address << " bound";
                continue;
            }
            EXPECT_EQ(refused.error().step, c.step) << c.address;
            if (!c.error.empty()) {
                EXPECT_EQ(refused.error().error.chain(), c.error);
            }
        }
        co_return 0;
    });
    ASSERT_TRUE(r) << r.error().chain();
}

// Child processes (Tor, the browser opener) inherit neither the listener nor
// a connection; closing the listener ends the loop.
TEST(Listener, AcceptedConnectionsAreNotInheritedAndClosingEndsTheLoop) {
    auto r = run_to_completion<int>([]() -> Task<Result<int>> {
        auto listener = co_await listen_on("127.0.0.1:0", {.loopback_only = true});
        if (!listener) co_return fail(std::move(listener.error().error));
        EXPECT_TRUE(closed_on_exec(listener->native_handle()));
        const auto port = listener->local_endpoint().port();

        auto executor = co_await asio::this_coro::executor;
        std::vector<bool> inherited;
        AcceptHandlers handlers;
        // Captures by reference are fine here because the loop is awaited in this same coroutine,
        // so `inherited` and `listener` outlast each call.
        handlers.on_connection = [&](tcp::socket socket) -> Task<void> {
            inherited.push_back(!closed_on_exec(socket.native_handle()));
            // Closing on the second connection makes the next accept fail with the acceptor no
            // longer open, which is how the loop returns. Without it the co_await below would
            // never finish.
            if (inherited.size() == 2) listener->close();
            co_return;
        };
        // Both clients connect before the loop starts: the system completes the connections in the
        // listener's backlog, where they wait to be accepted.
        for (int i = 0; i < 2; ++i) {
            tcp::socket client(executor);
            auto [ec] = co_await client.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                                      asio::as_tuple(asio::use_awaitable));
            EXPECT_FALSE(ec) << ec.message();
        }
        co_await accept_loop(*listener, std::move(handlers));
        // Checks two things at once: exactly two connections were handed on, and neither would be
        // inherited by a child process.
        EXPECT_EQ(inherited, (std::vector<bool>{false, false}));
        co_return 0;
    });
    ASSERT_TRUE(r) << r.error().chain();
}

}  // namespace
}  // namespace wendlar
