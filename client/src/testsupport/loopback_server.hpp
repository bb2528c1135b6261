// A server for tests on a loopback port of its own, accepting through the
// program's listener: each connection is served by a task of its own, and
// stop() ends the accepting, closes what is still open and waits for those
// tasks.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "net/asio_stream.hpp"
#include "net/byte_stream.hpp"
#include "net/listener.hpp"
#include "wendlar/concurrency/task_group.hpp"

namespace wendlar::test {

class LoopbackServer {
public:
    // Serves one connection. It returns the task of a coroutine function
    // that takes what it uses by value: the task runs on after the call.
    using Serve = std::function<Task<void>(std::shared_ptr<ByteStream>)>;

    // Listens on `at` (a loopback address; by default a free port) on the
    // current executor; throws when nothing can be bound.
    static Task<LoopbackServer> start(Serve serve, std::string at = "127.0.0.1:0") {
        auto state = co_await started(std::move(serve), std::move(at));
        co_return LoopbackServer(std::move(state));
    }

    // The same from outside the runtime of `executor`: waits until it listens.
    static LoopbackServer start_on(const boost::asio::any_io_executor& executor, Serve serve,
                                   std::string at = "127.0.0.1:0") {
        return LoopbackServer(
            boost::asio::co_spawn(executor, started(std::move(serve), std::move(at)), boost::asio::use_future).get());
    }

    LoopbackServer(LoopbackServer&&) noexcept = default;
    LoopbackServer& operator=(LoopbackServer&&) noexcept = default;
    // A server not stopped stops accepting; its connections run on.
    ~LoopbackServer() {
        if (state_) boost::asio::post(state_->strand, [s = state_] { close_acceptor(s); });
    }

    std::uint16_t port() const { return state_->port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(state_->port); }

    // Ends the accepting, closes the connections whose task still runs and
    // waits until every such task has ended.
    Task<void> stop() {
        auto s = state_;
        co_await boost::asio::co_spawn(s->strand, close_on_strand(s), boost::asio::use_awaitable);
        co_await s->accepting.wait();
        std::vector<std::shared_ptr<ByteStream>> open;
        {
            std::lock_guard held(s->mutex);
            for (const auto& [id, w] : s->serving)
                if (auto stream = w.lock()) open.push_back(std::move(stream));
        }
        for (const auto& stream : open) stream->close();
        co_await s->connections.join();
    }
    // The same from outside the runtime of `executor`.
    void stop_on(const boost::asio::any_io_executor& executor) {
        boost::asio::co_spawn(executor, stop(), boost::asio::use_future).get();
    }

private:
    // The acceptor is used on its strand only.
    struct State {
        State(boost::asio::ip::tcp::acceptor a, Serve s)
            : acceptor(std::move(a)), strand(boost::asio::make_strand(acceptor.get_executor())),
              port(acceptor.local_endpoint().port()), serve(std::move(s)) {}
        boost::asio::ip::tcp::acceptor acceptor;
        boost::asio::strand<boost::asio::any_io_executor> strand;
        std::uint16_t port;
        Serve serve;
        TaskGroup accepting, connections;
        std::mutex mutex;
        std::uint64_t next_id = 0;                                   // under mutex
        std::map<std::uint64_t, std::weak_ptr<ByteStream>> serving;  // under mutex: of the tasks running
    };

    explicit LoopbackServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

    static Task<std::shared_ptr<State>> started(Serve serve, std::string at) {
        auto bound = co_await listen_on(std::move(at), {.loopback_only = true});
        if (!bound) throw std::runtime_error("test server: " + bound.error().error.chain());
        auto state = std::make_shared<State>(std::move(*bound), std::move(serve));
        state->accepting.spawn(state->strand, accept_all(state));
        co_return state;
    }

    static void close_acceptor(const std::shared_ptr<State>& s) {
        boost::system::error_code ignored;
        s->acceptor.close(ignored);
    }
    static Task<void> close_on_strand(std::shared_ptr<State> s) {
        close_acceptor(s);
        co_return;
    }

    // Each connection without delay on small writes (the program's own do so too).
    static Task<void> take(std::shared_ptr<State> s, boost::asio::ip::tcp::socket socket) {
        boost::system::error_code ignored;
        socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
        std::shared_ptr<ByteStream> stream = wrap_socket(std::move(socket));
        std::uint64_t id = 0;
        {
            std::lock_guard held(s->mutex);
            id = s->next_id++;
            s->serving.emplace(id, stream);
        }
        s->connections.spawn(s->acceptor.get_executor(), s->serve(std::move(stream)),
                             [weak = std::weak_ptr<State>(s), id] {
                                 if (auto state = weak.lock()) {
                                     std::lock_guard held(state->mutex);
                                     state->serving.erase(id);
                                 }
                             });
        co_return;
    }

    static Task<void> accept_all(std::shared_ptr<State> s) {
        AcceptHandlers handlers;
        handlers.on_connection = [s](boost::asio::ip::tcp::socket socket) { return take(s, std::move(socket)); };
        co_await accept_loop(s->acceptor, std::move(handlers));
    }

    std::shared_ptr<State> state_;
};

}  // namespace wendlar::test
