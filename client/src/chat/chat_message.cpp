/*
 * Carries the conversation once a ratchet session exists: texts and files become tagged bodies,
 * each body is padded, encrypted and framed, and incoming frames take the reverse path to the
 * terminal, the history or a file. Outgoing bodies go through ChatWriter, whose lock keeps message
 * numbers and bytes on the stream in the same order. Incoming ones pass from ChatFrames::next
 * through receive_chat_frame to BodyHandler::handle, which holds at most one open file and queues
 * answers for its caller to send. The two directions share the SharedRatchet and, for stopping a
 * refused file, FileRefusals, each guarded by its own mutex.
 */
#include "chat/chat_message.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/posix_file.hpp"
#include "base/print.hpp"
#include "base/text.hpp"
#include "histdb/disappear.hpp"
#include "histdb/history.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {

namespace {

// How many other names are tried when the received file's name is taken.
constexpr int kMaxNameSuffix = 9999;

// The bytes free for this process on the file system of `dir_fd`; absent
// when the system does not say.
std::optional<std::uint64_t> free_bytes(int dir_fd) {
    struct statvfs st {};
    // AT_FDCWD is a marker for the *at calls and not a real descriptor, so fstatvfs would fail on
    // it; the working directory is asked for by path instead.
    const int rc = dir_fd == AT_FDCWD ? ::statvfs(".", &st) : ::fstatvfs(dir_fd, &st);
    if (rc != 0) return std::nullopt;
    // f_bavail leaves out the blocks reserved for privileged users, and f_frsize is the unit it is
    // counted in. Both are widened first so that the product is not computed in a narrower type.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// "recv-a.txt" -> "recv-a (1).txt": the number goes before the extension of
// the name after the prefix (a leading dot does not begin an extension).
std::string with_suffix(const std::string& name, int n) {
    const std::size_t base = kReceivedFilePrefix.size();
    std::size_t dot = name.rfind('.');
    // A dot at or before the end of the prefix belongs to a hidden file's name: "recv-.profile"
    // has its last dot at 5, so it becomes "recv-.profile (1)". Only the last extension is split
    // off, so "recv-a.tar.gz" becomes "recv-a.tar (1).gz".
    if (dot == std::string::npos || dot <= base) dot = name.size();
    return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

// The start of a file offer's or refusal's body: its tag, then the file's
// name after its u32 length. The reader is left just after the name.
std::optional<ByteView> read_tagged_file_name(ByteReader& r) {
    // The tag is consumed but not compared with anything; BodyHandler::handle has already chosen
    // the decoder by it.
    if (!r.u8()) return std::nullopt;
    auto length = r.u32();
    if (!length) return std::nullopt;
    return r.bytes(*length);
}

}  // namespace

// ---- Ratchet under its lock --------------------------------------------------

bool SharedRatchet::can_send() const {
    std::lock_guard held(mutex_);
    return has_sending_chain(state_);
}

RatchetMessage SharedRatchet::encrypt(ByteView body) {
    // Padding needs no ratchet state, so it is done before the lock is taken. The padded copy
    // holds plaintext and is wiped once the ciphertext exists.
    Bytes padded = pad_frame(body);
    RatchetMessage message;
    {
        std::lock_guard held(mutex_);
        message = encrypt_ratchet_message(state_, padded, as_bytes(kChatAssociatedData));
    }
    wipe(padded);
    return message;
}

std::optional<Bytes> SharedRatchet::decrypt(const RatchetMessage& message) {
    std::optional<Bytes> plain;
    {
        std::lock_guard held(mutex_);
        plain = decrypt_ratchet_message(state_, message, as_bytes(kChatAssociatedData));
    }
    // Absent stands for two failures: the message did not open, or it opened but its padding is
    // malformed. In the second case nothing here takes back what decryption did to the ratchet
    // state.
    if (!plain) return std::nullopt;
    std::optional<Bytes> body;
    // The body gets a buffer of its own before the padded plaintext is wiped. An empty body still
    // yields a value, which keeps a kick-off distinct from a failure.
    if (auto inner = unpad_frame(*plain)) body.emplace(inner->begin(), inner->end());
    wipe(*plain);
    return body;
}

// ---- Bodies ------------------------------------------------------------------

Bytes encode_text_body(std::string_view text) {
    ByteWriter w(1 + text.size());
    w.u8(static_cast<std::uint8_t>(BodyTag::Text)).text(text);
    return std::move(w).take();
}

Bytes encode_file_offer(std::string_view name, std::uint64_t size) {
    // Tag, fixed fields and name: an offer of "a.txt" takes 1 + 12 + 5 = 18 bytes.
    ByteWriter w(1 + kOfferFixedSize + name.size());
    w.u8(static_cast<std::uint8_t>(BodyTag::FileOffer))
        .u32(static_cast<std::uint32_t>(name.size()))
        .text(name)
        .u64(size);
    return std::move(w).take();
}

Bytes encode_file_refused(std::string_view name, std::string_view reason) {
    ByteWriter w(1 + 4 + name.size() + reason.size());
    w.u8(static_cast<std::uint8_t>(BodyTag::FileRefused)).u32(static_cast<std::uint32_t>(name.size())).text(name);
    // The reason carries no length of its own: it is whatever follows the name, and
    // decode_file_refused reads it with rest(). A field added after it would be read as part of
    // the reason.
    w.text(reason);
    return std::move(w).take();
}

Bytes encode_busy() { return Bytes{static_cast<std::uint8_t>(BodyTag::Busy)}; }

std::optional<FileRefusedBody> decode_file_refused(ByteView body) {
    ByteReader r(body);
    auto name = read_tagged_file_name(r);
    if (!name) return std::nullopt;
    return FileRefusedBody{decode_utf8_lossy(*name), decode_utf8_lossy(r.rest())};
}

std::uint64_t received_file_limit() {
    constexpr std::uint64_t kMb = 1'000'000;
    std::uint64_t mb = kDefaultReceivedFileLimitMb;
    if (auto text = env_text(kReceivedFileLimitVariable)) {
        // The upper bound keeps the multiplication at the end from overflowing: a value above
        // UINT64_MAX / 1,000,000 is treated like text that is no number. A setting of 5 gives
        // 5,000,000 bytes.
        if (auto value = parse_decimal(*text, UINT64_MAX / kMb)) {
            mb = *value;
        } else {
            static std::once_flag said;
            // This function runs at each offer, so the warning is limited to once per process. At
            // this point mb still holds the default, which is the figure printed.
            std::call_once(said, [&] {
                print_err(fmt::format("warning: {}={} is not a number of megabytes; the limit of {} MB is used\n",
                                      kReceivedFileLimitVariable, escape_controls(*text), mb));
            });
        }
    }
    return mb * kMb;
}

std::optional<FileOffer> decode_file_offer(ByteView body) {
    ByteReader r(body);
    auto name = read_tagged_file_name(r);
    if (!name) return std::nullopt;
    auto size = r.u64();
    if (!size) return std::nullopt;
    return FileOffer{decode_utf8_lossy(*name), *size};
}

std::string received_file_name(std::string_view name) {
    return std::string(kReceivedFilePrefix) + file_name_form(name, "-._");
}

std::string sent_file_name(std::string_view path) {
    std::string_view last;
    bool have = false;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        // Empty parts (doubled or trailing slashes) and "." are passed over, so "/a/b/./" gives
        // "b". A ".." is remembered like a name, because only a final one matters: "../x" gives
        // "x", while "a/.." gives "file".
        if (!part.empty() && part != ".") {
            last = part;
            have = true;
        }
        i = j + 1;
    }
    if (!have || last == "..") return "file";
    // The result is valid UTF-8, so the receiver's own lossy decoding leaves it unchanged. The
    // name in a refusal then equals this one byte for byte, which FileRefusals::refused_since
    // needs to match it.
    return decode_utf8_lossy(as_bytes(last));
}

// ---- Send and receive ----------------------------------------------------------

Result<void> append_chat_frame(SharedRatchet& ratchet, ByteView body, Bytes& out) {
    // At the limit, 65,276 body bytes and the u32 length pad to 65,280, and the header and tag
    // bring the payload to 65,336. Both size checks come before the first insert, so a failure
    // leaves `out` as it was.
    if (body.size() > kMaxBodySize) return fail(kMessageTooLong);
    const RatchetMessage message = ratchet.encrypt(body);
    const std::size_t payload = kChatHeaderSize + message.ciphertext.size();
    if (payload > kMaxFramePayload) return fail(kFrameTooLarge);
    const auto header = encode_ratchet_header(message);
    ByteWriter frame(kFrameHeaderSize + kChatHeaderSize);
    // The announced length covers the ratchet header and the ciphertext, but not the version, kind
    // and length fields in front of them.
    frame.u8(kWireVersion).u8(kind_byte(FrameKind::ChatMessage)).u32(static_cast<std::uint32_t>(payload)).bytes(header);
    out.reserve(out.size() + kFrameHeaderSize + payload);
    out.insert(out.end(), frame.view().begin(), frame.view().end());
    out.insert(out.end(), message.ciphertext.begin(), message.ciphertext.end());
    return {};
}

Result<Bytes> encode_chat_frame(SharedRatchet& ratchet, ByteView body) {
    Bytes out;
    if (auto r = append_chat_frame(ratchet, body, out); !r) return fail(std::move(r.error()));
    return out;
}

ChatWriter::ChatWriter(std::shared_ptr<ByteStream> stream, std::shared_ptr<SharedRatchet> ratchet)
    : stream_(std::move(stream)), ratchet_(std::move(ratchet)), lock_(AsyncMutex::make()) {}

Task<Result<void>> ChatWriter::send(Bytes body) {
    // The guard lives until the coroutine finishes, so it spans both the encryption and the write.
    // Released in between, another task could take the next message number and write its frame
    // first.
    AsyncMutexGuard held = co_await lock_->lock();
    auto frame = encode_chat_frame(*ratchet_, body);
    if (!frame) co_return fail(std::move(frame.error()));
    co_return co_await stream_->write_all(*frame);
}

Task<Result<void>> ChatWriter::send_all(std::vector<Bytes> bodies) {
    AsyncMutexGuard held = co_await lock_->lock();
    // The frames are collected before anything is written, so a body that is refused means that
    // none of this batch reaches the stream.
    Bytes frames;
    for (const Bytes& body : bodies)
        if (auto r = append_chat_frame(*ratchet_, body, frames); !r) co_return fail(std::move(r.error()));
    co_return co_await stream_->write_all(frames);
}

Task<Result<void>> ChatWriter::keepalive() {
    // A keep-alive uses no message number but still needs the lock: its bytes must not land in the
    // middle of another frame.
    AsyncMutexGuard held = co_await lock_->lock();
    Bytes frame;
    append_frame_header(frame, kind_byte(FrameKind::Keepalive), 0);
    co_return co_await stream_->write_all(frame);
}

Task<void> send_keepalives(std::shared_ptr<ChatWriter> writer, std::shared_ptr<KeepaliveStop> stop,
                           std::chrono::milliseconds interval) {
    // The first keep-alive goes out after one full interval, and each later interval starts only
    // when the previous write has finished.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!stop->stopped.load()) {
        // The timer's handler only wakes the loop; the loop leaves (and the
        // timer's wait is cancelled with it) as soon as it is stopped.
        timer.expires_after(interval);
        // The handler holds its own share of `stop`, since it may still run with a cancellation
        // error after this coroutine has gone. It does not notify on an error, so a cancelled wait
        // wakes nobody.
        timer.async_wait([stop](const boost::system::error_code& ec) {
            if (!ec) stop->wake.notify();
        });
        co_await stop->wake.wait();
        // The timer and stop() use the same wakeup, so the flag is tested again to tell them
        // apart; without this, a stopped chat would send one more keep-alive.
        if (stop->stopped.load()) break;
        if (auto r = co_await writer->keepalive(); !r) break;
    }
}

