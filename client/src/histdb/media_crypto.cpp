#include "histdb/media_crypto.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/runtime.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

namespace {

constexpr unsigned kMaxMediaHelpers = 3;

// The chunks of one item, worked on by the calling thread and helpers from
// the blocking pool. Chunks are claimed in index order from one counter. The
// caller takes the chunks in order: each one it finds unclaimed it does
// itself, for the others it waits until their worker is done, and then it
// hands the chunk to `consume`. So the caller never depends on a helper
// starting (the pool may be busy with other work), and once it returns no
// helper is working on its data: every claimed chunk has been waited for,
// and a helper that starts later finds nothing left to claim.
class SharedChunks {
public:
    // Works on one chunk; false when the chunk fails (the rest is then left
    // undone). One per thread, made on that thread's first claim.
    using Worker = std::function<bool(std::uint32_t)>;

    SharedChunks(std::uint32_t count, std::function<Worker()> make_worker)
        : count_(count), make_worker_(std::move(make_worker)), states_(new std::atomic<std::uint32_t>[count]) {
        for (std::uint32_t i = 0; i < count; ++i) states_[i].store(kPending, std::memory_order_relaxed);
    }

    // Runs the item to its end with up to `helpers` helpers; false when a
    // chunk failed. What a worker threw is thrown here once nobody works on
    // the item any more.
    static bool run(std::uint32_t count, unsigned helpers, std::function<Worker()> make_worker,
                    const std::function<void(std::uint32_t)>& consume) {
        auto shared = std::make_shared<SharedChunks>(count, std::move(make_worker));
        const unsigned n = count == 0 ? 0 : std::min<unsigned>(helpers, count - 1);
        try {
            for (unsigned h = 0; h < n; ++h) boost::asio::post(blocking_executor(), [shared] { shared->help(); });
        } catch (...) {
            // Fewer helpers (posting fails only when memory runs out).
        }
        return shared->lead(consume);
    }

    SharedChunks(const SharedChunks&) = delete;
    SharedChunks& operator=(const SharedChunks&) = delete;

private:
    static constexpr std::uint32_t kPending = 0, kDone = 1, kFailed = 2;

    // A helper: claims chunks until none is left. Claiming after the caller
    // has finished gives an index past the end, so `make_worker_` (which
    // refers to the caller's data) is only called for a chunk that the caller
    // still waits for.
    void help() noexcept {
        std::optional<Worker> worker;
        for (;;) {
            const std::uint64_t i = next_.fetch_add(1, std::memory_order_relaxed);
            if (i >= count_) return;
            const auto index = static_cast<std::uint32_t>(i);
            // After a failure the chunks left are not worth doing.
            finish(index, stop_.load(std::memory_order_relaxed) ? kFailed : work(worker, index));
        }
    }

    bool lead(const std::function<void(std::uint32_t)>& consume) {
        std::optional<Worker> worker;
        bool ok = true;
        std::exception_ptr own_failure;
        std::uint32_t i = 0;
        try {
            for (; i < count_; ++i) {
                std::uint64_t expected = i;
                if (next_.compare_exchange_strong(expected, i + 1, std::memory_order_relaxed))
                    finish(i, work(worker, i));
                else
                    states_[i].wait(kPending, std::memory_order_acquire);
                if (states_[i].load(std::memory_order_acquire) != kDone) {
                    ok = false;
                    break;
                }
                consume(i);
            }
        } catch (...) {
            own_failure = std::current_exception();
            ok = false;
        }
        if (!ok) {
            // Nothing more is claimed; the chunks claimed already are waited
            // for. Only the caller moves the counter back, so every index
            // below its old value was claimed and gets a state.
            stop_.store(true, std::memory_order_relaxed);
            const std::uint64_t claimed = std::min<std::uint64_t>(next_.exchange(count_), count_);
            for (std::uint64_t j = i; j < claimed; ++j) states_[j].wait(kPending, std::memory_order_acquire);
        }
        if (own_failure) std::rethrow_exception(own_failure);
        {
            std::lock_guard held(mutex_);
            if (failure_) std::rethrow_exception(failure_);
        }
        return ok;
    }

    std::uint32_t work(std::optional<Worker>& worker, std::uint32_t i) noexcept {
        try {
            if (!worker) worker.emplace(make_worker_());
            return (*worker)(i) ? kDone : kFailed;
        } catch (...) {
            std::lock_guard held(mutex_);
            if (!failure_) failure_ = std::current_exception();
            return kFailed;
        }
    }

    void finish(std::uint32_t i, std::uint32_t state) noexcept {
        if (state == kFailed) stop_.store(true, std::memory_order_relaxed);
        states_[i].store(state, std::memory_order_release);
        states_[i].notify_all();
    }

    const std::uint32_t count_;
    const std::function<Worker()> make_worker_;
    std::unique_ptr<std::atomic<std::uint32_t>[]> states_;
    std::atomic<std::uint64_t> next_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::exception_ptr failure_;
};

}  // namespace

unsigned default_media_helpers() noexcept {
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    return std::min(kMaxMediaHelpers, processors - 1);
}

std::optional<EncryptedMedia> encrypt_media_shared(ByteView content, std::string_view mime, std::uint64_t expiry,
                                                   unsigned helpers) {
    auto media = prepare_media_encryption(content, mime, expiry);
    if (!media) return std::nullopt;
    EncryptedMedia& m = *media;
    auto make_sealer = [&]() -> SharedChunks::Worker {
        auto cipher = std::make_shared<MediaChunkCipher>(m, MediaChunkCipher::Direction::Seal);
        return [cipher, &m, content](std::uint32_t i) {
            cipher->seal(content, i, m.chunks[i].data());
            return true;
        };
    };
    MediaDigest digest;
    SharedChunks::run(m.chunk_count, helpers, make_sealer, [&](std::uint32_t i) { digest.update(m.chunks[i]); });
    m.digest = digest.finish();
    return media;
}

std::optional<Bytes> decrypt_media_shared(const MediaHeader& header, std::span<const Bytes> chunks, unsigned helpers) {
    if (!media_chunks_fit(header, chunks)) return std::nullopt;
    MediaDigest digest;
    for (const Bytes& c : chunks) digest.update(c);
    if (!equal_ct(digest.finish(), header.digest)) return std::nullopt;

    SecretBytes plain(Bytes(std::size_t{header.chunk_count} * MEDIA_CHUNK_SIZE));
    std::uint8_t* out = plain.data();
    auto make_opener = [&]() -> SharedChunks::Worker {
        auto cipher = std::make_shared<MediaChunkCipher>(header, MediaChunkCipher::Direction::Open);
        return [cipher, chunks, out](std::uint32_t i) {
            return cipher->open(chunks[i], i, out + std::size_t{i} * MEDIA_CHUNK_SIZE);
        };
    };
    if (!SharedChunks::run(header.chunk_count, helpers, make_opener, [](std::uint32_t) {}))
        return std::nullopt;  // `plain` wipes what was opened
    return cut_media_content(header, std::move(plain));
}

}  // namespace wendlar
