/*
 * Registers an onion service with a running tor through ADD_ONION, keeps its key on disk so that
 * the address stays the same, and hands statuses and incoming streams to coroutines.
 * launch_onion_service listens on a Unix socket, names that socket to tor, saves a new key and
 * then subscribes to descriptor events. The events change the shared status and pass through a
 * channel to next_status, while accept_streams takes tor's connections on a strand. The event
 * callbacks hold the shared state weakly, so the service can go while tor runs on. Closing,
 * destruction and the end of tor all go through OnionShared::end.
 */
#include "tor/onion_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>

#include "base/env.hpp"
#include "base/files.hpp"
#include "net/asio_stream.hpp"
#include "net/listener.hpp"
#include "tor/client.hpp"
#include "tor/instance.hpp"
#include "tor/interrupt.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

namespace asio = boost::asio;
using boost::system::error_code;
using stream_protocol = asio::local::stream_protocol;

namespace {

constexpr std::string_view kKeyType = "ED25519-V3:";
// 64 bytes make 22 groups of up to three bytes, and 22 * 4 = 88 characters, padding included.
constexpr std::size_t kKeyBase64Size = 88;  // 64 bytes
// Statuses that can wait unread in the channel; they are sent with try_send, which never waits for
// room, so tor's thread is not held up by a slow reader.
constexpr std::size_t kStatusBacklog = 16;
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(100);

// Checks the form only: the prefix and 88 base64 characters, 99 in all. Blanks and line breaks are
// not in the alphabet, so a key that passes can go into the ADD_ONION line without starting
// another argument or command.
bool is_key_blob(std::string_view text) {
    if (!text.starts_with(kKeyType)) return false;
    auto b64 = text.substr(kKeyType.size());
    return b64.size() == kKeyBase64Size && std::all_of(b64.begin(), b64.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                      c == '/' || c == '=';
           });
}

// The key kept for a service, or none when there is no key file yet.
Result<std::optional<SecretBytes>> load_key(const std::string& path) {
    auto bytes = read_file(path);
    if (!bytes) {
        // Only a missing file means "make a new key". Any other failure has to stop the launch,
        // because taking it for a missing key would change the onion address. The test compares
        // message texts, so it relies on read_file giving the plain ENOENT text.
        if (bytes.error().message == Error::os(ENOENT).message) return std::optional<SecretBytes>{};
        return fail(bytes.error().wrap("reading the onion service key " + path));
    }
    SecretBytes key(std::move(*bytes));
    // Trimming removes the line break that is saved after the key. The text points into `key`,
    // which therefore has to live until the result has been built from it.
    std::string_view text = trim(as_text(key.view()));
    if (!is_key_blob(text))
        return fail(Error("the onion service key " + path + " is damaged; move it away to get a new onion address"));
    // Only we may read the key, also when an older version wrote it more widely.
    struct stat st {};
    // The mask picks the group and other bits: mode 0644 leaves 044 and is set to 0600, while 0600
    // leaves 0 and is not touched.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(path.c_str(), 0600);
    return std::optional<SecretBytes>{SecretBytes(as_bytes(text))};
}

}  // namespace

// With the event handler in launch_onion_service this becomes true at the first UPLOADED, which
// sets both parts to running; a first UPLOAD alone is not enough.
bool OnionServiceStatus::ready() const {
    auto reachable = [](OnionComponentState s) {
        return s == OnionComponentState::running || s == OnionComponentState::degraded_reachable;
    };
    return reachable(introduction_points) && reachable(descriptor_publication);
}

