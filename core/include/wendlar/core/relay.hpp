// Relay requests (proof of work, capability, replay memory), the relay's blob
// store, the blob-list encoding of pull and peek replies, and the keyed
// derivations that address the relay without naming anyone: the passphrase
// mailbox and cover traffic. Pure and synchronous; the caller passes the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

inline constexpr std::size_t kRelayTokenSize = 32;
using RelayToken = ByteArray<kRelayTokenSize>;

// Operation bytes, bound into the proof of work, the capability and the
// request id. The relay learns the operation from the frame kind.
inline constexpr std::uint8_t kRelayOpDeposit = 1;
inline constexpr std::uint8_t kRelayOpPull = 2;
inline constexpr std::uint8_t kRelayOpPeek = 3;

// op(1) || token(32) || time u64 || random u64 || SHA-256(payload)(32).
inline constexpr std::size_t kPowMessageSize = 81;
using PowMessage = ByteArray<kPowMessageSize>;

// The most proof-of-work bits a client will try to meet. Each further bit
// doubles the expected work; beyond this the search could run for days, so
// such a setting is refused at once.
inline constexpr std::uint8_t kMaxSolvablePowBits = 32;

// One request header. `random` is the big-endian reading of the 8 random bytes
// drawn, so its big-endian encoding reproduces them.
struct RelayRequest {
    RelayToken token{};
    ByteArray<32> capability{};  // zero without an access key
    std::uint64_t time = 0;
    std::uint64_t random = 0;
    std::uint64_t nonce = 0;

    friend bool operator==(const RelayRequest&, const RelayRequest&) = default;
};

// Why a relay refuses a request; the relay sends the name as its reply text.
enum class RelayRejection : std::uint8_t {
    Stale = 0,
    BadCapability = 1,
    BadPow = 2,
    Replay = 3,
    TooLarge = 4,
    TokenFull = 5,
    RelayFull = 6,
};
std::string_view relay_rejection_name(RelayRejection rejection) noexcept;

// The proof-of-work message of a request, built alike by client and relay.
PowMessage pow_message(std::uint8_t op, const RelayToken& token, std::uint64_t time, std::uint64_t random,
                       const Digest& payload_digest);

// True when SHA-256("wendlar/v1/pow" || message || nonce u64) has at least
// `bits` leading zero bits.
bool check_pow(ByteView message, std::uint8_t bits, std::uint64_t nonce);

// The first nonce from 0 up that `check_pow` accepts for `message` and
// `bits` (at most kMaxSolvablePowBits); absent when no 64-bit nonce does.
std::optional<std::uint64_t> search_pow(const PowMessage& message, std::uint8_t bits);

// HMAC-SHA256(key, "wendlar/v1/relay-capability" || op || token || time ||
// random || nonce || SHA-256(payload)).
ByteArray<32> compute_relay_capability(const Key32& key, std::uint8_t op, const RelayToken& token, std::uint64_t time,
                                       std::uint64_t random, std::uint64_t nonce, ByteView payload);

// Client side: draws the random value, searches the first nonce from 0 up that
// meets `bits`, and adds the capability when a key is given. Absent when the
// random source fails, when `bits` exceeds kMaxSolvablePowBits, or when no
// 64-bit nonce meets the bits.
std::optional<RelayRequest> build_relay_request(std::uint8_t op, const std::optional<Key32>& key,
                                                const RelayToken& token, std::uint64_t time, ByteView payload,
                                                std::uint8_t bits);

// --- The relay's blob store ------------------------------------------------

// Limits and keys of one relay, taken as given (the server sets the defaults).
struct RelayStoreSettings {
    std::uint64_t time_window_secs = 0;
    std::uint64_t ttl_secs = 0;
    std::uint64_t max_blob_bytes = 0;
    std::uint64_t max_blobs_per_token = 0;
    std::uint64_t max_blobs_total = 0;
    std::uint8_t pow_bits = 0;
    std::optional<Key32> access_key;  // present: a keyed relay
};

namespace detail {
// The store's table of token queues and their blob nodes
// (core/src/relay_store_table.hpp).
struct BlobNode;
struct QueueHead;
class QueueTable;
}  // namespace detail

