// What a request that passed its checks does to the store and its database:
// the store changes under its lock, the writer commits the change, and only
// then is the request answered. The relay's connections and the sweep call
// these.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>

#include "base/runtime.hpp"
#include "relay_server/relay_writer.hpp"
#include "wendlar/core/relay.hpp"

namespace wendlar {

// The store, its lock and its writer, as the requests use them.
struct RelayKeeping {
    std::mutex& lock;
    RelayStore& store;
    RelayWriter& writer;
};

// A deposit: taken into the store, acknowledged once the commit that holds
// it returned. "RelayFull" while the store cannot be written, or when the
// commit failed (the blob is out of the store again); the store's own
// refusals as they come.
Task<std::expected<void, RelayRejection>> keep_deposit(RelayKeeping k, RelayToken token, ByteView blob,
                                                       std::uint64_t now);

// A pull: the blobs that fit one reply (and no more than `most` live ones),
// out of the store once the commit that removes their rows returned; absent
// when it failed (the blobs are queued again).
Task<std::optional<PulledBlobs>> keep_pull(RelayKeeping k, RelayToken token, std::uint64_t now,
                                           std::uint64_t most = kPullAllThatFits);

// The sweep: expired blobs out of the store, then out of the database a
// chunk at a time.
Task<void> keep_sweep(RelayKeeping k, std::uint64_t now);

}  // namespace wendlar
