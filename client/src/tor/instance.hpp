// One tor child process and its control connection, shared by the clients
// of one role directory in this process. Internal to the tor module.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "tor/client.hpp"
#include "tor/control.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

struct TorStartFailure {
    enum class Stage {
        busy,       // the role is in use (another process, or another setup here)
        configure,  // the configuration was refused
        bootstrap,  // tor failed or stopped while starting
        timeout,    // the deadline passed first
    };
    Stage stage;
    Error error;
};

class TorInstance {
public:
    // The instance of `setup.role_dir` in this process: the running one when
    // its configuration is the same, else a new one (not started yet).
    static std::expected<std::shared_ptr<TorInstance>, TorStartFailure> acquire(const TorClientSetup& setup,
                                                                                std::string options_text);

    TorInstance(const TorClientSetup& setup, std::string options_text);
    TorInstance(const TorInstance&) = delete;
    TorInstance& operator=(const TorInstance&) = delete;
    // Closes the control connection (tor ends with it), stops the thread and
    // reaps the child.
    ~TorInstance();

    // Writes and checks the configuration (once).
    Task<std::expected<void, TorStartFailure>> configure();
    // Starts tor and waits until it is bootstrapped; concurrent callers wait
    // for the same start. A running instance returns at once.
    Task<std::expected<void, TorStartFailure>> bootstrap(std::chrono::steady_clock::duration timeout);

    // One control command and its reply. The command text is wiped after use.
    Task<Result<ControlReply>> command(std::string line);
    // A command whose reply nobody waits for.
    void post_command(std::string line);

    // None while tor runs (tor itself is asked); once it has stopped, the
    // error that says so, with how it ended and the last line it printed.
    Task<std::optional<Error>> stopped();

    // Calls `on_event` with every asynchronous event and `on_end` once when
    // the tor child stops. Both run on the instance's own thread and must
    // not own the instance.
    std::uint64_t watch(std::function<void(const ControlReply&)> on_event, std::function<void()> on_end);
    void unwatch(std::uint64_t id);

    const TorClientSetup& setup() const { return setup_; }
    const std::string& socket_dir() const { return socket_dir_; }
    std::string socks_path() const { return socket_dir_ + "/socks"; }
    bool running() const;

    class Impl;

private:
    TorClientSetup setup_;
    std::string socket_dir_;
    std::unique_ptr<Impl> impl_;
};

// Starts (or joins) the tor child of `setup`: configure, then
// `before_bootstrap`, then bootstrap under the limit.
Task<std::expected<TorClient, TorStartFailure>> start_tor_client(TorClientSetup setup, BootstrapOptions options,
                                                                 std::function<void()> before_bootstrap = {});

}  // namespace wendlar