// Blobs handed out by a pull (moved out of the store, not copied) or a peek
// (copies). Iterates front to back as byte views.
class BlobBatch {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = ByteView;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        explicit iterator(const detail::BlobNode* n) : node_(n) {}
        ByteView operator*() const noexcept;
        iterator& operator++() noexcept;
        iterator operator++(int) noexcept {
            auto old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const iterator&, const iterator&) = default;

    private:
        const detail::BlobNode* node_ = nullptr;
    };

    BlobBatch() = default;
    BlobBatch(BlobBatch&& other) noexcept { swap(other); }
    BlobBatch& operator=(BlobBatch&& other) noexcept {
        BlobBatch(std::move(other)).swap(*this);
        return *this;
    }
    BlobBatch(const BlobBatch&) = delete;
    BlobBatch& operator=(const BlobBatch&) = delete;
    ~BlobBatch();

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    iterator begin() const noexcept { return iterator(head_); }
    iterator end() const noexcept { return iterator(); }
    // The store's ids of the blobs, front to back, appended to `out`.
    void append_ids(std::vector<std::uint64_t>& out) const;

    void push_back(detail::BlobNode* node) noexcept;
    // Hands the blobs over as a null-terminated chain; the batch is left empty.
    detail::BlobNode* release() noexcept;

private:
    void swap(BlobBatch& other) noexcept {
        std::swap(head_, other.head_);
        std::swap(tail_, other.tail_);
        std::swap(count_, other.count_);
    }
    detail::BlobNode* head_ = nullptr;
    detail::BlobNode* tail_ = nullptr;
    std::size_t count_ = 0;
};

// A blob list: a u32 count, then per blob a u32 length and its bytes.
inline constexpr std::size_t kBlobListCountSize = 4;
inline constexpr std::size_t kBlobListLengthSize = 4;

// A pull may ask for at most so many live blobs: it then hands out no more
// than that many from the front of the queue, and every blob after the last
// one it hands out stays queued. This is the pull that asks for no limit.
inline constexpr std::uint64_t kPullAllThatFits = std::numeric_limits<std::uint64_t>::max();

// A pull that fits one reply: what is handed out, what left the front of the
// queue without being handed out (expired, or too large for any reply), and
// how many blobs left it in all. Every blob carries the store's id, so that
// the pull can be undone (return_blobs) or recorded.
struct PulledBlobs {
    BlobBatch blobs;
    BlobBatch dropped;
    std::uint64_t removed = 0;
};

// A request that has passed the part of the check that needs no store: the
// time window, the capability and the proof of work. Made before the store's
// lock is taken, so that the hashing is not done under it; the store then
// only looks its id up in the replay memory.
struct VerifiedRequest {
    RelayRequest request;
    Digest id{};
};

// One record of a snapshot of the store.
struct SnapshotBlob {
    RelayToken token{};
    std::uint64_t time = 0;
    Bytes blob;
    std::uint64_t id = 0;
};

// The memory of accepted request ids, kept for as long as a request with
// that time can pass the time window (the window plus one second, on either
// side of now). Not synchronised.
class ReplayMemory {
public:
    explicit ReplayMemory(std::uint64_t time_window_secs) : window_(time_window_secs) {}
    // The number of ids remembered.
    std::size_t size() const noexcept { return count_; }
    // Sweeps what is out of the window, then looks the id up and records
    // it: "Replay" when it was seen before.
    std::expected<void, RelayRejection> remember(const VerifiedRequest& verified, std::uint64_t now);
    void sweep(std::uint64_t now);

private:
    struct IdHash {
        // Ids are hash outputs: their first bytes are as good as any hash.
        std::size_t operator()(const Digest& id) const noexcept {
            std::size_t h = 0;
            for (std::size_t i = 0; i < sizeof h; ++i) h = h << 8 | id[i];
            return h;
        }
    };
    std::uint64_t window_;
    // A set of ids per second of the requests' time field, so that a look-up
    // is one hash probe among that second's ids and the sweep drops whole
    // seconds off both ends. The id covers the time, so an id seen before
    // is always in the same second's set.
    std::map<std::uint64_t, std::unordered_set<Digest, IdHash>> by_time_;
    std::size_t count_ = 0;
};

class RelayStore;