ChatFrames::ChatFrames(ByteStream& stream, std::chrono::milliseconds silence)
    : reader_(stream), deadline_(stream), silence_(silence) {}

Task<Result<Frame>> ChatFrames::next() {
    for (;;) {
        auto frame = co_await reader_.next();
        if (!frame) co_return frame;
        // Once set, the flag stays set for the whole stream. A peer that has never sent a
        // keep-alive is given no deadline, however long it is quiet, because its silence proves
        // nothing.
        if (frame->kind == kind_byte(FrameKind::Keepalive)) keeps_alive_ = true;
        // Re-armed on every frame: a later time costs the deadline no new
        // wait, even on a busy stream (a file coming in).
        if (keeps_alive_) deadline_.arm(silence_);
        if (frame->kind != kind_byte(FrameKind::Keepalive)) co_return frame;
    }
}

void FileRefusals::refused(std::string name) {
    std::lock_guard held(mutex_);
    // Refusals are numbered from 1, and count_ is the number of the latest. With a mark of 2, a
    // later refusal gets 3 and counts for the new transfer, while an earlier one of the same name
    // does not, so the same file can be sent again.
    names_.emplace_back(++count_, std::move(name));
}

bool FileRefusals::refused_since(std::uint64_t since, std::string_view name) const {
    std::lock_guard held(mutex_);
    return std::any_of(names_.begin(), names_.end(),
                       [&](const auto& n) { return n.first > since && n.second == name; });
}

