// A live chat between two sessions over loopback TCP, handshake included in
// the set-up: 1 KiB texts per second and a 64 MiB file transfer, each beside
// the raw AEAD and HMAC work of the same messages (both sides' chain steps,
// sealing and opening), timed in alternating blocks in the same run.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "base/runtime.hpp"
#include "chat/chat_message.hpp"
#include "chat/handshake_driver.hpp"
#include "chat/output.hpp"
#include "compare.hpp"
#include "net/asio_stream.hpp"
#include "net/frame.hpp"
#include "testsupport/chat_harness.hpp"
#include "testsupport/loopback_server.hpp"
#include "wendlar/concurrency/queues.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/identity.hpp"

using namespace wendlar;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Runs both ends of a chat in one process and measures how long messages take from the first send
// until the other end has processed the last one. One session is set up through a real handshake
// and reused for all blocks, so the ratchets keep advancing from block to block. Text blocks send
// frames directly, file blocks go through the sender's ChatWriter, and a spawned receiver
// coroutine reads the other end meanwhile. Between live blocks the same number of raw
// cryptographic rounds is timed, and the fastest block of each kind is reported.
constexpr int kTextsPerBlock = 2000;
constexpr int kTextBlocks = 7;
constexpr std::size_t kFileSize = 64u << 20;
constexpr int kFileBlocks = 5;

template <class T>
void sink(const T& v) {
    asm volatile("" : : "r"(&v) : "memory");
}

// The writer shares the sender's stream and ratchet, so texts sent directly and files sent through
// the writer advance the same chain.
struct Session {
    std::shared_ptr<ByteStream> sender_stream, receiver_stream;
    std::shared_ptr<SharedRatchet> sender, receiver;
    std::shared_ptr<ChatWriter> writer;  // the sender's
};

// Runs detached and writes through raw pointers into the frame of open_session, which therefore
// waits for done before it returns. The result is stored before the notification, so the waiter
// finds it complete.
Task<void> respond(std::shared_ptr<ByteStream> stream, const Identity* me, Result<EstablishedSession>* out,
                   Wakeup* done) {
    NullSink quiet;
    *out = co_await handshake_responder(*stream, *me, kDirectLabel, quiet);
    done->notify();
}

// The listening side's end of the connection, once it is there.
struct ServedEnd {
    std::shared_ptr<ByteStream> stream;
    Wakeup there;
};

// The stream is stored before the wake-up, because the waiting loop tests the stream and not the
// signal.
Task<void> keep_served(std::shared_ptr<ByteStream> stream, std::shared_ptr<ServedEnd> end) {
    end->stream = std::move(stream);
    end->there.notify();
    co_return;
}

// Connects a client socket to a loopback listener, runs the two handshake halves against each
// other and sends one empty message before handing out the session. Any failure of a handshake or
// of that message is returned as an error.
Task<Result<Session>> open_session() {
    auto ex = co_await asio::this_coro::executor;
    auto end = std::make_shared<ServedEnd>();
    // The shared pointer is passed on as an argument, so the coroutine holds its own reference and
    // does not depend on the lambda's capture.
    test::LoopbackServer::Serve serve = [end](std::shared_ptr<ByteStream> stream) {
        return keep_served(std::move(stream), end);
    };
    auto listening = co_await test::LoopbackServer::start(std::move(serve));
    tcp::socket client(ex);
    co_await client.async_connect({asio::ip::make_address("127.0.0.1"), listening.port()}, asio::use_awaitable);
    // Without this, Nagle's algorithm could hold back small frames and the figures would show that
    // delay.
    client.set_option(tcp::no_delay(true));
    while (!end->stream) co_await end->there.wait();
    co_await listening.stop();
    std::shared_ptr<ByteStream> a = wrap_socket(std::move(client)), b = end->stream;
    const Identity alice = generate_identity(), bob = generate_identity();
    Result<EstablishedSession> responder = fail("not run");
    Wakeup done;
    // The halves wait for each other's messages, so the responder must run alongside the
    // initiator; awaiting one before starting the other would hang.
    asio::co_spawn(ex, respond(b, &bob, &responder, &done), asio::detached);
    NullSink quiet;
    auto initiator = co_await handshake_initiator(*a, alice, kDirectLabel, quiet);
    // Needed even if the initiator failed, since the responder still uses bob, responder and done.
    co_await done.wait();
    if (!initiator || !responder) co_return fail("handshake failed");
    Session s{a, b, std::make_shared<SharedRatchet>(std::move(initiator->ratchet)),
              std::make_shared<SharedRatchet>(std::move(responder->ratchet)), nullptr};
    s.writer = std::make_shared<ChatWriter>(a, s.sender);
    // The kick-off gives the listening side its chains.
    if (auto r = co_await test::send_chat_message(*s.sender, *a, {}); !r) co_return fail(r.error());
    // The frame must be taken off the stream here: its body is empty, and the receive loop below
    // would stop at it.
    auto first = co_await read_frame(*b);
    if (!first || receive_chat_frame(*s.receiver, *first).kind != ReceivedFrame::Kind::Body)
        co_return fail("kick-off lost");
    co_return s;
}

