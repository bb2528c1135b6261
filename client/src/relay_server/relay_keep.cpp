#include "relay_server/relay_keep.hpp"

#include <algorithm>

#include "net/frame.hpp"

namespace wendlar {

Task<std::expected<void, RelayRejection>> keep_deposit(RelayKeeping k, RelayToken token, ByteView blob,
                                                       std::uint64_t now) {
    if (k.writer.refusing()) co_return std::unexpected(RelayRejection::RelayFull);
    // The copy for the store is made before its lock is taken.
    PreparedBlob prepared(blob, now);
    RelayChange change;
    change.kind = RelayChange::Kind::Deposit;
    change.token = token;
    change.time = now;
    change.blob = blob;
    {
        std::lock_guard g(k.lock);
        auto id = accept_deposit(k.store, token, prepared);
        if (!id) co_return std::unexpected(id.error());
        change.id = *id;
        // Queued under the store's lock: a pull that takes the blob is
        // queued after it.
        k.writer.enqueue(change);
    }
    co_await k.writer.settled(change);
    if (!change.kept) co_return std::unexpected(RelayRejection::RelayFull);
    co_return std::expected<void, RelayRejection>{};
}

Task<std::optional<PulledBlobs>> keep_pull(RelayKeeping k, RelayToken token, std::uint64_t now, std::uint64_t most) {
    RelayChange change;
    change.kind = RelayChange::Kind::Pull;
    change.token = token;
    {
        std::lock_guard g(k.lock);
        // Only what fits one reply (and no more than the client asked for)
        // leaves the queue; the rest waits for the next pull.
        change.pulled = take_blobs_within(k.store, token, now, kMaxFramePayload, most);
        if (change.pulled.removed == 0) co_return std::optional<PulledBlobs>(std::move(change.pulled));
        k.writer.enqueue(change);
    }
    co_await k.writer.settled(change);
    if (!change.kept) co_return std::nullopt;
    co_return std::optional<PulledBlobs>(std::move(change.pulled));
}

Task<void> keep_sweep(RelayKeeping k, std::uint64_t now) {
    std::vector<std::uint64_t> swept;
    {
        std::lock_guard g(k.lock);
        swept = purge_expired_blobs(k.store, now);
    }
    // Rows the commit could not remove stay in the database, expired: the
    // sweep after the next start finds them.
    for (std::size_t at = 0; at < swept.size(); at += kRelaySweepChunk) {
        RelayChange change;
        change.kind = RelayChange::Kind::Sweep;
        const auto from = swept.begin() + static_cast<std::ptrdiff_t>(at);
        change.swept.assign(from, from + static_cast<std::ptrdiff_t>(std::min(kRelaySweepChunk, swept.size() - at)));
        k.writer.enqueue(change);
        co_await k.writer.settled(change);
    }
}

}  // namespace wendlar