std::uint64_t FileRefusals::mark() const {
    std::lock_guard held(mutex_);
    return count_;
}

ReceivedFrame receive_chat_frame(SharedRatchet& ratchet, const Frame& frame) {
    // The default result is Ignored. It also covers a payload whose ratchet message cannot be
    // decoded; Undecryptable is kept for messages that were well formed but failed in
    // SharedRatchet::decrypt.
    if (frame.kind != kind_byte(FrameKind::ChatMessage) || frame.payload.size() < kChatHeaderSize) return {};
    auto message = decode_ratchet_message(frame.payload);
    if (!message) return {};
    auto body = ratchet.decrypt(*message);
    if (!body) return {ReceivedFrame::Kind::Undecryptable, {}};
    return {ReceivedFrame::Kind::Body, std::move(*body)};
}

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// ---- Received bodies -------------------------------------------------------------

std::string peer_prefix(const ChatContact* contact) {
    // A chat without a contact has no pinned key to differ from, so it gets the plain prefix too.
    if (contact == nullptr || contact->accepted()) return "peer> ";
    return fmt::format("peer [changed key {}]> ", contact->presented());
}

BodyHandler::BodyHandler(LineSink& out, ChatContactPtr contact, int dir_fd, std::shared_ptr<FileRefusals> refusals)
    : out_(out), contact_(std::move(contact)), dir_fd_(dir_fd), refusals_(std::move(refusals)) {}