// A blob copied for the store before its lock is taken; freed unless the
// store took it.
class PreparedBlob {
public:
    PreparedBlob(ByteView blob, std::uint64_t time);
    PreparedBlob(PreparedBlob&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
    PreparedBlob& operator=(PreparedBlob&&) = delete;
    PreparedBlob(const PreparedBlob&) = delete;
    ~PreparedBlob();

private:
    friend std::expected<std::uint64_t, RelayRejection> accept_deposit(RelayStore&, const RelayToken&, PreparedBlob&);
    detail::BlobNode* node_;
};

// The relay's in-memory store: per token a queue of (blob, deposit time) in
// deposit order, and the memory of accepted request ids. Every stored blob
// has an id of the store's, unique and rising in deposit order, by which
// the server keeps the blob on disk. Not synchronised: the server holds one
// lock around every operation.
class RelayStore {
public:
    explicit RelayStore(RelayStoreSettings settings);
    RelayStore(const RelayStore&) = delete;
    RelayStore& operator=(const RelayStore&) = delete;
    ~RelayStore();

    const RelayStoreSettings& settings() const noexcept { return settings_; }
    std::uint64_t total_blobs() const noexcept { return total_blobs_; }
    // The number of tokens that have a queue.
    std::size_t occupied_tokens() const noexcept;
    std::uint64_t max_blobs_total() const noexcept { return settings_.max_blobs_total; }
    // The number of request ids remembered.
    std::size_t replay_entries() const noexcept { return replay_.size(); }

    // Visits every stored blob with its id, queue by queue (in no meaningful
    // order across tokens) and in deposit order within a queue, expired ones
    // included. The views are valid until the store next changes.
    void for_each_stored(
        const std::function<void(std::uint64_t id, const RelayToken&, std::uint64_t time, ByteView)>& visit) const;

private:
    friend std::expected<void, RelayRejection> check_relay_request(RelayStore&, std::uint8_t, const RelayRequest&,
                                                                   ByteView, std::uint64_t);
    friend std::expected<void, RelayRejection> deposit_blob(RelayStore&, const RelayRequest&, ByteView, std::uint64_t);
    friend std::expected<BlobBatch, RelayRejection> pull_blobs(RelayStore&, const RelayRequest&, std::uint64_t);
    friend std::expected<BlobBatch, RelayRejection> peek_blobs(RelayStore&, const RelayRequest&, std::uint64_t);
    friend std::vector<std::uint64_t> purge_expired_blobs(RelayStore&, std::uint64_t);
    friend std::uint64_t restore_blob(RelayStore&, std::uint64_t, const RelayToken&, std::uint64_t, ByteView);
    friend void restore_pull(RelayStore&, const RelayToken&, std::uint64_t);
    friend bool withdraw_blob(RelayStore&, const RelayToken&, std::uint64_t);
    friend void return_blobs(RelayStore&, const RelayToken&, PulledBlobs);
    friend std::expected<PulledBlobs, RelayRejection> pull_blobs_within(RelayStore&, const RelayRequest&, std::uint64_t,
                                                                        std::size_t, std::uint64_t);
    friend std::expected<BlobBatch, RelayRejection> peek_blobs_within(RelayStore&, const RelayRequest&, std::uint64_t,
                                                                      std::size_t);
    friend std::expected<void, RelayRejection> remember_request(RelayStore&, const VerifiedRequest&, std::uint64_t);
    friend std::expected<void, RelayRejection> deposit_blob(RelayStore&, const VerifiedRequest&, ByteView,
                                                            std::uint64_t);
    friend std::expected<PulledBlobs, RelayRejection> pull_blobs_within(RelayStore&, const VerifiedRequest&,
                                                                        std::uint64_t, std::size_t);
    friend std::expected<BlobBatch, RelayRejection> peek_blobs_within(RelayStore&, const VerifiedRequest&,
                                                                      std::uint64_t, std::size_t);
    friend std::expected<std::uint64_t, RelayRejection> accept_deposit(RelayStore&, const RelayToken&, PreparedBlob&);
    friend PulledBlobs take_blobs_within(RelayStore&, const RelayToken&, std::uint64_t, std::size_t, std::uint64_t);
    friend BlobBatch copy_blobs_within(const RelayStore&, const RelayToken&, std::uint64_t, std::size_t);

