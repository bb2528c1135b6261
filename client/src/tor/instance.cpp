/*
 * Runs tor as a child process for each role directory and talks to it through its control socket.
 * acquire shares one instance per directory; configure locks the directory, writes the torrc and
 * has tor check it; bootstrap, which needs the paths configure sets, starts tor, authenticates and
 * waits for 100 percent. Each instance's Impl has its own thread and io_context, where the
 * coroutines and both readers run, so most state needs no lock; the watcher table has a mutex and
 * the flags read from outside are atomic. Destruction closes the control connection, joins the
 * thread and reaps the child.
 */
#include "tor/instance.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/env.hpp"
#include "base/files.hpp"
#include "net/asio_stream.hpp"
#include "tor/child_process.hpp"
#include "tor/tor_log.hpp"
#include "wendlar/concurrency/task_group.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

namespace asio = boost::asio;
using boost::system::error_code;
using local_socket = asio::local::stream_protocol::socket;

namespace {

// The most unfinished text a reader keeps. The log reader hands a longer piece on as a line; the
// control reader gives up the connection.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kKeptProblems = 16;
constexpr std::size_t kMaxLastWords = 300;
// How long a report of tor's end waits for the last lines tor printed.
constexpr auto kLastWordsWait = std::chrono::seconds(2);
constexpr std::size_t kCookieSize = 32;
// The longest socket path we give tor (the kernel's limit is 107 bytes).
constexpr std::size_t kMaxSocketDir = 90;
// tor creates its control socket some time after it starts, so the first attempts to connect
// usually fail.
constexpr auto kConnectRetry = std::chrono::milliseconds(10);
// Before the last client lets tor go: how long tor may take to end the
// streams that were just closed, so their peers hear of the end now instead
// of when their circuits give up (tor ending first sends nothing), how often
// we look, and the pause that lets the last end cells leave.
constexpr auto kStreamEndGrace = std::chrono::milliseconds(500);
constexpr auto kStreamEndPoll = std::chrono::milliseconds(10);
constexpr auto kEndCellFlush = std::chrono::milliseconds(50);

// tor on PATH; else where Debian puts it, in /usr/sbin, which a user's PATH
// often lacks.
std::optional<std::string> find_tor() {
    if (auto tor = find_on_path("tor")) return tor;
    for (const char* path : {"/usr/sbin/tor", "/usr/local/sbin/tor"})
        if (::access(path, X_OK) == 0) return std::string(path);
    return std::nullopt;
}

void make_private_dir(const std::string& path) {
    std::error_code ec;
    // The error is dropped here: if the role directory could not be made, take_lock fails to open
    // its file there. The chmod also narrows a directory that already existed.
    std::filesystem::create_directories(path, ec);
    ::chmod(path.c_str(), 0700);
}

// Paths that tor's configuration takes without quoting, and short enough
// for a socket name after them.
bool plain_socket_dir(const std::string& dir) {
    // With 90 characters, "/control" brings the path to 98, still below the kernel's limit.
    if (dir.empty() || dir.size() > kMaxSocketDir || dir.front() != '/') return false;
    for (char c : dir) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                        c == '.' || c == '_' || c == '-' || c == '+';
        if (!ok) return false;
    }
    return true;
}

// The reason of a "Failed to parse/validate config: ..." warning.
std::optional<std::string> config_refusal(std::string_view message) {
    constexpr std::string_view prefix = "Failed to parse/validate config: ";
    if (!message.starts_with(prefix)) return std::nullopt;
    std::string_view reason = message.substr(prefix.size());
    // The longer tail comes first, so both spaces go; once it is removed, the second no longer
    // matches.
    for (std::string_view tail : {"  Failing.", " Failing."})
        if (reason.ends_with(tail)) reason.remove_suffix(tail.size());
    return std::string(trim(reason));
}

// The warning or error that best says why tor refused to run, from the lines
// it printed (latest last).
std::optional<std::string> stop_reason(const std::deque<std::pair<TorLogLevel, std::string>>& problems) {
    // Looks from the newest line back, first for a refused configuration, then for an error that
    // is not merely "Reading config failed", and last takes the newest line of any kind. So
    // "Failed to parse/validate config: Unknown option 'Foo'.  Failing." followed by an error
    // "Reading config failed" gives "Unknown option 'Foo'.".
    for (auto it = problems.rbegin(); it != problems.rend(); ++it)
        if (auto r = config_refusal(it->second)) return r;
    for (auto it = problems.rbegin(); it != problems.rend(); ++it)
        if (it->first == TorLogLevel::err && !it->second.starts_with("Reading config failed")) return it->second;
    if (!problems.empty()) return problems.back().second;
    return std::nullopt;
}