BodyHandler::~BodyHandler() { close_incoming(); }

// Closes the descriptor and forgets the transfer, but leaves the file on disk: a transfer cut
// short by a new offer or by the end of the chat keeps its partial file. Does nothing when no file
// is open.
void BodyHandler::close_incoming() noexcept {
    if (incoming_ && incoming_->fd >= 0) ::close(incoming_->fd);
    incoming_.reset();
}

std::vector<Bytes> BodyHandler::take_replies() { return std::exchange(replies_, {}); }

void BodyHandler::handle(ByteView body) {
    if (body.empty()) return;
    // Text and chunk get the body without its tag, while offer and refusal get it whole because
    // their decoders read the tag themselves. There is no default case, so an unknown tag falls
    // through to nothing.
    switch (static_cast<BodyTag>(body[0])) {
        case BodyTag::Text:
            return text(body.subspan(1));
        case BodyTag::FileOffer:
            return offer(body);
        case BodyTag::FileChunk:
            return chunk(body.subspan(1));
        case BodyTag::FileEnd:
            return end();
        case BodyTag::FileRefused:
            return refused(body);
        case BodyTag::Busy:
            return busy();
    }
}

void BodyHandler::text(ByteView rest) {
    const std::string text = decode_utf8_lossy(rest);
    // Kept before it is shown: a line typed in answer is kept after it.
    if (contact_ && contact_->accepted())
        record_message(contact_->name(), false, now_ms(), received_text_for_history(text));
    // Escaping is for the terminal only; the history is handed the decoded text with its control
    // characters still in it.
    out_.write(peer_prefix(contact_.get()) + escape_controls(text) + "\n");
}