// The nickname becomes part of a file name, and as neither "/" nor "." is allowed, it cannot lead
// out of the state directory.
bool is_valid_onion_nickname(std::string_view nickname) {
    if (nickname.empty() || nickname.size() > 64 || nickname.front() == '-') return false;
    return std::all_of(nickname.begin(), nickname.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Does not check the nickname itself; launch_onion_service does so before it asks for the path.
std::string onion_key_path(const std::string& state_dir, std::string_view nickname) {
    return state_dir + "/onion-service-" + std::string(nickname) + ".key";
}

// State shared with the tor child's thread, which reports status changes and
// the end of the service; it owns neither the service nor the tor child.
struct OnionShared {
    using Channel = asio::experimental::concurrent_channel<void(error_code, OnionServiceStatus)>;

    OnionShared(asio::any_io_executor ex, stream_protocol::acceptor acc)
        : channel(ex, kStatusBacklog), acceptor(std::move(acc)), strand(asio::make_strand(ex)) {}

    // Drops a repeat, so that the channel carries changes only. Storing and sending happen under
    // one lock, which keeps the order in the channel the same as the order of the stored statuses.
    void publish(OnionServiceStatus next) {
        std::lock_guard lock(mutex);
        if (next.introduction_points == status.introduction_points &&
            next.descriptor_publication == status.descriptor_publication)
            return;
        status = next;
        channel.try_send(error_code{}, next);
    }

    // No more statuses and no more streams.
    static void end(const std::shared_ptr<OnionShared>& s) {
        // The flag comes first, so that a stream accepted before the acceptor is closed is still
        // turned away. Closing the channel wakes a waiting next_status. The acceptor must not be
        // used from two threads at once, so its close is posted to the strand, and the lambda's
        // reference keeps it alive until then. Calling this again does no harm.
        s->ended.store(true);
        s->channel.close();
        asio::post(s->strand, [s] {
            error_code ignored;
            s->acceptor.close(ignored);
        });
    }

    Channel channel;
    // Held by publish and by the event handler while they work on the status.
    std::mutex mutex;
    OnionServiceStatus status;
    // Set by the first UPLOADED and never cleared; from then on a FAILED leaves the status as it
    // is.
    bool uploaded = false;
    // Atomic because it is set from whichever thread ends the service and read on the strand.
    std::atomic<bool> ended{false};
    // Accepting and closing both run on `strand`.
    stream_protocol::acceptor acceptor;
    asio::strand<asio::any_io_executor> strand;
};

class OnionServiceImpl {
public:
    // Keeps the tor instance alive for as long as the service, because the destructor still needs
    // it.
    std::shared_ptr<TorInstance> instance;
    // Empty until tor has accepted the service; then the address comes from it and the destructor
    // sends DEL_ONION.
    std::string service_id;
    std::string socket_path;
    std::shared_ptr<OnionShared> shared;
    // 0 means that no watch is registered.
    std::uint64_t watch_id = 0;

    // Each step tests its own field, so an object left half built by a failed launch undoes just
    // what was done. DEL_ONION is posted without waiting for the reply, since a destructor cannot
    // co_await.
    ~OnionServiceImpl() {
        if (watch_id != 0) instance->unwatch(watch_id);
        if (!service_id.empty() && instance->running()) instance->post_command("DEL_ONION " + service_id);
        if (shared) OnionShared::end(shared);
        if (!socket_path.empty()) ::unlink(socket_path.c_str());
    }
};

OnionService::OnionService(std::shared_ptr<OnionServiceImpl> impl) : impl_(std::move(impl)) {}
// The object moved from is left with a null impl_. onion_address and close allow for that;
// next_status and accept_streams do not and need a live service.
OnionService::OnionService(OnionService&&) noexcept = default;
OnionService& OnionService::operator=(OnionService&&) noexcept = default;
OnionService::~OnionService() = default;

std::optional<std::string> OnionService::onion_address() const {
    if (!impl_ || impl_->service_id.empty()) return std::nullopt;
    return impl_->service_id + ".onion";
}

Task<std::optional<OnionServiceStatus>> OnionService::next_status() {
    // The local reference keeps the channel alive when the service object goes during the wait;
    // the channel is then closed and the error becomes none.
    auto s = impl_->shared;
    error_code ec;
    auto status = co_await s->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    co_return status;
}

void OnionService::close() const {
    if (impl_ && impl_->shared) OnionShared::end(impl_->shared);
}

namespace {

using StreamTaker = std::function<Task<void>(ByteStreamPtr, std::string)>;

// One accepted stream, taken on `executor` (the strand is the acceptor's
// only); none once the service has ended.
Task<void> hand_on(std::shared_ptr<OnionShared> s, stream_protocol::socket socket, const StreamTaker* take,
                   asio::any_io_executor executor) {
    // The service may have ended between the accept and this point. Returning destroys the socket,
    // which closes the connection.
    if (s->ended.load() || !*take) co_return;
    Task<void> taken = (*take)(closed_on_interrupt(wrap_socket(std::move(socket))), std::string());
    // The handler runs on the caller's executor, so its work does not occupy the strand that end
    // needs to close the acceptor.
    co_await asio::co_spawn(executor, std::move(taken), asio::use_awaitable);
}

Task<void> accept_on_strand(std::shared_ptr<OnionShared> s, StreamAcceptHandlers handlers,
                            asio::any_io_executor caller) {
    // The service may have ended before this coroutine got its turn on the strand.
    if (s->ended.load()) co_return;
    BasicAcceptHandlers<stream_protocol> accepting;
    accepting.before_accept = std::move(handlers.before_accept);
    // on_stream stays in `handlers` while the other two are moved out; `take` points at it there,
    // and this coroutine's frame holds it until accept_loop has returned.
    accepting.on_connection = [s, take = &handlers.on_stream, caller](stream_protocol::socket socket) {
        return hand_on(s, std::move(socket), take, caller);
    };
    // Said, but a persistent failure (no descriptors left) does not turn
    // into a busy loop.
    accepting.on_failure = [s, report = std::move(handlers.on_failure)](const error_code& ec) {
        // A failure seen after the end, such as one from the closed acceptor, is not reported.
        if (report && !s->ended.load()) report(error_from(ec));
        return kAcceptErrorPause;
    };
    co_await accept_loop(s->acceptor, std::move(accepting));
}

}  // namespace

Task<void> OnionService::accept_streams(StreamAcceptHandlers handlers) {
    auto s = impl_->shared;
    // Taken here because inside the spawned coroutine the current executor would be the strand.
    auto caller = co_await asio::this_coro::executor;
    Task<void> accepting = accept_on_strand(s, std::move(handlers), std::move(caller));
    co_await asio::co_spawn(s->strand, std::move(accepting), asio::use_awaitable);
}

Task<Result<OnionService>> TorClient::launch_onion_service(std::string nickname) {
    if (!is_valid_onion_nickname(nickname)) co_return fail("invalid nickname");
    if (!instance_->running()) co_return fail("the Tor client has stopped");
    const auto ex = co_await asio::this_coro::executor;

    // Filled step by step: an early co_return drops the last reference, and the destructor then
    // undoes the steps taken so far.
    auto impl = std::make_shared<OnionServiceImpl>();
    impl->instance = instance_;
    // Incoming streams reach us on a socket in the private socket directory.
    impl->socket_path = instance_->socket_dir() + "/hs-" + to_hex(random_array<4>());
    ::unlink(impl->socket_path.c_str());
    // The socket listens before tor hears of it, so that the first stream already finds it open.
    stream_protocol::acceptor acceptor(ex);
    error_code ec;
    acceptor.open(stream_protocol(), ec);
    if (!ec) acceptor.bind(stream_protocol::endpoint(impl->socket_path), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        impl->socket_path.clear();
        co_return fail(error_from(ec).wrap("listening for the onion service's streams"));
    }
    impl->shared = std::make_shared<OnionShared>(ex, std::move(acceptor));

    const std::string key_path = onion_key_path(instance_->setup().state_dir, nickname);
    auto kept = load_key(key_path);
    if (!kept) co_return fail(std::move(kept.error()));
    const bool fresh = !kept->has_value();
    // A new service sends "ADD_ONION NEW:ED25519-V3 Port=9999,unix:<socket path>"; a kept key
    // takes the place of the NEW part and brings back the same address.
    std::string command = "ADD_ONION ";
    if (fresh)
        command += "NEW:ED25519-V3";
    else
        command.append(as_text((*kept)->view()));
    command += fmt::format(" Port={},unix:{}", ONION_PORT, impl->socket_path);
    auto reply = co_await instance_->command(std::move(command));
    if (!reply) co_return fail(std::move(reply.error()));
    if (!reply->ok()) co_return fail(Error("tor refused the onion service: " + reply->describe()));
    auto id = reply->value("ServiceID");
    // A v3 service id encodes 35 bytes in base 32: 280 bits / 5 = 56 characters.
    if (!id || id->size() != 56) co_return fail(Error("tor's ADD_ONION reply has no service id"));
    // From here on the destructor removes the service from tor, also when saving the key fails
    // below.
    impl->service_id = *id;

    if (fresh) {
        auto key = reply->value("PrivateKey");
        if (!key || !is_key_blob(*key)) {
            if (key) wipe(*key);
            co_return fail(Error("tor's ADD_ONION reply has no usable key"));
        }
        *key += '\n';
        auto saved = write_atomic(key_path, as_bytes(*key), 0600);
        wipe(*key);
        // Without the key the address would change at the next start.
        if (!saved) co_return fail(saved.error().wrap("saving the onion service key " + key_path));
    }
    // For a new service the reply's lines still contain the private key; so far only the value
    // taken out of them has been wiped.
    for (auto& line : reply->lines) wipe(line);

    // Publication status from tor's descriptor events. tor uploads a
    // descriptor only once its introduction points stand.
    std::weak_ptr<OnionShared> weak = impl->shared;
    // Copied for the callback: if that held `impl`, the service would keep itself alive and its
    // destructor would never unwatch.
    const std::string address = impl->service_id;
    impl->watch_id = instance_->watch(
        [weak, address](const ControlReply& event) {
            auto s = weak.lock();
            if (!s) return;
            auto hs = parse_hs_desc_event(event);
            // Descriptor events can also concern other onion services, so the address has to
            // match.
            if (!hs || hs->address != address) return;
            OnionServiceStatus next;
            {
                // The scope ends before publish, which locks the same mutex and would otherwise
                // deadlock.
                std::lock_guard lock(s->mutex);
                // Starting from the current status keeps the part an event says nothing about: an
                // UPLOAD after an UPLOADED changes nothing, and publish drops it.
                next = s->status;
                if (hs->action == "UPLOAD") {
                    next.introduction_points = OnionComponentState::running;
                } else if (hs->action == "UPLOADED") {
                    s->uploaded = true;
                    next.introduction_points = OnionComponentState::running;
                    next.descriptor_publication = OnionComponentState::running;
                } else if (hs->action == "FAILED" && !s->uploaded) {
                    // tor uploads to several directories, so one failure after a success does not
                    // make the service unreachable. UPLOAD, FAILED, UPLOADED takes the publication
                    // from bootstrapping through recovering to running.
                    next.descriptor_publication = OnionComponentState::recovering;
                } else {
                    return;
                }
            }
            s->publish(next);
        },
        [weak] {
            if (auto s = weak.lock()) OnionShared::end(s);
        });
    // publish would drop the starting status as unchanged, so it is queued directly and the first
    // next_status need not wait for an event.
    impl->shared->channel.try_send(error_code{}, impl->shared->status);
    co_return OnionService(std::move(impl));
}

}  // namespace wendlar