// Takes a status as waitpid stores it, not a plain exit code: on Linux an exit with 1 is held as
// 256, and the macros take it apart.
std::string status_text(int status) {
    if (WIFEXITED(status)) return fmt::format("tor exited with status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("tor was ended by signal {}", WTERMSIG(status));
    return "tor stopped";
}

std::mutex g_registry_mutex;
// Callers hold g_registry_mutex. The map is never deleted, so it stays usable while static objects
// are destroyed, and its weak pointers keep no instance alive.
std::map<std::string, std::weak_ptr<TorInstance>>& registry() {
    static auto* r = new std::map<std::string, std::weak_ptr<TorInstance>>;
    return *r;
}

// One command waiting for its reply. The timer never expires by itself; whoever fills result
// cancels it afterwards, and that wakes the waiting command.
struct Pending {
    explicit Pending(asio::io_context& ctx) : signal(ctx, asio::steady_timer::time_point::max()) {}
    asio::steady_timer signal;
    std::optional<Result<ControlReply>> result;
};

// Callbacks of one subscriber, run on the instance's thread, so a slow one holds up both readers.
// on_event must be set, since it is called without a check; on_end may be empty.
struct Watcher {
    std::function<void(const ControlReply&)> on_event;
    std::function<void()> on_end;
};

// Hands each complete line of `pending` to `on_line` (without its "\n" or
// "\r\n") and keeps the unfinished rest; stops after a line for which
// `on_line` returns false, and returns false then.
template <class OnLine>
bool take_lines(std::string& pending, OnLine on_line) {
    // For "a\nb\nc" the lines a and b are handed over and "c" stays for the next read. The
    // callback must not change the buffer, because its line is a view into it.
    std::size_t start = 0;
    bool read_on = true;
    while (read_on) {
        const auto nl = pending.find('\n', start);
        if (nl == std::string::npos) break;
        std::string_view line(pending.data() + start, nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        start = nl + 1;
        read_on = on_line(line);
    }
    // Erased once at the end, which keeps the views valid during the loop. A line that on_line
    // turned down is removed too.
    pending.erase(0, start);
    return read_on;
}

}  // namespace

class TorInstance::Impl {
public:
    // The thread starts in the body, when every member it may touch has been built. The work guard
    // keeps run() from returning while there is nothing to do. An exception from a handler leaves
    // run(), is printed, and the loop enters run() again; only a normal return ends the thread.
    Impl(TorInstance& owner, std::string options) : options_text(std::move(options)), owner_(owner) {
        work_.emplace(ctx_.get_executor());
        thread_ = std::thread([this] {
            for (;;) {
                try {
                    ctx_.run();
                    return;
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "internal failure in the Tor client: %s\n", e.what());
                }
            }
        });
    }

    ~Impl() { shutdown(); }

    // Runs `op` on the instance's thread and hands its result back. (Only
    // coroutine functions here, no capturing coroutine lambdas: g++ 12
    // destroys the captures of those twice when co_spawn takes them.)
    template <class T>
    Task<T> on_thread(Task<T> op) {
        co_return co_await asio::co_spawn(ctx_, std::move(op), asio::use_awaitable);
    }

    Task<std::expected<void, TorStartFailure>> configure();
    Task<std::expected<void, TorStartFailure>> bootstrap(std::chrono::steady_clock::duration timeout);
    Task<Result<ControlReply>> command(std::string line);
    Task<void> command_without_reply(std::string line);
    void post_command(std::string line);
    Task<std::optional<Error>> stopped();

    // Ids start at 1, so 0 never names a watcher.
    std::uint64_t watch(Watcher w) {
        std::lock_guard lock(watch_mutex_);
        watchers_.emplace(++next_watch_, std::move(w));
        return next_watch_;
    }
    // An unknown id is ignored. handle_reply calls copies of the callbacks outside the lock, so a
    // call already under way can still finish after this returns.
    void unwatch(std::uint64_t id) {
        std::lock_guard lock(watch_mutex_);
        watchers_.erase(id);
    }

    // True only from a finished bootstrap until the stop. usable, below, is already true from
    // construction and turns false for good on a stop or a failed configure.
    bool running() const { return running_.load(std::memory_order_acquire); }
    bool usable() const { return !stopped_.load(std::memory_order_acquire); }

    // Const, so acquire can compare it from another thread without a lock.
    const std::string options_text;

private:
    // Moves only forward: idle, starting, then ready or stopped, and from ready to stopped. A
    // stopped instance is replaced by acquire, not started again.
    enum class Phase { idle, starting, ready, stopped };

    Task<Result<void>> start_child();
    Task<Result<void>> authenticate();
    Task<void> read_log();
    Task<void> read_control();
    void handle_line_of_log(std::string_view line);
    void handle_reply(ControlReply reply);
    void control_closed();
    // Wakes everyone in wait_changed by cancelling a timer that never expires. A wake-up is not
    // remembered, so a waiter tests its condition before each wait; as all of this runs on one
    // thread, nothing can change between the test and the wait.
    void notify() { changed_.cancel(); }
    Task<void> wait_changed() {
        error_code ec;
        co_await changed_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Suspends only the calling coroutine; the readers keep working meanwhile, unlike during the
    // sleeps in take_lock and reap.
    Task<void> pause(std::chrono::milliseconds d) {
        asio::steady_timer t(ctx_, d);
        error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    Error stopped_error() const;
    void stop_everything();
    void reap(std::chrono::milliseconds grace);
    void release_lock();
    std::expected<void, TorStartFailure> take_lock();
    // Waits (bounded) until tor has ended the streams closed on our side.
    Task<void> let_streams_end();
    Task<void> wind_down();
    void shutdown();

    TorInstance& owner_;
    asio::io_context ctx_{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;

    // Everything below is touched only on thread_ (atomics excepted).
    std::string tor_path_;
    std::string torrc_path_;
    std::string defaults_path_;
    bool configured_ = false;
    std::optional<TorStartFailure> configure_failure_;
    int lock_fd_ = -1;

    // -1 when there is no child to signal, which includes one already reaped.
    std::atomic<int> pid_{-1};
    // A raw wait status, or -1 while the way tor ended is unknown.
    int exit_status_ = -1;
    std::optional<local_socket> control_;
    std::optional<asio::posix::stream_descriptor> log_;
    bool control_open_ = false;
    bool log_open_ = false;
    ControlReplyReader reader_;
    // Commands in the order they were sent. tor answers in that order, so a reply belongs to the
    // front entry.
    std::deque<std::shared_ptr<Pending>> pending_;
    std::deque<std::pair<TorLogLevel, std::string>> problems_;
    std::string last_words_;  // the last notice (or worse) tor printed

    Phase phase_ = Phase::idle;
    int progress_ = 0;
    bool timed_out_ = false;
    std::optional<TorStartFailure> start_failure_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopped_{false};
    asio::steady_timer changed_{ctx_, asio::steady_timer::time_point::max()};
    asio::steady_timer deadline_{ctx_};

    // Guards watchers_ and next_watch_, which watch and unwatch change from the caller's thread.
    std::mutex watch_mutex_;
    std::map<std::uint64_t, Watcher> watchers_;
    std::uint64_t next_watch_ = 0;

    // The readers of the log and the control connection, and the commands
    // sent without waiting for their reply: joined by wind_down.
    TaskGroup tasks_;
};

std::expected<void, TorStartFailure> TorInstance::Impl::take_lock() {
    const std::string path = owner_.setup_.role_dir + "/lock";
    for (int attempt = 0;; ++attempt) {
        // O_CLOEXEC keeps the descriptor out of tor: a child holding it would hold the lock too,
        // even after we closed ours. O_NOFOLLOW refuses a symbolic link in the file's place.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return std::unexpected(
                TorStartFailure{TorStartFailure::Stage::busy, Error::last_os().wrap("opening " + path)});
        // The kernel drops the lock when its holder dies, so a lock file left behind by a killed
        // run blocks nobody.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            const std::string me = std::to_string(::getpid()) + "\n";
            // Emptied first, so that a short pid does not keep the last digits of a longer one. A
            // failed write is ignored: the lock holds without the text, which serves to tell who
            // holds it.
            if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, me.data(), me.size(), 0);
            lock_fd_ = fd;
            return {};
        }
        char buf[32] = {};
        ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        ::close(fd);
        std::string holder = n > 0 ? std::string(trim(std::string_view(buf, static_cast<std::size_t>(n)))) : "";
        // A client of this process that is still shutting down lets go soon.
        if (holder == std::to_string(::getpid()) && attempt < 200) {
            // 200 tries with 10 ms between them, so about two seconds before the directory is
            // reported as busy.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        std::string who = holder.empty() ? "another process" : "another wendlar-client process (pid " + holder + ")";
        return std::unexpected(TorStartFailure{
            TorStartFailure::Stage::busy,
            Error(fmt::format("the Tor directory of the '{}' role ({}) is in use by {}; end it or use another "
                              "data directory",
                              owner_.setup_.role, owner_.setup_.role_dir, who))});
    }
}

void TorInstance::Impl::release_lock() {
    // Closing the descriptor gives up the lock. The file stays, since removing it could let two
    // processes lock different files under one name. With -1 stored, a second call does nothing.
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
}

Task<std::expected<void, TorStartFailure>> TorInstance::Impl::configure() {
    // The outcome is kept: later calls return the same success or the same failure without
    // touching the disk.
    if (configured_) co_return std::expected<void, TorStartFailure>{};
    if (configure_failure_) co_return std::unexpected(*configure_failure_);
    auto fail_with = [this](TorStartFailure f) -> std::expected<void, TorStartFailure> {
        // Marks the instance unusable, so the next acquire makes a new one, and frees the
        // directory for it.
        configure_failure_ = f;
        stopped_.store(true);
        release_lock();
        return std::unexpected(std::move(f));
    };
    const auto& setup = owner_.setup_;
    make_private_dir(setup.role_dir);
    make_private_dir(setup.state_dir);
    make_private_dir(setup.cache_dir);
    // Comes before anything in the directory is removed or rewritten, because until then the
    // sockets and files may belong to a running tor. It needs the role directory, which was made
    // just above.
    if (auto locked = take_lock(); !locked) co_return fail_with(std::move(locked.error()));

    auto tor = find_tor();
    if (!tor)
        co_return fail_with({TorStartFailure::Stage::configure,
                             Error("the tor program was not found (on PATH, in /usr/sbin or /usr/local/sbin): "
                                   "install the 'tor' package (on Debian: apt install tor)")});
    tor_path_ = *tor;

    auto quoted_state = torrc_quote(setup.state_dir);
    auto quoted_cache = torrc_quote(setup.cache_dir);
    if (!quoted_state || !quoted_cache)
        co_return fail_with(
            {TorStartFailure::Stage::configure, Error("the data directory's path holds a control character")});
    // Sockets left by a run that was killed (we hold the role now).
    const std::string& sockets = owner_.socket_dir_;
    for (const char* name : {"/control", "/socks"}) ::unlink((sockets + name).c_str());
    std::error_code ec;
    // Only sockets named hs-... go, as this may be the role directory itself, with the lock and
    // torrc in it. The error code makes an unreadable directory count as empty instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator(sockets, ec))
        if (entry.path().filename().string().starts_with("hs-") && entry.is_socket(ec)) ::unlink(entry.path().c_str());
    std::string torrc;
    torrc += fmt::format("# Written by wendlar-client for its '{}' Tor client at every start.\n", setup.role);
    torrc += "DataDirectory " + *quoted_state + "\n";
    torrc += "CacheDirectory " + *quoted_cache + "\n";
    torrc += "ControlPort unix:" + sockets + "/control\n";
    torrc += "CookieAuthentication 1\n";
    torrc += "SocksPort unix:" + sockets + "/socks IsolateSOCKSAuth ExtendedErrors\n";
    // tor watches this process and exits when it is gone, which covers the time before
    // TAKEOWNERSHIP ties tor to the control connection.
    torrc += fmt::format("__OwningControllerProcess {}\n", ::getpid());
    // tor starts without touching the network. start_child turns it on after subscribing to
    // events, so no bootstrap progress is missed.
    torrc += "DisableNetwork 1\n";
    torrc += "ClientOnly 1\n";
    torrc += "LogMessageDomains 1\n";
    torrc += "Log " + tor_log_option() + "\n";
    torrc += options_text;

    torrc_path_ = setup.role_dir + "/torrc";
    defaults_path_ = setup.role_dir + "/torrc-defaults";
    if (auto w = write_atomic(torrc_path_, as_bytes(torrc), 0600); !w)
        co_return fail_with({TorStartFailure::Stage::configure, w.error().wrap("writing " + torrc_path_)});
    // An empty file in place of the system's own torrc-defaults, so that no settings of the
    // machine's tor leak in.
    if (auto w = write_atomic(defaults_path_, {}, 0600); !w)
        co_return fail_with({TorStartFailure::Stage::configure, w.error().wrap("writing " + defaults_path_)});

    // Lets tor read the finished file without starting up, so a bad option is reported here with
    // tor's own words and not as a failed bootstrap.
    auto checked = run_and_capture(
        {tor_path_, "--verify-config", "--hush", "-f", torrc_path_, "--defaults-torrc", defaults_path_});
    if (!checked)
        co_return fail_with({TorStartFailure::Stage::configure, checked.error().wrap("running " + tor_path_)});
    if (checked->first != 0) {
        std::deque<std::pair<TorLogLevel, std::string>> problems;
        std::string_view out = checked->second;
        while (!out.empty()) {
            auto nl = out.find('\n');
            auto line = out.substr(0, nl);
            // The last line may lack a newline; out then becomes empty and the loop ends.
            out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
            if (auto p = parse_tor_log_line(line); p && p->level >= TorLogLevel::warn)
                problems.emplace_back(p->level, std::string(p->message));
        }
        co_return fail_with(
            {TorStartFailure::Stage::configure, Error(stop_reason(problems).value_or(status_text(checked->first)))});
    }
    configured_ = true;
    co_return std::expected<void, TorStartFailure>{};
}

// The first caller starts tor. Callers that arrive meanwhile wait for the same outcome, and their
// own timeout has no effect; later ones get the stored result at once.
Task<std::expected<void, TorStartFailure>> TorInstance::Impl::bootstrap(std::chrono::steady_clock::duration timeout) {
    using Outcome = std::expected<void, TorStartFailure>;
    if (phase_ == Phase::ready) co_return Outcome{};
    if (phase_ == Phase::stopped)
        co_return std::unexpected(
            start_failure_.value_or(TorStartFailure{TorStartFailure::Stage::bootstrap, stopped_error()}));
    if (phase_ == Phase::starting) {
        while (phase_ == Phase::starting) co_await wait_changed();
        if (phase_ == Phase::ready) co_return Outcome{};
        co_return std::unexpected(
            start_failure_.value_or(TorStartFailure{TorStartFailure::Stage::bootstrap, stopped_error()}));
    }
    phase_ = Phase::starting;
    deadline_.expires_after(timeout);
    deadline_.async_wait([this](error_code ec) {
        // ec is set when the timer was cancelled. The phase test covers a handler that was already
        // queued when the bootstrap finished.
        if (ec || phase_ != Phase::starting) return;
        timed_out_ = true;
        // Killing tor closes its sockets and its log pipe, so a command still waiting inside
        // start_child gets an error instead of hanging.
        if (int pid = pid_.load(); pid > 0) ::kill(pid, SIGKILL);
        notify();
    });

    auto started = co_await start_child();
    while (started && progress_ < 100 && control_open_ && !timed_out_) co_await wait_changed();
    deadline_.cancel();

    // The wait above ends for several reasons, so success is tested in full: 100 percent counts
    // only with an open connection and before the deadline.
    if (started && progress_ >= 100 && control_open_ && !timed_out_) {
        phase_ = Phase::ready;
        running_.store(true, std::memory_order_release);
        notify();
        co_return Outcome{};
    }
    TorStartFailure failure{TorStartFailure::Stage::bootstrap, Error()};
    if (timed_out_) {
        failure.stage = TorStartFailure::Stage::timeout;
        failure.error = Error("the bootstrap did not finish in time");
    } else if (!started) {
        failure.error = started.error();
    } else {
        failure.error = stopped_error();
    }
    // Let tor's last words arrive before saying why it stopped.
    if (!timed_out_ && started) {
        // At most 200 pauses of 10 ms, about two seconds. The log closes when tor has exited, and
        // warnings read until then can change the reason, so it is worked out again.
        for (int i = 0; i < 200 && log_open_; ++i) co_await pause(std::chrono::milliseconds(10));
        failure.error = stopped_error();
    }
    // Stored before stop_everything, whose notify wakes the callers waiting in bootstrap; they
    // report this failure.
    start_failure_ = failure;
    stop_everything();
    co_return std::unexpected(failure);
}

Task<Result<void>> TorInstance::Impl::start_child() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) co_return fail(Error::last_os().wrap("creating a pipe for tor"));
    // tor gets the write end, and our copy is closed right after. The log reaches its end only
    // when no writer is left, and that end is how tor's exit is noticed.
    auto pid = spawn_process({tor_path_, "-f", torrc_path_, "--defaults-torrc", defaults_path_}, fds[1]);
    ::close(fds[1]);
    if (!pid) {
        ::close(fds[0]);
        co_return fail(pid.error().wrap("starting " + tor_path_));
    }
    pid_.store(*pid);
    // From here the descriptor object owns the read end and closes it.
    log_.emplace(ctx_, fds[0]);
    log_open_ = true;
    // Runs before the first connection attempt: if tor dies early, the reader clears log_open_ and
    // the loop below gives up.
    tasks_.spawn(ctx_.get_executor(), read_log());

    const asio::local::stream_protocol::endpoint endpoint(owner_.socket_dir_ + "/control");
    // Has no limit of its own; it ends with a connection, with the end of tor's log, or when the
    // bootstrap deadline sets timed_out_. Each attempt gets a new socket.
    for (;;) {
        if (timed_out_) co_return fail("timed out");
        if (!log_open_) co_return fail(stopped_error());
        control_.emplace(ctx_);
        error_code ec;
        co_await control_->async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) break;
        control_.reset();
        co_await pause(kConnectRetry);
    }
    // Needed before authenticate, since command refuses while this is false and its replies arrive
    // only through read_control.
    control_open_ = true;
    tasks_.spawn(ctx_.get_executor(), read_control());

    if (auto a = co_await authenticate(); !a) co_return fail(std::move(a.error()));
    // From here tor ends with this connection, whatever happens to us.
    for (const char* line : {"TAKEOWNERSHIP", "SETEVENTS STATUS_CLIENT HS_DESC", "SETCONF DisableNetwork=0"}) {
        // One at a time and in this order: the events are subscribed to before the network comes
        // on. A refusal ends the start.
        auto reply = co_await command(line);
        if (!reply) co_return fail(std::move(reply.error()));
        if (!reply->ok()) {
            // tor's own words, e.g. "Unable to set option: Failed to bind one
            // of the listener ports." when the network comes on.
            std::string why;
            for (const auto& l : reply->lines) why += (why.empty() ? "" : "; ") + l;
            co_return fail(Error(why.empty() ? fmt::format("tor refused {}", line) : why));
        }
    }
    // Catches progress made before the events could tell of it. The reply line
    // "status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=85 ..." gives the text after the first
    // '=', and from that 85. A failed query is passed over, as events bring the progress as well.
    auto phase = co_await command("GETINFO status/bootstrap-phase");
    if (phase && phase->ok())
        if (auto v = phase->value("status/bootstrap-phase"))
            if (auto p = bootstrap_progress(*v)) progress_ = std::max(progress_, *p);
    co_return Result<void>{};
}