void BodyHandler::refuse(const std::string& name, std::uint64_t size, const std::string& reason) {
    out_.write(fmt::format("[refused the incoming file '{}' ({} bytes): {}]\n", escape_controls(name), size, reason));
    // The peer gets the name unescaped, since it compares it with the name it offered; only the
    // printed line is escaped.
    replies_.push_back(encode_file_refused(name, reason));
}

void BodyHandler::offer(ByteView body) {
    auto offer = decode_file_offer(body);
    if (!offer) return;
    // A new offer ends the current file in every case.
    close_incoming();
    if (const std::uint64_t limit = received_file_limit(); offer->size > limit)
        return refuse(offer->name, offer->size, fmt::format("it is larger than the limit of {} bytes", limit));
    // Testing the margin first keeps the subtraction from wrapping, and subtracting avoids a sum
    // that a huge announced size could overflow. With 20,000,000 bytes free, 3,222,784 remain for
    // the file. When the free space is unknown the check is skipped, and a full disk shows up as a
    // failed write in chunk().
    if (auto free = free_bytes(dir_fd_);
        free && (*free < kReceivedFileFreeMargin || *free - kReceivedFileFreeMargin < offer->size))
        return refuse(offer->name, offer->size, fmt::format("the disk it would go to has only {} bytes free", *free));
    // Never follow a link and never replace a file: exclusive creation, under
    // the next free " (n)" name when this one is taken. Only this user may
    // read what a peer sent.
    const std::string base = received_file_name(offer->name);
    std::string path = base;
    int fd = -1;
    for (int n = 0;;) {
        fd = ::openat(dir_fd_, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) break;
        // An interrupted call says nothing about the name, so the same one is tried again without
        // using up a number.
        if (errno == EINTR) continue;
        // Only a taken name leads to another try; any other error would most likely repeat under
        // each name. The plain name and 9,999 numbered ones are tried before giving up.
        if (errno != EEXIST || n == kMaxNameSuffix) {
            const Error e = Error::last_os();
            out_.write(fmt::format("[cannot save incoming file: {}]\n", e.message));
            replies_.push_back(encode_file_refused(offer->name, "it could not be saved: " + e.message));
            return;
        }
        // Built from `base` and not from the last try, so the third attempt is "recv-a (2).txt"
        // and not "recv-a (1) (2).txt".
        path = with_suffix(base, ++n);
    }
    out_.write(
        fmt::format("[receiving file '{}' ({} bytes) -> {}]\n", escape_controls(offer->name), offer->size, path));
    // The name and path are moved only now, after the line above has printed them. From here on
    // incoming_ owns the descriptor, and close_incoming is what closes it.
    incoming_ = IncomingFile{std::move(offer->name), std::move(path), offer->size, 0, false, fd};
}