// Reads bodies until `count` texts arrived or a file ended.
Task<void> receive(Session* s, int texts, int dir_fd, Wakeup* done, bool* ok) {
    NullSink quiet;
    BodyHandler bodies(quiet, nullptr, dir_fd);
    int seen = 0;
    FrameReader frames(*s->receiver_stream);
    for (;;) {
        auto frame = co_await frames.next();
        if (!frame) break;
        auto got = receive_chat_frame(*s->receiver, *frame);
        // The empty check also guards the access to body[0]. Leaving here keeps ok false, and the
        // calling block then aborts.
        if (got.kind != ReceivedFrame::Kind::Body || got.body.empty()) break;
        const auto tag = static_cast<BodyTag>(got.body[0]);
        if (tag == BodyTag::Text) {
            sink(got.body);
            // File blocks pass -1, which the counter never reaches, so they end only at FileEnd.
            if (++seen == texts) {
                *ok = true;
                break;
            }
        } else {
            // The body is handled before the end test, so the final FileEnd has been processed
            // when done is signalled.
            bodies.handle(got.body);
            if (tag == BodyTag::FileEnd) {
                *ok = true;
                break;
            }
        }
    }
    // Reached from each way out of the loop, so a failed receive wakes the waiting block instead
    // of leaving it stuck.
    done->notify();
}