Task<Result<void>> TorInstance::Impl::authenticate() {
    auto info = co_await command("PROTOCOLINFO 1");
    if (!info) co_return fail(std::move(info.error()));
    if (!info->ok()) co_return fail(Error("tor refused PROTOCOLINFO: " + info->describe()));
    // The methods stand inside a line such as "AUTH METHODS=COOKIE,SAFECOOKIE ...", where value
    // finds them in its second pass.
    const std::string methods = info->value("METHODS").value_or("");
    const bool safe = methods.find("SAFECOOKIE") != std::string::npos;
    // "SAFECOOKIE" contains "COOKIE", so the plain method is looked for only when the other is not
    // offered.
    if (!safe && methods.find("COOKIE") == std::string::npos)
        co_return fail(Error("tor offers no cookie authentication (" + methods + ")"));

    // Our own cookie file, whatever the reply names.
    const std::string cookie_path = owner_.setup_.state_dir + "/control_auth_cookie";
    // state_dir is tor's DataDirectory, where tor writes its cookie by default.
    auto cookie_file = read_file(cookie_path);
    if (!cookie_file) co_return fail(cookie_file.error().wrap("reading " + cookie_path));
    SecretBytes cookie(std::move(*cookie_file));
    if (cookie.size() != kCookieSize) co_return fail(Error("the tor control cookie has the wrong size"));

    std::string proof;
    if (safe) {
        // New for every attempt, so a server hash from an earlier exchange does not fit this one.
        const auto client_nonce = random_array<32>();
        auto challenge = co_await command("AUTHCHALLENGE SAFECOOKIE " + to_hex(client_nonce));
        if (!challenge) co_return fail(std::move(challenge.error()));
        if (!challenge->ok()) co_return fail(Error("tor refused AUTHCHALLENGE: " + challenge->describe()));
        auto server_hash = from_hex(challenge->value("SERVERHASH").value_or(""));
        auto server_nonce = from_hex(challenge->value("SERVERNONCE").value_or(""));
        if (!server_hash || !server_nonce) co_return fail(Error("tor's AUTHCHALLENGE reply is malformed"));
        const auto expected = safecookie_server_hash(cookie.view(), client_nonce, *server_nonce);
        // The other end must prove first that it knows the cookie; only then is our own proof
        // worked out and sent.
        if (!equal_ct(expected, *server_hash)) co_return fail(Error("the tor control socket does not know our cookie"));
        proof = to_hex(safecookie_client_hash(cookie.view(), client_nonce, *server_nonce));
    } else {
        // The plain method sends the cookie itself, 32 bytes as 64 hex digits.
        proof = to_hex(cookie.view());
    }
    auto auth = co_await command("AUTHENTICATE " + proof);
    // command wipes its own copy of the line, so this one is cleared here.
    wipe(proof);
    if (!auth) co_return fail(std::move(auth.error()));
    if (!auth->ok()) co_return fail(Error("tor refused our authentication: " + auth->describe()));
    co_return Result<void>{};
}

