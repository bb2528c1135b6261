// The three requests every relay-based feature makes: deposit one blob under
// a token, pull (and so burn) the token's blobs, peek at them. Each is one
// request with proof of work, and a capability when an access key is given,
// on one fresh connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "relay_client/relay_connect.hpp"
#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/relay.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

// How long a request waits for the relay, from its first connection attempt
// to the reply (the callers may hold a contact's lock meanwhile).
inline constexpr std::chrono::seconds kRelayReplyTimeout{120};

struct RelayExchangeOptions {
    std::chrono::milliseconds reply_timeout = kRelayReplyTimeout;
};

// The parts every request has: the relay address (handed unchanged to
// relay_connect_with_fallback), the token, the optional access key, the
// proof-of-work bits and the optional isolation key of the connection.
struct RelayTarget {
    std::string relay;
    RelayToken token{};
    std::optional<Key32> access_key;
    std::uint8_t pow_bits = 20;
    std::optional<IsolationKey> isolation_key;
};

Task<Result<void>> relay_deposit(RelayTarget target, Bytes blob, RelayExchangeOptions options = {});
// The blobs the relay returned, in its order; the relay removes them.
Task<Result<std::vector<Bytes>>> relay_pull(RelayTarget target, RelayExchangeOptions options = {});
// Copies of the blobs; nothing is removed.
Task<Result<std::vector<Bytes>>> relay_peek(RelayTarget target, RelayExchangeOptions options = {});

// What pull and peek share once the request is built: connect, send the
// header under `kind` (11 or 15), read and read out the reply.
Task<Result<std::vector<Bytes>>> relay_exchange(std::string relay, std::optional<IsolationKey> isolation_key,
                                                std::uint8_t kind, RelayRequest request,
                                                RelayExchangeOptions options = {});

// One request of a batch: deposit (`body` is the blob), pull (`body` is
// empty or pull_count_body) or peek.
struct RelayBatchRequest {
    std::uint8_t op = 0;  // kRelayOpDeposit, kRelayOpPull or kRelayOpPeek
    RelayToken token{};
    Bytes body;
};

// Requests that do not depend on each other, to one relay with one access
// key, proof-of-work setting and isolation key (`common`, whose token is
// unused): their proofs of work are solved on the pool for blocking work,
// relay_batch_width() at a time, and each worker sends its requests in turn
// on one connection of its own (opened again after a failure; a request
// whose exchange failed is not sent again, since the relay may have acted
// on it). A connection that fails before any exchange of the batch has
// succeeded makes the requests not yet sent fail with its error at once, so
// that a relay that cannot be reached costs one round of attempts. The
// results come back in the order of `requests`, a deposit's as an empty
// list. `on_done` runs after each request, on a runtime thread.
Task<std::vector<Result<std::vector<Bytes>>>> relay_batch(RelayTarget common, std::vector<RelayBatchRequest> requests,
                                                          std::function<void()> on_done = {},
                                                          RelayExchangeOptions options = {});
// One worker per processor, at most kRelayBatchMaxWidth.
inline constexpr std::size_t kRelayBatchMaxWidth = 16;
std::size_t relay_batch_width();

// The error texts of a relay request.
inline constexpr const char* kPowUnsolved = "could not solve proof of work";

}  // namespace wendlar
