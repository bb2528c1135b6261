#include "chat/chat_message.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "chat/display.hpp"
#include "histdb/history.hpp"
#include "main/files.hpp"
#include "wendlar/core/crypto.hpp"

namespace wendlar {

namespace {

// How many other names are tried when the received file's name is taken.
constexpr int kMaxNameSuffix = 9999;

// "recv-a.txt" -> "recv-a (1).txt": the number goes before the extension of
// the name after the prefix (a leading dot does not begin an extension).
std::string with_suffix(const std::string& name, int n) {
    const std::size_t base = kReceivedFilePrefix.size();
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot <= base) dot = name.size();
    return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

}  // namespace

// ---- Ratchet under its lock --------------------------------------------------

bool SharedRatchet::can_send() const {
    std::lock_guard held(mutex_);
    return has_sending_chain(state_);
}

RatchetMessage SharedRatchet::encrypt(ByteView body) {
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
    if (!plain) return std::nullopt;
    std::optional<Bytes> body;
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
    ByteWriter w(1 + kOfferFixedSize + name.size());
    w.u8(static_cast<std::uint8_t>(BodyTag::FileOffer)).u32(static_cast<std::uint32_t>(name.size())).text(name).u64(size);
    return std::move(w).take();
}

std::optional<FileOffer> decode_file_offer(ByteView body) {
    ByteReader r(body);
    if (!r.u8()) return std::nullopt;
    auto length = r.u32();
    if (!length) return std::nullopt;
    auto name = r.bytes(*length);
    if (!name) return std::nullopt;
    auto size = r.u64();
    if (!size) return std::nullopt;
    return FileOffer{decode_utf8_lossy(*name), *size};
}

std::string received_file_name(std::string_view name) {
    std::string out(kReceivedFilePrefix);
    // `name` is valid UTF-8: every character is one lead byte and its
    // continuation bytes, and each becomes at most one '_'.
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const auto u = static_cast<unsigned char>(c);
        if ((u & 0xC0) == 0x80) continue;
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_';
        out.push_back(keep ? c : '_');
    }
    return out;
}

std::string sent_file_name(std::string_view path) {
    std::string_view last;
    bool have = false;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") {
            last = part;
            have = true;
        }
        i = j + 1;
    }
    if (!have || last == "..") return "file";
    return decode_utf8_lossy(as_bytes(last));
}

// ---- Send and receive ----------------------------------------------------------

Task<Result<void>> send_chat_message(SharedRatchet& ratchet, ByteStream& out, ByteView body) {
    if (body.size() > kMaxBodySize) co_return fail(kMessageTooLong);
    RatchetMessage message = ratchet.encrypt(body);
    Bytes payload = encode_ratchet_message(message);
    co_return co_await write_frame(out, kind_byte(FrameKind::ChatMessage), payload);
}

ReceivedFrame receive_chat_frame(SharedRatchet& ratchet, const Frame& frame) {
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

BodyHandler::BodyHandler(LineSink& out, std::optional<std::string> contact, int dir_fd)
    : out_(out), contact_(std::move(contact)), dir_fd_(dir_fd) {}

BodyHandler::~BodyHandler() { close_incoming(); }

void BodyHandler::close_incoming() noexcept {
    if (incoming_ && incoming_->fd >= 0) ::close(incoming_->fd);
    incoming_.reset();
}

void BodyHandler::handle(ByteView body) {
    if (body.empty()) return;
    switch (static_cast<BodyTag>(body[0])) {
        case BodyTag::Text: return text(body.subspan(1));
        case BodyTag::FileOffer: return offer(body);
        case BodyTag::FileChunk: return chunk(body.subspan(1));
        case BodyTag::FileEnd: return end();
    }
}

void BodyHandler::text(ByteView rest) {
    const std::string text = decode_utf8_lossy(rest);
    out_.write(fmt::format("peer> {}\n", escape_controls(text)));
    if (contact_) record_message(*contact_, false, now_ms(), text);
}

void BodyHandler::offer(ByteView body) {
    auto offer = decode_file_offer(body);
    if (!offer) return;
    // Never follow a link and never replace a file: exclusive creation, under
    // the next free " (n)" name when this one is taken.
    const std::string base = received_file_name(offer->name);
    std::string path = base;
    int fd = -1;
    for (int n = 0;;) {
        fd = ::openat(dir_fd_, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) break;
        if (errno == EINTR) continue;
        if (errno != EEXIST || n == kMaxNameSuffix) {
            out_.write(fmt::format("[cannot save incoming file: {}]\n", Error::last_os().message));
            return;
        }
        path = with_suffix(base, ++n);
    }
    out_.write(fmt::format("[receiving file '{}' ({} bytes) -> {}]\n", escape_controls(offer->name), offer->size, path));
    close_incoming();
    incoming_ = IncomingFile{std::move(offer->name), std::move(path), offer->size, 0, false, fd};
}

void BodyHandler::chunk(ByteView bytes) {
    if (!incoming_) return;
    IncomingFile& f = *incoming_;
    // Nothing beyond the announced size is written.
    const std::uint64_t room = f.announced_size - f.written;
    if (bytes.size() > room) {
        f.overflow = true;
        bytes = bytes.first(static_cast<std::size_t>(room));
    }
    while (!bytes.empty()) {
        ssize_t n = ::write(f.fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A full disk (or any failing write) ends the transfer: the file
            // keeps what was written, later pieces of it are ignored.
            const Error e = n < 0 ? Error::last_os() : Error::os(ENOSPC);
            out_.write(fmt::format("[cannot save incoming file: {}]\n", e.message));
            close_incoming();
            return;
        }
        f.written += static_cast<std::uint64_t>(n);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

void BodyHandler::end() {
    if (!incoming_) return;
    const IncomingFile& f = *incoming_;
    const bool mismatch = f.written != f.announced_size || f.overflow;
    out_.write(fmt::format("✓ received file '{}' ({} bytes){} -> {}\n", escape_controls(f.name), f.written,
                           mismatch ? " [SIZE MISMATCH]" : "", f.path));
    close_incoming();
}

// ---- Sending a file -----------------------------------------------------------------

Error file_read_error(std::string_view path, const Error& reason) {
    return Error(fmt::format("can't read '{}': {}", path, reason.message));
}

Task<Result<void>> send_file(std::string path, SharedRatchet& ratchet, ByteStream& out, LineSink& sink) {
    auto content = read_file(path);
    if (!content) co_return fail(file_read_error(path, content.error()));
    const std::string name = sent_file_name(path);
    const ByteView bytes = *content;

    if (auto r = co_await send_chat_message(ratchet, out, encode_file_offer(name, bytes.size())); !r)
        co_return fail(std::move(r.error()));
    Bytes piece;
    piece.reserve(1 + kFileChunkSize);
    for (std::size_t at = 0; at < bytes.size(); at += kFileChunkSize) {
        const ByteView slice = bytes.subspan(at, std::min(kFileChunkSize, bytes.size() - at));
        piece.assign(1, static_cast<std::uint8_t>(BodyTag::FileChunk));
        piece.insert(piece.end(), slice.begin(), slice.end());
        if (auto r = co_await send_chat_message(ratchet, out, piece); !r) co_return fail(std::move(r.error()));
    }
    const std::uint8_t end_tag = static_cast<std::uint8_t>(BodyTag::FileEnd);
    if (auto r = co_await send_chat_message(ratchet, out, ByteView(&end_tag, 1)); !r)
        co_return fail(std::move(r.error()));
    sink.write(fmt::format("you> [sent file '{}' ({} bytes)]\n", name, bytes.size()));
    co_return Result<void>{};
}

}  // namespace wendlar