Task<void> TorInstance::Impl::read_log() {
    std::string pending;
    char buf[4096];
    for (;;) {
        error_code ec;
        std::size_t n = co_await log_->async_read_some(asio::buffer(buf),
                                                       asio::redirect_error(asio::use_awaitable, ec));
        // The end of the pipe arrives as an error too, so tor's normal exit also leaves the loop
        // here.
        if (ec) break;
        pending.append(buf, n);
        take_lines(pending, [this](std::string_view line) {
            handle_line_of_log(line);
            return true;
        });
        // Bounds the memory for output without a newline: the long piece is treated as a line and
        // collecting starts afresh.
        if (pending.size() > kMaxLine) {
            handle_line_of_log(pending);
            pending.clear();
        }
    }
    // tor may die in the middle of a line, and those words can be the ones that explain it.
    if (!pending.empty()) handle_line_of_log(pending);
    log_open_ = false;
    error_code ignored;
    log_->close(ignored);
    notify();
}

// Every line goes to the diagnostics. From notice up it also replaces last_words_, cut to 300
// bytes, and from warning up it joins problems_, where the oldest of more than 16 is dropped.
void TorInstance::Impl::handle_line_of_log(std::string_view line) {
    tor_diagnostic_line(line);
    auto parsed = parse_tor_log_line(line);
    if (!parsed || parsed->level < TorLogLevel::notice) return;
    last_words_.assign(parsed->message.substr(0, kMaxLastWords));
    if (parsed->level < TorLogLevel::warn) return;
    problems_.emplace_back(parsed->level, std::string(parsed->message));
    if (problems_.size() > kKeptProblems) problems_.pop_front();
}