void BodyHandler::chunk(ByteView bytes) {
    if (!incoming_) return;
    IncomingFile& f = *incoming_;
    // Nothing beyond the announced size is written.
    const std::uint64_t room = f.announced_size - f.written;
    // With 100 bytes announced and 90 written, a chunk of 20 is cut to 10. The flag records the
    // excess, since `written` then equals the announced size and would look like a match. The cut
    // also keeps `written` from passing the announced size, so `room` cannot wrap.
    if (bytes.size() > room) {
        f.overflow = true;
        bytes = bytes.first(static_cast<std::size_t>(room));
    }
    while (!bytes.empty()) {
        const ssize_t n = retry_eintr([&] { return ::write(f.fd, bytes.data(), bytes.size()); });
        // A write may take only part of the bytes, and the loop offers the rest again. A result of
        // 0 sets no errno, so it is reported as a full disk instead of being tried forever.
        if (n <= 0) {
            // A full disk (or any failing write) ends the transfer; what was
            // written goes, so that it holds no room, and the peer is told.
            const Error e = n < 0 ? Error::last_os() : Error::os(ENOSPC);
            out_.write(fmt::format("[cannot save incoming file: {}; the part received was removed]\n", e.message));
            replies_.push_back(encode_file_refused(f.name, "it could not be saved: " + e.message));
            // `f` refers into incoming_, which close_incoming destroys, so the path is copied
            // first. Chunks of this file still on their way then find no open file and are
            // dropped.
            const std::string path = f.path;
            close_incoming();
            (void)::unlinkat(dir_fd_, path.c_str(), 0);
            return;
        }
        f.written += static_cast<std::uint64_t>(n);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

void BodyHandler::end() {
    if (!incoming_) return;
    const IncomingFile& f = *incoming_;
    // Too few bytes and too many are both marked. The file is kept either way, and the mark in the
    // printed line is the only sign of it.
    const bool mismatch = f.written != f.announced_size || f.overflow;
    out_.write(fmt::format("✓ received file '{}' ({} bytes){} -> {}\n", escape_controls(f.name), f.written,
                           mismatch ? " [SIZE MISMATCH]" : "", f.path));
    close_incoming();
}

void BodyHandler::refused(ByteView body) {
    auto refusal = decode_file_refused(body);
    if (!refusal) return;
    out_.write(fmt::format("[the peer did not take the file '{}': {}]\n", escape_controls(refusal->name),
                           escape_controls(refusal->reason)));
    // The unescaped name is handed on, because the sending side looks for an exact match with the
    // name it announced. Without a shared FileRefusals the refusal is only printed.
    if (refusals_) refusals_->refused(std::move(refusal->name));
}

void BodyHandler::busy() {
    out_.write("[the peer is in another chat and took nothing from this one — try again later]\n");
}

// ---- Sending a file -----------------------------------------------------------------

Error file_read_error(std::string_view path, const Error& reason) {
    return Error(fmt::format("can't read '{}': {}", path, reason.message));
}

namespace {

// Where a sent file's bytes come from: a regular file read piece by piece,
// or the whole content of anything else (a pipe or a device has no size to
// announce), read before the offer.
class FileSource {
public:
    ~FileSource() {
        if (fd_ >= 0) ::close(fd_);
    }

    Result<void> open(const std::string& path) {
        // The descriptor is stored before anything is checked, so the destructor closes it on each
        // later return, failures included.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return fail(Error::last_os());
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return fail(Error::last_os());
        if (S_ISREG(st.st_mode)) {
            // This is the size at opening time. The file may still grow or shrink, and send_file
            // deals with both while it reads.
            size_ = static_cast<std::uint64_t>(st.st_size);
            return {};
        }
        auto whole = read_file(path);
        if (!whole) return fail(std::move(whole.error()));
        whole_ = std::move(*whole);
        size_ = whole_->size();
        return {};
    }

    std::uint64_t size() const noexcept { return size_; }

    // Fills `out` as far as the file goes; fewer bytes only at its end.
    Result<std::size_t> read(std::span<std::uint8_t> out) {
        if (whole_) {
            // taken_ never passes the size of the content, so the subtraction cannot wrap; at the
            // end n is 0, as for a regular file.
            const std::size_t n = std::min(out.size(), whole_->size() - taken_);
            std::copy_n(whole_->begin() + static_cast<std::ptrdiff_t>(taken_), n, out.begin());
            taken_ += n;
            return n;
        }
        std::size_t got = 0;
        // One read may return less than was asked for before the end of the file. Looping until
        // `out` is full or read gives 0 lets the caller take an empty result as the end.
        while (got < out.size()) {
            ssize_t n = ::read(fd_, out.data() + got, out.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(Error::last_os());
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::optional<Bytes> whole_;
    std::size_t taken_ = 0;
};

}  // namespace

Task<Result<void>> send_file(std::string path, ChatWriter& writer, LineSink& sink,
                             std::shared_ptr<FileRefusals> refusals) {
    FileSource source;
    if (auto opened = source.open(path); !opened) co_return fail(file_read_error(path, opened.error()));
    const std::string name = sent_file_name(path);
    const std::uint64_t size = source.size();

    // The file is read in pieces of several chunks; the first piece is read
    // before anything is sent, so a file that cannot be read has no offer.
    Bytes piece(kFileChunkSize * kFileChunksPerWrite);
    // Asking for no more than what is left of the announced size keeps out bytes added to the file
    // after the offer. The minimum is taken in 64 bits before narrowing, so a large remainder is
    // not cut off.
    auto read_next = [&](std::uint64_t left) {
        return source.read(
            std::span(piece).first(static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()))));
    };
    // For an empty file this reads 0 bytes and the loop below never runs: the peer gets an offer
    // followed directly by the end.
    auto got = read_next(size);
    if (!got) co_return fail(file_read_error(path, got.error()));

    // Taken before the offer goes out; a mark taken later could miss a refusal that arrives while
    // the offer is being written.
    const std::uint64_t mark = refusals ? refusals->mark() : 0;
    auto refused = [&] { return refusals && refusals->refused_since(mark, name); };
    Bytes offer = encode_file_offer(name, size);
    if (auto r = co_await writer.send(std::move(offer)); !r) co_return fail(std::move(r.error()));
    // Each chunk is its own message and frame; the frames of one piece share
    // one write, which spares the stream most of its per-write cost. Nothing
    // beyond the announced size is sent.
    std::optional<Error> read_error;
    std::uint64_t sent = 0;
    std::vector<Bytes> bodies;
    while (sent < size) {
        // Tested once per piece, so up to 131,072 further bytes of file can go out after a refusal
        // has arrived. Leaving here sends no end, and it counts as success because the receiving
        // side has already printed the refusal.
        if (refused()) co_return Result<void>{};
        // `sent` is still below the announced size, so an empty read means that the file now ends
        // earlier than it did when it was opened.
        if (*got == 0) {
            read_error = Error("the file got shorter while it was being sent");
            break;
        }
        bodies.clear();
        // A piece of 20,000 bytes becomes chunks of 8,192, 8,192 and 3,616 bytes. The chunks are
        // copies, so `piece` can be filled again afterwards.
        for (std::size_t at = 0; at < *got; at += kFileChunkSize) {
            const ByteView slice = ByteView(piece).subspan(at, std::min(kFileChunkSize, *got - at));
            Bytes& body = bodies.emplace_back();
            body.reserve(1 + slice.size());
            body.push_back(static_cast<std::uint8_t>(BodyTag::FileChunk));
            body.insert(body.end(), slice.begin(), slice.end());
        }
        if (auto r = co_await writer.send_all(std::move(bodies)); !r) co_return fail(std::move(r.error()));
        // The vector was moved from, so it is given a known empty state before its next use.
        bodies = {};
        sent += *got;
        if (sent == size) break;
        got = read_next(size - sent);
        if (!got) {
            read_error = std::move(got.error());
            break;
        }
    }
    // The end goes out in every case, so the peer closes the file (and sees
    // a shortfall when reading failed part way).
    Bytes end_body{static_cast<std::uint8_t>(BodyTag::FileEnd)};
    if (auto r = co_await writer.send(std::move(end_body)); !r) co_return fail(std::move(r.error()));
    // Reported only after the end has been sent; returning at the point of failure would leave the
    // peer with an open file.
    if (read_error) co_return fail(file_read_error(path, *read_error));
    // A refusal can also arrive during the last piece or the end, after the last test in the loop,
    // and the line below would then claim a file the peer did not take.
    if (refused()) co_return Result<void>{};
    sink.write(fmt::format("you> [sent file '{}' ({} bytes)]\n", escape_controls(name), size));
    co_return Result<void>{};
}

Task<Result<void>> send_own_text(ChatWriter& writer, std::string text, const ChatContact* contact) {
    std::optional<std::int64_t> row;
    // The row stays absent when nothing was recorded, and a failed send then has nothing to take
    // back.
    if (contact != nullptr && contact->accepted()) row = record_own_message(contact->name(), now_ms(), text);
    Bytes body = encode_text_body(text);
    auto sent = co_await writer.send(std::move(body));
    // A row that cannot be taken back is reported on standard error.
    if (!sent && row) (void)take_back_message(*row);
    co_return sent;
}

}  // namespace wendlar