// The receiver is started before the first send so that it can drain the socket while the sender
// writes. It holds pointers to done and ok, which stay valid because this coroutine waits for it.
Task<double> text_block(Session* s, const Bytes* body) {
    Wakeup done;
    bool ok = false;
    const auto t0 = Clock::now();
    asio::co_spawn(co_await asio::this_coro::executor, receive(s, kTextsPerBlock, AT_FDCWD, &done, &ok),
                   asio::detached);
    for (int i = 0; i < kTextsPerBlock; ++i)
        if (!co_await test::send_chat_message(*s->sender, *s->sender_stream, *body)) std::abort();
    co_await done.wait();
    if (!ok) std::abort();
    co_return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

Task<double> file_block(Session* s, const std::string* path, const std::string* dir, int dir_fd) {
    Wakeup done;
    bool ok = false;
    NullSink quiet;
    const auto t0 = Clock::now();
    asio::co_spawn(co_await asio::this_coro::executor, receive(s, -1, dir_fd, &done, &ok), asio::detached);
    if (!co_await send_file(*path, *s->writer, quiet)) std::abort();
    co_await done.wait();
    // The clock stops before the size check and the removal, so neither is counted.
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (!ok || std::filesystem::file_size(*dir + "/recv-payload.bin") != kFileSize) std::abort();
    // The name is free again for the next block, which expects its file under the same one.
    std::filesystem::remove(*dir + "/recv-payload.bin");
    co_return ns;
}

// The raw primitive work of one message on both sides: per side the two
// chain-step HMACs and the key-and-nonce HKDF, then sealing on one side and
// opening on the other.
struct RawMessage {
    // The order of the members matters: sealed is computed from chain, nonce, ad and padded, so
    // these must be declared before it.
    Key32 chain = random_secret<32>();
    Nonce nonce{};
    Bytes ad = Bytes(kChatAssociatedData.size() + kRatchetHeaderSize, 0x01);
    Bytes padded;
    Bytes sealed;
    explicit RawMessage(std::size_t body_size)
        : padded(pad_frame(Bytes(body_size, 0x42))), sealed(seal_aead(chain, nonce, ad, padded)) {}
    // Nothing is changed between calls, so each run repeats the same work on the same inputs; the
    // chain key is not advanced.
    void run() const {
        const std::uint8_t one = 0x01, two = 0x02;
        for (int side = 0; side < 2; ++side) {
            sink(hmac_sha256(chain.view(), {ByteView(&one, 1)}));
            sink(hmac_sha256(chain.view(), {ByteView(&two, 1)}));
            // 44 bytes hold a 32-byte key and a 12-byte nonce.
            ByteArray<44> material;
            hkdf_sha256({}, chain.view(), as_bytes(kRatchetMessageInfo), material);
            sink(material);
        }
        sink(seal_aead(chain, nonce, ad, padded));
        sink(open_aead(chain, nonce, ad, sealed));
    }
};

// Returns the time of the whole block, as text_block does; run_all divides by the number of
// messages.
double raw_block(const RawMessage& m, int messages) {
    const auto t0 = Clock::now();
    for (int i = 0; i < messages; ++i) m.run();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// texts is per message, while file is the time of one whole transfer.
struct Figures {
    bench::Comparison texts, file;
};

// dir is taken by value, so the coroutine frame has its own copy for the whole run.
Task<Result<Figures>> run_all(std::string dir) {
    auto session = co_await open_session();
    if (!session) co_return fail(session.error());
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string path = dir + "/payload.bin";
    Bytes payload(kFileSize);
    random_bytes(payload);
    if (!write_atomic(path, payload)) co_return fail("cannot write the payload");

    const Bytes text = encode_text_body(std::string(1024, 't'));
    // Sized from the encoded body, not from the 1024 characters, so both sides pad and seal the
    // same length.
    const RawMessage raw_text(text.size());
    double live_t = 1e300, raw_t = 1e300;
    for (int b = 0; b < kTextBlocks; ++b) {
        live_t = std::min(live_t, co_await text_block(&*session, &text));
        raw_t = std::min(raw_t, raw_block(raw_text, kTextsPerBlock));
    }
    // Rounds up so that a partial last chunk counts: 10 bytes in chunks of 4 would give (10 + 3) /
    // 4 = 3.
    const std::size_t chunks = (kFileSize + kFileChunkSize - 1) / kFileChunkSize;
    // The extra byte is the tag at the front of each body.
    const RawMessage raw_chunk(1 + kFileChunkSize);
    double live_f = 1e300, raw_f = 1e300;
    for (int b = 0; b < kFileBlocks; ++b) {
        live_f = std::min(live_f, co_await file_block(&*session, &path, &dir, dir_fd));
        raw_f = std::min(raw_f, raw_block(raw_chunk, static_cast<int>(chunks)));
    }
    ::close(dir_fd);
    co_return Figures{{live_t / kTextsPerBlock, raw_t / kTextsPerBlock}, {live_f, raw_f}};
}

}  // namespace

int main() {
    const std::string dir = (std::filesystem::temp_directory_path() / "wendlar-live-bench").string();
    // The directory name is fixed, so leftovers of an earlier run are cleared first.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto figures = run_to_completion<Figures>([&] { return run_all(dir); });
    // Comes before the error check so that the payload is removed on failure as well.
    std::filesystem::remove_all(dir);
    if (!figures) {
        std::fprintf(stderr, "live chat bench: %s\n", figures.error().message.c_str());
        return 1;
    }
    const double mib = static_cast<double>(kFileSize) / (1 << 20);
    std::printf(
        "live chat over loopback TCP between two sessions, beside the raw AEAD + HMAC work of the same "
        "messages\n");
    bench::report("1 KiB text, sent and received", figures->texts, 3.0);
    // File transfer at least half the raw throughput: time at most twice the raw time.
    bench::report("64 MiB file, sent and received", figures->file, 2.0);
    std::printf("texts per second: %.0f live, %.0f raw\n", 1e9 / figures->texts.subject_ns,
                1e9 / figures->texts.floor_ns);
    // Throughput is the inverse of time, so floor over subject is live over raw: 0.2 s live
    // against 0.1 s raw is 320 against 640 MiB/s, or 0.50, the same limit as the ratio of 2.0
    // above.
    std::printf("file transfer: %.0f MiB/s live, %.0f MiB/s raw AEAD + HMAC (live / raw = %.2f, goal >= 0.50)\n",
                mib / (figures->file.subject_ns / 1e9), mib / (figures->file.floor_ns / 1e9),
                figures->file.floor_ns / figures->file.subject_ns);
    return 0;
}