Task<void> TorInstance::Impl::read_control() {
    std::string pending;
    char buf[4096];
    bool broken = false;
    while (!broken) {
        error_code ec;
        std::size_t n = co_await control_->async_read_some(asio::buffer(buf),
                                                           asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        pending.append(buf, n);
        const bool read_on = take_lines(pending, [this](std::string_view line) {
            auto reply = reader_.feed(line);
            if (!reply) return false;
            if (*reply) handle_reply(std::move(**reply));
            return true;
        });
        // After a line outside the protocol, replies could no longer be matched to commands, so
        // reading stops for good. The same goes for an unfinished line over the limit.
        if (!read_on || pending.size() > kMaxLine) broken = true;
    }
    control_closed();
}

void TorInstance::Impl::handle_reply(ControlReply reply) {
    // Events come unasked between replies. They must not take an entry from pending_, or each
    // later reply would go to the wrong command.
    if (reply.code == 650) {
        if (!reply.lines.empty() && reply.lines.front().starts_with("STATUS_CLIENT "))
            if (auto p = bootstrap_progress(reply.lines.front())) {
                // Progress never goes back, even if a report arrives late or names a lower number.
                progress_ = std::max(progress_, *p);
                notify();
            }
        std::vector<std::function<void(const ControlReply&)>> calls;
        {
            std::lock_guard lock(watch_mutex_);
            // The callbacks are copied and then called without the lock, so that one may call
            // watch or unwatch without blocking itself.
            for (auto& [id, w] : watchers_) calls.push_back(w.on_event);
        }
        for (auto& call : calls) call(reply);
        return;
    }
    if (pending_.empty()) return;  // a reply nobody asked for
    auto p = std::move(pending_.front());
    pending_.pop_front();
    // The result is stored before the wake-up, because command checks it before it waits again.
    // The shared pointer keeps the entry alive after it has left the queue.
    p->result.emplace(std::move(reply));
    p->signal.cancel();
}

// Prefers tor's own words, then the exit status if the child was reaped, then a plain sentence.
Error TorInstance::Impl::stopped_error() const {
    if (auto reason = stop_reason(problems_)) return Error(*reason);
    if (exit_status_ >= 0) return Error(status_text(exit_status_));
    return Error("tor stopped");
}

void TorInstance::Impl::control_closed() {
    // Both the reader and a failed write in command come here; only the first does the work.
    if (!control_open_) return;
    // Cleared before the queue is emptied, so no further command can join it and wait for a reply
    // that will not come.
    control_open_ = false;
    error_code ignored;
    control_->close(ignored);
    for (auto& p : pending_) {
        p->result.emplace(fail(Error("the tor process has stopped")));
        p->signal.cancel();
    }
    pending_.clear();
    // During the start, bootstrap does the stopping itself, after it has worked out the reason.
    if (phase_ == Phase::ready) {
        phase_ = Phase::stopped;
        stop_everything();
    }
    notify();
}

void TorInstance::Impl::stop_everything() {
    phase_ = Phase::stopped;
    running_.store(false, std::memory_order_release);
    stopped_.store(true, std::memory_order_release);
    error_code ignored;
    if (control_) control_->close(ignored);
    if (int pid = pid_.load(); pid > 0) ::kill(pid, SIGTERM);
    // Blocks this thread for up to 500 ms. If tor is still running after that, pid_ stays set and
    // shutdown finishes the job.
    reap(std::chrono::milliseconds(500));
    release_lock();
    std::vector<std::function<void()>> ends;
    {
        std::lock_guard lock(watch_mutex_);
        // on_end is moved out and the table cleared, so each one runs at most once, and without
        // the lock.
        for (auto& [id, w] : watchers_)
            if (w.on_end) ends.push_back(std::move(w.on_end));
        watchers_.clear();
    }
    for (auto& end : ends) end();
    notify();
}

// Collects the child if it ends within the grace time; with 0 it looks just once. On giving up,
// pid_ stays set so that the caller can send a stronger signal.
void TorInstance::Impl::reap(std::chrono::milliseconds grace) {
    const int pid = pid_.load();
    if (pid <= 0) return;
    const auto until = std::chrono::steady_clock::now() + grace;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means that the child was already collected elsewhere. It is gone, but
        // exit_status_ stays unknown.
        if (r == pid || (r < 0 && errno == ECHILD)) {
            if (r == pid) exit_status_ = status;
            // The system may give the number to another process, so it must not be signalled
            // again.
            pid_.store(-1);
            return;
        }
        if (std::chrono::steady_clock::now() >= until) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Task<Result<ControlReply>> TorInstance::Impl::command(std::string line) {
    if (!control_open_) {
        wipe(line);
        co_return fail(Error("the tor process has stopped"));
    }
    auto p = std::make_shared<Pending>(ctx_);
    // Queued before the write, with no suspension between the two, so the order of the queue is
    // the order on the wire.
    pending_.push_back(p);
    line += "\r\n";
    error_code ec;
    asio::write(*control_, asio::buffer(line), ec);
    // The line may carry the proof from authenticate, so it is cleared whether or not the write
    // worked.
    wipe(line);
    if (ec) {
        // Also fails the other commands still in the queue.
        control_closed();
        co_return fail(Error("the tor process has stopped"));
    }
    // A wake-up without a waiter is lost, so the result is checked first; one that is already
    // there needs no wait.
    while (!p->result) {
        error_code wait_ec;
        co_await p->signal.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
    }
    co_return std::move(*p->result);
}

Task<void> TorInstance::Impl::command_without_reply(std::string line) { (void)co_await command(std::move(line)); }

void TorInstance::Impl::post_command(std::string line) {
    // The reply is dropped, but the task belongs to tasks_, so wind_down waits for it before the
    // instance goes away.
    tasks_.spawn(ctx_.get_executor(), command_without_reply(std::move(line)));
}

Task<std::optional<Error>> TorInstance::Impl::stopped() {
    // Asked of tor itself: its stream sockets may have told a reader of its
    // end before the control connection told us.
    if (phase_ == Phase::ready) {
        auto reply = co_await command("GETINFO version");
        // Any reply, even a refusal, shows that tor is alive.
        if (reply) co_return std::nullopt;
    }
    for (auto until = std::chrono::steady_clock::now() + kLastWordsWait;
         log_open_ && std::chrono::steady_clock::now() < until;)
        co_await pause(std::chrono::milliseconds(10));
    // Looks once without waiting, to pick up the exit status if tor has ended by now.
    reap(std::chrono::milliseconds(0));
    const std::string how = exit_status_ >= 0 ? status_text(exit_status_) : std::string("tor stopped");
    if (last_words_.empty()) co_return Error(fmt::format("Tor stopped ({})", how));
    co_return Error(fmt::format("Tor stopped ({}); tor last said: {}", how, last_words_));
}

namespace {

// Whether a "GETINFO stream-status" reply names any stream.
bool lists_streams(const ControlReply& reply) {
    // Without streams the reply holds "stream-status=" and "OK", which gives false. One stream
    // follows the '=' on the same line, several come as data lines; either leaves text after
    // trimming and gives true.
    constexpr std::string_view key = "stream-status=";
    for (const auto& line : reply.lines) {
        std::string_view rest = line;
        if (rest.starts_with(key))
            rest.remove_prefix(key.size());
        else if (rest == "OK")
            continue;
        if (!trim(rest).empty()) return true;
    }
    return false;
}

}  // namespace

Task<void> TorInstance::Impl::let_streams_end() {
    if (phase_ != Phase::ready) co_return;
    const auto until = std::chrono::steady_clock::now() + kStreamEndGrace;
    for (;;) {
        auto reply = co_await command("GETINFO stream-status");
        if (!reply || !reply->ok()) co_return;  // tor has gone (or cannot say)
        if (!lists_streams(*reply)) break;
        // Streams still open after 500 ms are given up, and the pause for the last cells is
        // skipped.
        if (std::chrono::steady_clock::now() >= until) co_return;
        co_await pause(kStreamEndPoll);
    }
    co_await pause(kEndCellFlush);
}

Task<void> TorInstance::Impl::wind_down() {
    // Must come first, since it asks tor through the control connection that is closed next.
    co_await let_streams_end();
    error_code ignored;
    // Closing the owning connection ends tor.
    if (control_) control_->close(ignored);
    if (log_) log_->close(ignored);
    deadline_.cancel();
    // The readers end with their sockets, and the commands still waiting
    // with the control connection.
    co_await tasks_.wait();
    ctx_.stop();
}

void TorInstance::Impl::shutdown() {
    // After a join the thread is no longer joinable, so a second call returns here.
    if (!thread_.joinable()) return;
    // Ends by stopping the thread joined below.
    asio::co_spawn(ctx_, wind_down(), asio::detached);
    // Released only after wind_down has been queued, or run() could return before it had begun.
    work_.reset();
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();  // never happens: nothing on the thread owns the instance
    else
        thread_.join();
    // The thread has ended, so its state can be used from here. tor gets 1.5 seconds to end by
    // itself, one more after SIGTERM, and then SIGKILL with a wait that has no limit and starts
    // again when a signal interrupts it.
    if (pid_.load() > 0) {
        reap(std::chrono::milliseconds(1500));
        if (int pid = pid_.load(); pid > 0) {
            ::kill(pid, SIGTERM);
            reap(std::chrono::milliseconds(1000));
        }
        if (int pid = pid_.load(); pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            pid_.store(-1);
        }
    }
    release_lock();
    const std::string& sockets = owner_.socket_dir_;
    for (const char* name : {"/control", "/socks"}) ::unlink((sockets + name).c_str());
    // A separate socket directory was made for this instance and goes as a whole; the role
    // directory holds tor's state and stays.
    if (sockets != owner_.setup_.role_dir) {
        std::error_code ec;
        std::filesystem::remove_all(sockets, ec);
    }
}

TorInstance::TorInstance(const TorClientSetup& setup, std::string options_text) : setup_(setup) {
    socket_dir_ = setup_.role_dir;
    if (!plain_socket_dir(socket_dir_)) {
        // A path tor cannot take for a socket: a private directory of our own.
        std::string tmpl = "/tmp/wendlar-tor-XXXXXX";
        // mkdtemp fills in the X's in place and creates the directory for this user alone.
        if (::mkdtemp(tmpl.data()) != nullptr) socket_dir_ = tmpl;
    }
    // Comes last, as Impl keeps a reference to this object and reads setup_ and socket_dir_
    // through it.
    impl_ = std::make_unique<Impl>(*this, std::move(options_text));
}

// Done by hand so that shutdown runs while setup_ and socket_dir_ still exist, whatever the order
// of the members.
TorInstance::~TorInstance() { impl_.reset(); }

std::expected<std::shared_ptr<TorInstance>, TorStartFailure> TorInstance::acquire(const TorClientSetup& setup,
                                                                                  std::string options_text) {
    std::lock_guard lock(g_registry_mutex);
    auto& reg = registry();
    if (auto it = reg.find(setup.role_dir); it != reg.end()) {
        // A live, usable instance is shared if its options are the same and refused as busy if
        // they differ. One that has stopped or is already gone is replaced below.
        if (auto live = it->second.lock(); live && live->impl_->usable()) {
            if (live->impl_->options_text == options_text) return live;
            return std::unexpected(TorStartFailure{
                TorStartFailure::Stage::busy,
                Error(fmt::format("the Tor client of the '{}' role already runs in this process with another "
                                  "configuration (bridge settings changed?)",
                                  setup.role))});
        }
    }
    // The replaced instance may still be shutting down and holding the directory's lock; take_lock
    // waits a while for that.
    auto fresh = std::make_shared<TorInstance>(setup, std::move(options_text));
    reg[setup.role_dir] = fresh;
    return fresh;
}

// Like the other awaitable methods here, runs its work on the instance's thread, so callers on any
// thread share Impl's state without locks.
Task<std::expected<void, TorStartFailure>> TorInstance::configure() { return impl_->on_thread(impl_->configure()); }

Task<std::expected<void, TorStartFailure>> TorInstance::bootstrap(std::chrono::steady_clock::duration timeout) {
    return impl_->on_thread(impl_->bootstrap(timeout));
}

Task<Result<ControlReply>> TorInstance::command(std::string line) {
    return impl_->on_thread(impl_->command(std::move(line)));
}

void TorInstance::post_command(std::string line) { impl_->post_command(std::move(line)); }

Task<std::optional<Error>> TorInstance::stopped() { return impl_->on_thread(impl_->stopped()); }

// Does not go through the instance's thread; the watcher mutex alone protects the table.
std::uint64_t TorInstance::watch(std::function<void(const ControlReply&)> on_event, std::function<void()> on_end) {
    return impl_->watch(Watcher{std::move(on_event), std::move(on_end)});
}

void TorInstance::unwatch(std::uint64_t id) { impl_->unwatch(id); }

bool TorInstance::running() const { return impl_->running(); }

}  // namespace wendlar