    bool is_live(const detail::BlobNode& node, std::uint64_t now) const noexcept;
    // The front blobs that one pull within the budget, handing out at most
    // `max_live` live ones, takes off the queue.
    std::uint64_t front_to_take(const detail::QueueHead& q, std::uint64_t now, std::size_t list_budget,
                                std::uint64_t max_live) const noexcept;
    // Queues `node` (the store owns it from here) under `token`, giving it
    // the next id unless it has one.
    void append(const RelayToken& token, detail::BlobNode* node);

    detail::QueueTable& queues() noexcept;
    const detail::QueueTable& queues() const noexcept;

    RelayStoreSettings settings_;
    // The token table lives in this storage rather than behind a pointer:
    // every request reaches it, and it is sized and aligned for it where it
    // is defined (relay.cpp checks).
    static constexpr std::size_t kQueueTableSize = 48;
    alignas(std::max_align_t) std::byte queues_storage_[kQueueTableSize];
    // Accepted request ids.
    ReplayMemory replay_;
    std::uint64_t total_blobs_ = 0;
    // No stored blob is older than this (not raised as blobs leave), so
    // that a sweep with nothing to drop visits none of them.
    std::uint64_t oldest_time_ = std::numeric_limits<std::uint64_t>::max();
    // Above every id a blob has had in this store.
    std::uint64_t next_id_ = 1;
};

// Relay side: time window, capability (keyed relays only, compared in
// constant time), proof of work, then the replay memory (sweep, look-up,
// record). Only an accepted check changes the memory.
std::expected<void, RelayRejection> check_relay_request(RelayStore& store, std::uint8_t op, const RelayRequest& request,
                                                        ByteView payload, std::uint64_t now);

// The check in two steps, which check_relay_request runs in one: what needs
// no store (time window, capability, proof of work; safe to run without the
// store's lock), then the replay memory (sweep, look-up, record).
std::expected<VerifiedRequest, RelayRejection> verify_relay_request(const RelayStoreSettings& settings, std::uint8_t op,
                                                                    const RelayRequest& request, ByteView payload,
                                                                    std::uint64_t now);
std::expected<void, RelayRejection> remember_request(RelayStore& store, const VerifiedRequest& verified,
                                                     std::uint64_t now);
// A deposit's checks that need no store: "TooLarge", then the request's.
std::expected<VerifiedRequest, RelayRejection> verify_deposit(const RelayStoreSettings& settings,
                                                              const RelayRequest& request, ByteView blob,
                                                              std::uint64_t now);
// The store's part of a deposit, a pull and a peek of a verified request:
// the replay memory, then as below.
std::expected<void, RelayRejection> deposit_blob(RelayStore& store, const VerifiedRequest& verified, ByteView blob,
                                                 std::uint64_t now);
std::expected<PulledBlobs, RelayRejection> pull_blobs_within(RelayStore& store, const VerifiedRequest& verified,
                                                             std::uint64_t now, std::size_t list_budget);
std::expected<BlobBatch, RelayRejection> peek_blobs_within(RelayStore& store, const VerifiedRequest& verified,
                                                           std::uint64_t now, std::size_t list_budget);

// The store's part of a request whose id a replay memory of the caller's
// (see ReplayMemory) has taken already: the same as deposit_blob,
// pull_blobs_within and peek_blobs_within after their replay step. A
// deposit the store takes consumes `blob` (deposited at the time it was
// prepared with) and yields the blob's id.
std::expected<std::uint64_t, RelayRejection> accept_deposit(RelayStore& store, const RelayToken& token,
                                                            PreparedBlob& blob);
PulledBlobs take_blobs_within(RelayStore& store, const RelayToken& token, std::uint64_t now, std::size_t list_budget,
                              std::uint64_t max_live = kPullAllThatFits);
BlobBatch copy_blobs_within(const RelayStore& store, const RelayToken& token, std::uint64_t now,
                            std::size_t list_budget);

// Stores `blob` under the request's token: "TooLarge" before any other check,
// then the request check, then the per-token and total limits.
std::expected<void, RelayRejection> deposit_blob(RelayStore& store, const RelayRequest& request, ByteView blob,
                                                 std::uint64_t now);
// Removes the token's whole queue and returns its live blobs.
std::expected<BlobBatch, RelayRejection> pull_blobs(RelayStore& store, const RelayRequest& request, std::uint64_t now);
// Copies of the token's live blobs; nothing is removed.
std::expected<BlobBatch, RelayRejection> peek_blobs(RelayStore& store, const RelayRequest& request, std::uint64_t now);

// A pull whose blob list must stay within `list_budget` bytes. Blobs leave
// the front of the token's queue in deposit order: live ones are handed out
// while the list still fits, expired ones are dropped on the way, and so is
// a blob too large to fit any list of that budget on its own. The first
// live blob that would overflow the list stays queued with every blob after
// it, for the next pull.
std::expected<PulledBlobs, RelayRejection> pull_blobs_within(RelayStore& store, const RelayRequest& request,
                                                             std::uint64_t now, std::size_t list_budget,
                                                             std::uint64_t max_live = kPullAllThatFits);
// The peek that matches: copies of the blobs the same pull would hand out.
std::expected<BlobBatch, RelayRejection> peek_blobs_within(RelayStore& store, const RelayRequest& request,
                                                           std::uint64_t now, std::size_t list_budget);
// Drops expired blobs and emptied queues, recounts, and sweeps the replay
// memory; returns the ids of the blobs dropped.
std::vector<std::uint64_t> purge_expired_blobs(RelayStore& store, std::uint64_t now);
// Copies of every stored blob with its id (see RelayStore::for_each_stored for
// the order).
std::vector<SnapshotBlob> snapshot_blobs(const RelayStore& store);
// Appends a persisted blob with no limit, time-to-live or replay test, under
// the next id; returns the id.
std::uint64_t restore_blob(RelayStore& store, const RelayToken& token, std::uint64_t time, ByteView blob);
// The same under the id it was stored with (ids rising within a token's
// queue, as they were given).
std::uint64_t restore_blob(RelayStore& store, std::uint64_t id, const RelayToken& token, std::uint64_t time,
                           ByteView blob);
// Replays a recorded pull: drops the first `count` blobs of the token's
// queue (all of them when it holds fewer) with no check.
void restore_pull(RelayStore& store, const RelayToken& token, std::uint64_t count);

// Takes back an accepted deposit that could not be kept: removes the blob
// with this id from the token's queue. False when it is not queued any more
// (a pull has taken it).
bool withdraw_blob(RelayStore& store, const RelayToken& token, std::uint64_t id);
// Undoes a pull that could not be kept: every blob it took (handed out or
// dropped) goes back into the token's queue, in id order among the blobs
// queued since.
void return_blobs(RelayStore& store, const RelayToken& token, PulledBlobs pulled);
// Takes the blobs with these ids out of what a pull took: they are neither
// handed out nor given back (deposits refused after the pull took them).
void withhold_blobs(PulledBlobs& pulled, std::span<const std::uint64_t> ids);

// Blob list: count u32, then per blob its length u32 and its bytes.
Bytes encode_blob_list(const BlobBatch& blobs);
// The size of that encoding, and the encoding appended to `out`.
std::size_t blob_list_size(const BlobBatch& blobs) noexcept;
void append_blob_list(Bytes& out, const BlobBatch& blobs);
Bytes encode_blob_list(std::span<const Bytes> blobs);
// Lenient: stops at the first entry that does not fit and keeps the ones
// before it; never fails.
std::vector<Bytes> decode_blob_list(ByteView bytes);

// --- Passphrase mailbox and cover traffic ----------------------------------

// HMAC-SHA256 keyed with "wendlar/v1/queue-secret" over the passphrase.
Key32 derive_queue_secret(ByteView passphrase);
// The relay token of the mailbox for `index` (the hour epoch).
RelayToken derive_mailbox_locator(const Key32& queue_secret, std::uint64_t index);
// The key that seals the mailbox messages; the same for every hour.
Key32 derive_box_key(const Key32& queue_secret);
// A token only the holder of `key` can derive, for hour epoch `n`.
RelayToken derive_cover_self_token(const Key32& key, std::uint64_t n);
// `size` pseudorandom bytes: HMAC blocks over a u32 counter, cut to size.
Bytes derive_cover_deposit(const Key32& key, std::size_t size);

}  // namespace wendlar
