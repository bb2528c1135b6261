/*
 * Builds and checks relay requests that carry a proof of work, keeps deposited blobs in a queue
 * per token and hands them out as lists. A request is first verified without touching the store,
 * then its id is remembered against replay, and after that the deposit, pull or peek acts on the
 * queue. Blobs live in heap nodes that move between a PreparedBlob, the token table and a
 * BlobBatch, and the current holder frees them. The last part encodes blob lists and derives
 * mailbox tokens, keys and cover traffic by HMAC.
 */
#include "wendlar/core/relay.hpp"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "relay_store_table.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

namespace {

constexpr std::string_view kPowLabel = "wendlar/v1/pow";
constexpr std::string_view kCapabilityLabel = "wendlar/v1/relay-capability";
constexpr std::string_view kRequestIdLabel = "wendlar/v1/relay-request-id";
constexpr std::string_view kQueueSecretLabel = "wendlar/v1/queue-secret";
constexpr std::string_view kMailboxLocatorLabel = "wendlar/v1/loc";
constexpr std::string_view kBoxKeyLabel = "wendlar/v1/boxkey";
constexpr std::string_view kCoverSelfTokenLabel = "wendlar/v1/cover-self-token";
constexpr std::string_view kCoverDepositLabel = "wendlar/v1/cover-deposit";

// The hashed proof-of-work input: label || message || nonce u64.
constexpr std::size_t kPowInputSize = kPowLabel.size() + kPowMessageSize + 8;
constexpr std::size_t kShaBlock = 64;
static_assert(kPowInputSize == 103);
// The 103 bytes are 14 of label, 81 of message and 8 of nonce. SHA-256 padding needs at least 9
// more, and 112 fits in two blocks of 64.
static_assert(kPowInputSize > kShaBlock && kPowInputSize + 9 <= 2 * kShaBlock,
              "the attempt must be one fixed block and one final block");

ByteArray<8> be64(std::uint64_t v) {
    ByteArray<8> out;
    store_u64_be(out.data(), v);
    return out;
}

// Counts across byte borders: a digest starting 00 1f gives 8 + 3 = 11. An all-zero digest gives
// 256.
unsigned leading_zero_bits(const Digest& digest) noexcept {
    unsigned count = 0;
    for (std::uint8_t b : digest) {
        if (b != 0) return count + static_cast<unsigned>(std::countl_zero(b));
        count += 8;
    }
    return count;
}

// Incremental SHA-256.
class Sha256 {
public:
    Sha256() { crypto_hash_sha256_init(&state_); }
    Sha256& update(ByteView data) {
        crypto_hash_sha256_update(&state_, data.data(), data.size());
        return *this;
    }
    Digest finish() {
        Digest out;
        crypto_hash_sha256_final(&state_, out.data());
        return out;
    }

private:
    crypto_hash_sha256_state state_;
};

Digest sha256(ByteView data) { return Sha256().update(data).finish(); }

// The capability and the request id take the nonce before the payload
// digest; the proof-of-work message has no nonce, which is appended to it.
Digest relay_request_id(std::uint8_t op, const RelayRequest& request, const Digest& payload_digest) {
    const std::uint8_t op_byte[1] = {op};
    return Sha256()
        .update(as_bytes(kRequestIdLabel))
        .update(op_byte)
        .update(request.token)
        .update(be64(request.time))
        .update(be64(request.random))
        .update(be64(request.nonce))
        .update(payload_digest)
        .finish();
}

// Covers the nonce, so a capability can be made only after the proof of work is solved. Taking the
// digest rather than the payload lets a verifier hash the payload once for all its checks.
ByteArray<32> capability_of(const Key32& key, std::uint8_t op, const RelayToken& token, std::uint64_t time,
                            std::uint64_t random, std::uint64_t nonce, const Digest& payload_digest) {
    const std::uint8_t op_byte[1] = {op};
    const auto t = be64(time), r = be64(random), n = be64(nonce);
    return hmac_sha256(key.view(), {as_bytes(kCapabilityLabel), op_byte, token, t, r, n, payload_digest});
}

}  // namespace

// The first 64-byte block of every attempt is the same: the state after it
// is computed once, and each nonce costs a copy of that state and the
// compression of the final block.
std::optional<std::uint64_t> search_pow(const PowMessage& message, std::uint8_t bits) {
    ByteArray<kPowInputSize> input{};
    std::memcpy(input.data(), kPowLabel.data(), kPowLabel.size());
    std::memcpy(input.data() + kPowLabel.size(), message.data(), message.size());

    crypto_hash_sha256_state fixed;
    crypto_hash_sha256_init(&fixed);
    crypto_hash_sha256_update(&fixed, input.data(), kShaBlock);  // exactly one block: compressed now, nothing buffered

    // The rest of the input, its last 8 bytes the nonce.
    constexpr std::size_t kTail = kPowInputSize - kShaBlock;
    // The tail has 39 bytes: the last 31 of the message, then the nonce at offset 31.
    constexpr std::size_t kNonceAt = kTail - 8;
    std::uint8_t tail[kTail] = {};
    std::memcpy(tail, input.data() + kShaBlock, kNonceAt);

    // Bits 0 to 32 all lie in the first digest word.
    const std::uint32_t mask = bits == 0 ? 0u : ~std::uint32_t{0} << (32 - bits);
    for (std::uint64_t nonce = 0;; ++nonce) {
        store_u64_be(tail + kNonceAt, nonce);
        crypto_hash_sha256_state attempt = fixed;
        crypto_hash_sha256_update(&attempt, tail, kTail);
        Digest digest;
        crypto_hash_sha256_final(&attempt, digest.data());
        if ((load_u32_be(digest.data()) & mask) == 0) return nonce;
        // Tested before the increment, which would wrap to 0 and start the search again.
        if (nonce == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    }
}

std::string_view relay_rejection_name(RelayRejection rejection) noexcept {
    switch (rejection) {
        case RelayRejection::Stale:
            return "Stale";
        case RelayRejection::BadCapability:
            return "BadCapability";
        case RelayRejection::BadPow:
            return "BadPow";
        case RelayRejection::Replay:
            return "Replay";
        case RelayRejection::TooLarge:
            return "TooLarge";
        case RelayRejection::TokenFull:
            return "TokenFull";
        case RelayRejection::RelayFull:
            return "RelayFull";
    }
    return "unknown";
}

// Lays out op, token, time, random and payload digest in 1 + 32 + 8 + 8 + 32 = 81 bytes. Solver
// and verifier both build the message here, so their layouts cannot drift apart.
PowMessage pow_message(std::uint8_t op, const RelayToken& token, std::uint64_t time, std::uint64_t random,
                       const Digest& payload_digest) {
    ByteWriter w(kPowMessageSize);
    w.u8(op).bytes(token).u64(time).u64(random).bytes(payload_digest);
    PowMessage out;
    std::memcpy(out.data(), w.view().data(), kPowMessageSize);
    return out;
}

// Hashes the whole input afresh and counts bits over the full digest, independently of the mask
// and the saved block in search_pow. With 0 bits any nonce passes.
bool check_pow(ByteView message, std::uint8_t bits, std::uint64_t nonce) {
    const Digest digest = Sha256().update(as_bytes(kPowLabel)).update(message).update(be64(nonce)).finish();
    return leading_zero_bits(digest) >= bits;
}

ByteArray<32> compute_relay_capability(const Key32& key, std::uint8_t op, const RelayToken& token, std::uint64_t time,
                                       std::uint64_t random, std::uint64_t nonce, ByteView payload) {
    return capability_of(key, op, token, time, random, nonce, sha256(payload));
}

// The order is fixed: the random value and the payload digest go into the proof-of-work message,
// and the nonce found for it goes into the capability. An empty result means that bits was too
// high, no random bytes could be drawn or no nonce was found.
std::optional<RelayRequest> build_relay_request(std::uint8_t op, const std::optional<Key32>& key,
                                                const RelayToken& token, std::uint64_t time, ByteView payload,
                                                std::uint8_t bits) {
    // A setting from outside (a pasted relay configuration, an invite) must
    // not be able to make the search run for ever.
    if (bits > kMaxSolvablePowBits) return std::nullopt;

    RelayRequest request;
    request.token = token;
    request.time = time;
    // Gives two requests with the same op, token, time and payload different ids, so that the
    // second is not taken for a replay.
    const auto drawn = try_random_array<8>();
    if (!drawn) return std::nullopt;  // the caller reports it as an unsolved request
    request.random = load_u64_be(drawn->data());

    const Digest payload_digest = sha256(payload);
    const PowMessage message = pow_message(op, token, time, request.random, payload_digest);
    auto nonce = search_pow(message, bits);
    if (!nonce) return std::nullopt;
    // Search and check are two implementations of one rule. If they disagreed, the relay would
    // refuse the request, so the error is raised here.
    if (!check_pow(message, bits, *nonce)) throw Fatal("proof-of-work search disagrees with its check");
    request.nonce = *nonce;

    if (key)
        request.capability = compute_relay_capability(*key, op, token, time, request.random, request.nonce, payload);
    return request;
}

// --- Blob nodes, queues and batches ------------------------------------------

namespace detail {

// Header and blob share one allocation, which the caller owns. The id of 0 means not yet numbered
// and is settled by RelayStore::append. The length must fit the 32-bit size field.
BlobNode* new_blob_node(ByteView blob, std::uint64_t time) {
    if (blob.size() > std::numeric_limits<std::uint32_t>::max()) throw Fatal("blob too long to store");
    void* raw = ::operator new(sizeof(BlobNode) + blob.size());
    auto* node = new (raw) BlobNode{nullptr, 0, time, static_cast<std::uint32_t>(blob.size()), 0};
    if (!blob.empty()) std::memcpy(node->data(), blob.data(), blob.size());
    return node;
}

void free_blob_node(BlobNode* node) noexcept {
    // BlobNode is trivially destructible; only the storage is released.
    ::operator delete(static_cast<void*>(node));
}

namespace {

void free_chain(BlobNode* head) noexcept {
    while (head != nullptr) {
        BlobNode* next = head->next;
        free_blob_node(head);
        head = next;
    }
}

// The queue is a ring reached through its tail: tail->next is the front, and the tail's
// queue_count holds the length. After A, B, C the tail is C, C->next is A and the count is 3.
// Counts on the other nodes are stale.
void push_back(QueueHead& q, BlobNode* node) noexcept {
    if (q.tail == nullptr) {
        node->next = node;
        node->queue_count = 1;
    } else {
        node->next = q.tail->next;
        node->queue_count = q.tail->queue_count + 1;
        q.tail->next = node;
    }
    q.tail = node;
}

// The queue's nodes front to back as a null-terminated chain; the queue is
// left empty.
BlobNode* take_chain(QueueHead& q) noexcept {
    if (q.tail == nullptr) return nullptr;
    BlobNode* head = q.tail->next;
    // Cuts the ring; without this a walk over the chain would come round to freed nodes.
    q.tail->next = nullptr;
    q.tail = nullptr;
    return head;
}

void free_queue(QueueHead* q) noexcept {
    free_chain(take_chain(*q));
    delete q;
}

constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
constexpr std::size_t kMinSlots = 16;

}  // namespace

QueueTable::QueueTable() { random_bytes(key_); }

QueueTable::~QueueTable() {
    for (Slot& s : slots_)
        if (s.head != nullptr) free_queue(s.head);
}

std::uint64_t QueueTable::hash_of(const RelayToken& token) const noexcept {
    std::uint8_t out[crypto_shorthash_BYTES];
    crypto_shorthash(out, token.data(), token.size(), key_.data());
    std::uint64_t v;
    std::memcpy(&v, out, sizeof v);
    return v;
}

// Probes from the home slot up to the first empty one. The mask needs a slot count that is a power
// of two, and the search for an absent token needs one empty slot, which the load limit in append
// leaves.
std::size_t QueueTable::find_slot(const RelayToken& token, std::uint64_t hash) const noexcept {
    if (slots_.empty()) return kNoSlot;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.head == nullptr) return kNoSlot;
        if (s.head->token == token) return i;
    }
}

const QueueHead* QueueTable::find(const RelayToken& token) const noexcept {
    const std::size_t i = find_slot(token, hash_of(token));
    return i == kNoSlot ? nullptr : slots_[i].head;
}

void QueueTable::place(Slot slot, std::uint64_t hash) noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].head != nullptr) i = (i + 1) & mask;
    slots_[i] = slot;
}

// Allocates before it touches the table, so a failed allocation leaves the table as it was. The
// capacity must be a power of two above the number of queues held.
void QueueTable::rebuild(std::size_t capacity) {
    std::vector<Slot> old(capacity, Slot{nullptr});
    old.swap(slots_);
    for (const Slot& s : old)
        if (s.head != nullptr) place(s, hash_of(s.head->token));
}

// Takes the node over in any case: it ends up linked, or is freed before the exception leaves.
// Callers must not free it after a throw.
void QueueTable::append(const RelayToken& token, BlobNode* node) {
    const std::uint64_t hash = hash_of(token);
    if (std::size_t i = find_slot(token, hash); i != kNoSlot) {
        push_back(*slots_[i].head, node);
        return;
    }
    // Growth counts the token about to be added. An empty table gets 16 slots; with 16, the 13th
    // token gives 52 > 48 and doubles them to 32. The hash stays valid across the rebuild, the
    // slot index does not.
    try {
        // At most three quarters full, so that a probe ends within a few slots.
        if ((size_ + 1) * 4 > slots_.size() * 3) rebuild(std::max(kMinSlots, slots_.size() * 2));
        auto* q = new QueueHead{token, nullptr};
        push_back(*q, node);
        place(Slot{q}, hash);
        ++size_;
    } catch (...) {
        free_blob_node(node);
        throw;
    }
}

// Empties the slot without freeing its head. The caller must save that pointer before the call,
// since a later entry may be moved into the slot.
void QueueTable::remove_at(std::size_t index) noexcept {
    // Shifts back every following slot of the run that the free slot would
    // otherwise cut off from its home.
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = index;
    slots_[hole].head = nullptr;
    for (std::size_t j = (hole + 1) & mask; slots_[j].head != nullptr; j = (j + 1) & mask) {
        const std::size_t home = hash_of(slots_[j].head->token) & mask;
        // The entry at j may move to the hole when its home does not lie
        // cyclically in (hole, j].
        const bool home_after_hole = ((home - hole) & mask) != 0 && ((home - hole) & mask) <= ((j - hole) & mask);
        // With 16 slots and the hole at 5, an entry at 6 with home 5 moves back and one with home
        // 6 stays. The masked differences also cover a run that wraps from slot 15 to 0.
        if (!home_after_hole) {
            slots_[hole] = slots_[j];
            slots_[j].head = nullptr;
            hole = j;
        }
    }
    --size_;
}

BlobNode* QueueTable::take(const RelayToken& token) noexcept {
    return take_front(token, std::numeric_limits<std::uint64_t>::max());
}

// Detaches up to count nodes from the front as a null-terminated chain that the caller then owns.
// A count that reaches the queue's length removes the token as well.
BlobNode* QueueTable::take_front(const RelayToken& token, std::uint64_t count) noexcept {
    if (count == 0) return nullptr;
    const std::size_t i = find_slot(token, hash_of(token));
    if (i == kNoSlot) return nullptr;
    QueueHead* q = slots_[i].head;
    const std::uint64_t queued = queue_count(*q);
    if (count >= queued) {
        remove_at(i);
        BlobNode* chain = take_chain(*q);
        delete q;
        return chain;
    }
    BlobNode* head = q->tail->next;
    BlobNode* last = head;
    // Ends on the last node to take. For A, B, C, D and count 2 that is B: D->next becomes C, the
    // count on D becomes 2, and A, B leave as a chain.
    for (std::uint64_t n = 1; n < count; ++n) last = last->next;
    q->tail->next = last->next;
    q->tail->queue_count = static_cast<std::uint32_t>(queued - count);
    last->next = nullptr;
    return head;
}

// Puts taken nodes back in id order. Both the chain and the queue must already rise by id: 3 and 6
// returned to a queue of 5 and 7 give 3, 5, 6, 7. The nodes belong to the table even when this
// throws.
void QueueTable::merge(const RelayToken& token, BlobNode* nodes) {
    BlobNode* queued = take(token);
    while (nodes != nullptr || queued != nullptr) {
        // Refers to whichever list has the smaller id, so that advancing it below moves that list.
        // The advance must precede append, which rewrites next.
        BlobNode*& from = queued == nullptr || (nodes != nullptr && nodes->id < queued->id) ? nodes : queued;
        BlobNode* n = from;
        from = n->next;
        try {
            append(token, n);
        } catch (...) {
            // append freed the node it could not place; the rest goes with it.
            free_chain(nodes);
            free_chain(queued);
            throw;
        }
    }
}

// Removes the match nearest the back, at most one node. The walk starts with the tail as
// predecessor, since tail->next is the front.
bool QueueTable::remove_last(const RelayToken& token, const std::function<bool(const BlobNode&)>& match) noexcept {
    const std::size_t i = find_slot(token, hash_of(token));
    if (i == kNoSlot) return false;
    QueueHead* q = slots_[i].head;
    const std::uint64_t queued = queue_count(*q);
    // Walk front to back remembering the last match and the node before it.
    BlobNode* before = q->tail;
    BlobNode* found = nullptr;
    BlobNode* found_before = nullptr;
    for (std::uint64_t n = 0; n < queued; ++n) {
        BlobNode* node = before->next;
        if (match(*node)) found = node, found_before = before;
        before = node;
    }
    if (found == nullptr) return false;
    if (queued == 1) {
        remove_at(i);
        delete q;
    } else {
        // The length must sit on the tail, which may become a different node here, so the count is
        // written after the tail is settled.
        found_before->next = found->next;
        if (found == q->tail) q->tail = found_before;
        q->tail->queue_count = static_cast<std::uint32_t>(queued - 1);
    }
    free_blob_node(found);
    return true;
}

// Keeps the nodes for which keep returns true, in their old order, and returns how many stay in
// the whole table. keep runs once per node and must not use the table, whose queues are taken
// apart meanwhile.
std::uint64_t QueueTable::filter(const std::function<bool(const BlobNode&)>& keep) {
    std::uint64_t kept = 0;
    bool emptied = false;
    for (Slot& s : slots_) {
        if (s.head == nullptr) continue;
        BlobNode* n = take_chain(*s.head);
        while (n != nullptr) {
            BlobNode* next = n->next;
            if (keep(*n)) {
                push_back(*s.head, n);
                ++kept;
            } else {
                free_blob_node(n);
            }
            n = next;
        }
        if (s.head->tail == nullptr) {
            // Clearing a slot in place can break probe runs, so no lookup may happen before the
            // rebuild below.
            delete s.head;
            s.head = nullptr;
            --size_;
            emptied = true;
        }
    }
    // Freed slots may have cut probe runs; placing the rest anew mends them.
    if (emptied) rebuild(slots_.size());
    return kept;
}

void QueueTable::for_each(const std::function<void(const QueueHead&)>& visit) const {
    for (const Slot& s : slots_)
        if (s.head != nullptr) visit(*s.head);
}

}  // namespace detail

ByteView BlobBatch::iterator::operator*() const noexcept { return node_->view(); }

BlobBatch::iterator& BlobBatch::iterator::operator++() noexcept {
    node_ = node_->next;
    return *this;
}

BlobBatch::~BlobBatch() { detail::free_chain(head_); }

// A batch is a null-terminated list with a head pointer, unlike the ring of a queue. It takes the
// node over and frees it in its destructor unless it is released.
void BlobBatch::push_back(detail::BlobNode* node) noexcept {
    node->next = nullptr;
    if (tail_ == nullptr)
        head_ = node;
    else
        tail_->next = node;
    tail_ = node;
    ++count_;
}

void BlobBatch::append_ids(std::vector<std::uint64_t>& out) const {
    for (const detail::BlobNode* n = head_; n != nullptr; n = n->next) out.push_back(n->id);
}

detail::BlobNode* BlobBatch::release() noexcept {
    count_ = 0;
    tail_ = nullptr;
    return std::exchange(head_, nullptr);
}

// --- The store -----------------------------------------------------------------

RelayStore::RelayStore(RelayStoreSettings settings)
    : settings_(std::move(settings)), replay_(settings_.time_window_secs) {
    static_assert(
        sizeof(detail::QueueTable) == kQueueTableSize && alignof(detail::QueueTable) <= alignof(std::max_align_t),
        "the storage of the token table in relay.hpp does not fit the table");
    // The table is constructed by hand in raw storage inside the store, so the store's destructor
    // has to end it by hand too.
    new (queues_storage_) detail::QueueTable();
}

RelayStore::~RelayStore() { queues().~QueueTable(); }

detail::QueueTable& RelayStore::queues() noexcept {
    return *std::launder(reinterpret_cast<detail::QueueTable*>(queues_storage_));
}

const detail::QueueTable& RelayStore::queues() const noexcept {
    return *std::launder(reinterpret_cast<const detail::QueueTable*>(queues_storage_));
}

std::size_t RelayStore::occupied_tokens() const noexcept { return queues().size(); }

// A blob stamped later than now, as after a clock set back, counts as age 0. At an age of exactly
// ttl_secs a blob is still live.
bool RelayStore::is_live(const detail::BlobNode& node, std::uint64_t now) const noexcept {
    const std::uint64_t age = now > node.time ? now - node.time : 0;
    return age <= settings_.ttl_secs;
}

// Forgets ids whose request time is too far from now for verify_relay_request to accept at that
// moment. The map is ordered by time, so each loop can stop at the first entry still in range.
void ReplayMemory::sweep(std::uint64_t now) {
    // Entries more than the window plus one second away from now, on either
    // side, sit at the two ends of the time order.
    const std::uint64_t span = window_ == std::numeric_limits<std::uint64_t>::max() ? window_ : window_ + 1;
    while (!by_time_.empty()) {
        const auto first = by_time_.begin();
        if (!(first->first < now && now - first->first > span)) break;
        count_ -= first->second.size();
        by_time_.erase(first);
    }
    while (!by_time_.empty()) {
        const auto last = std::prev(by_time_.end());
        if (!(last->first > now && last->first - now > span)) break;
        count_ -= last->second.size();
        by_time_.erase(last);
    }
}

// Files the id under the request's own time, not its arrival, because sweep measures that time. An
// insert that finds the id present is a replay, and the count then stays as it is.
std::expected<void, RelayRejection> ReplayMemory::remember(const VerifiedRequest& verified, std::uint64_t now) {
    sweep(now);
    if (!by_time_[verified.request.time].insert(verified.id).second) return std::unexpected(RelayRejection::Replay);
    ++count_;
    return {};
}

PreparedBlob::PreparedBlob(ByteView blob, std::uint64_t time) : node_(detail::new_blob_node(blob, time)) {}

// Frees the blob if no store took it; accept_deposit sets the pointer to null when it does.
PreparedBlob::~PreparedBlob() {
    if (node_ != nullptr) detail::free_blob_node(node_);
}

// Numbers a new node, or keeps a given id and moves next_id_ past it: after id 7 is restored, the
// next deposit gets at least 8. The totals change after the table's append, so a throw there does
// not count a blob that is gone.
void RelayStore::append(const RelayToken& token, detail::BlobNode* node) {
    const std::uint64_t time = node->time;
    if (node->id == 0)
        node->id = next_id_++;
    else
        next_id_ = std::max(next_id_, node->id + 1);
    queues().append(token, node);
    ++total_blobs_;
    oldest_time_ = std::min(oldest_time_, time);
}

void RelayStore::for_each_stored(
    const std::function<void(std::uint64_t id, const RelayToken&, std::uint64_t time, ByteView)>& visit) const {
    queues().for_each([&](const detail::QueueHead& q) {
        const detail::BlobNode* n = q.tail->next;
        for (std::uint64_t i = 0, count = detail::queue_count(q); i < count; ++i, n = n->next)
            visit(n->id, q.token, n->time, n->view());
    });
}

// Tests the time window before anything is hashed, then the capability if the relay has an access
// key, then the proof of work. It reads the settings and changes nothing. The id it returns must
// still be remembered, or the same request would pass twice.
std::expected<VerifiedRequest, RelayRejection> verify_relay_request(const RelayStoreSettings& s, std::uint8_t op,
                                                                    const RelayRequest& request, ByteView payload,
                                                                    std::uint64_t now) {
    const std::uint64_t distance = now >= request.time ? now - request.time : request.time - now;
    if (distance > s.time_window_secs) return std::unexpected(RelayRejection::Stale);

    const Digest payload_digest = sha256(payload);
    if (s.access_key) {
        const auto expected = capability_of(*s.access_key, op, request.token, request.time, request.random,
                                            request.nonce, payload_digest);
        // Compared in constant time, so the timing does not tell how many leading bytes match.
        if (!equal_ct(expected, request.capability)) return std::unexpected(RelayRejection::BadCapability);
    }

    const PowMessage message = pow_message(op, request.token, request.time, request.random, payload_digest);
    if (!check_pow(message, s.pow_bits, request.nonce)) return std::unexpected(RelayRejection::BadPow);
    return VerifiedRequest{request, relay_request_id(op, request, payload_digest)};
}

std::expected<void, RelayRejection> remember_request(RelayStore& store, const VerifiedRequest& verified,
                                                     std::uint64_t now) {
    return store.replay_.remember(verified, now);
}

// A request that fails verification is not remembered, so refused requests take no room in the
// replay memory.
std::expected<void, RelayRejection> check_relay_request(RelayStore& store, std::uint8_t op, const RelayRequest& request,
                                                        ByteView payload, std::uint64_t now) {
    auto verified = verify_relay_request(store.settings_, op, request, payload, now);
    if (!verified) return std::unexpected(verified.error());
    return remember_request(store, *verified, now);
}

std::expected<VerifiedRequest, RelayRejection> verify_deposit(const RelayStoreSettings& settings,
                                                              const RelayRequest& request, ByteView blob,
                                                              std::uint64_t now) {
    // Checked before anything is hashed. A blob list carries lengths in 32
    // bits, so no store takes a longer blob, whatever its setting.
    if (blob.size() > settings.max_blob_bytes || blob.size() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(RelayRejection::TooLarge);
    return verify_relay_request(settings, kRelayOpDeposit, request, blob, now);
}

// The id is remembered before the limits are tested, so a deposit refused as TokenFull or
// RelayFull has used up its request: sending the same one again gives Replay.
std::expected<void, RelayRejection> deposit_blob(RelayStore& store, const VerifiedRequest& verified, ByteView blob,
                                                 std::uint64_t now) {
    if (auto remembered = remember_request(store, verified, now); !remembered) return remembered;
    PreparedBlob prepared(blob, now);
    auto id = accept_deposit(store, verified.request.token, prepared);
    if (!id) return std::unexpected(id.error());
    return {};
}

// Expired blobs that have not been purged count towards both limits. On refusal the PreparedBlob
// keeps its node.
std::expected<std::uint64_t, RelayRejection> accept_deposit(RelayStore& store, const RelayToken& token,
                                                            PreparedBlob& blob) {
    const detail::QueueHead* q = store.queues().find(token);
    const std::uint64_t queued = q == nullptr ? 0 : detail::queue_count(*q);
    if (queued >= store.settings_.max_blobs_per_token) return std::unexpected(RelayRejection::TokenFull);
    if (store.total_blobs_ >= store.settings_.max_blobs_total) return std::unexpected(RelayRejection::RelayFull);
    // Emptied before append, because the table frees the node if it throws; the PreparedBlob would
    // otherwise free it a second time.
    detail::BlobNode* node = std::exchange(blob.node_, nullptr);
    store.append(token, node);
    return node->id;
}

std::expected<void, RelayRejection> deposit_blob(RelayStore& store, const RelayRequest& request, ByteView blob,
                                                 std::uint64_t now) {
    auto verified = verify_deposit(store.settings_, request, blob, now);
    if (!verified) return std::unexpected(verified.error());
    return deposit_blob(store, *verified, blob, now);
}

std::expected<BlobBatch, RelayRejection> pull_blobs(RelayStore& store, const RelayRequest& request, std::uint64_t now) {
    if (auto checked = check_relay_request(store, kRelayOpPull, request, {}, now); !checked)
        return std::unexpected(checked.error());
    BlobBatch out;
    // The queue is burned whole; only its live blobs are handed out, moved.
    detail::BlobNode* n = store.queues().take(request.token);
    // Counts expired nodes too, because total_blobs_ includes them.
    std::uint64_t removed = 0;
    while (n != nullptr) {
        detail::BlobNode* next = n->next;
        ++removed;
        if (store.is_live(*n, now))
            out.push_back(n);
        else
            detail::free_blob_node(n);
        n = next;
    }
    store.total_blobs_ -= std::min(removed, store.total_blobs_);
    return out;
}

// Hands out copies and leaves the queue as it is, though the request id is used up as for a pull.
// The copies have id 0, not that of the stored blob.
std::expected<BlobBatch, RelayRejection> peek_blobs(RelayStore& store, const RelayRequest& request, std::uint64_t now) {
    if (auto checked = check_relay_request(store, kRelayOpPeek, request, {}, now); !checked)
        return std::unexpected(checked.error());
    BlobBatch out;
    const detail::QueueHead* q = store.queues().find(request.token);
    if (q == nullptr) return out;
    const detail::BlobNode* n = q->tail->next;
    for (std::uint64_t i = 0, count = detail::queue_count(*q); i < count; ++i, n = n->next)
        if (store.is_live(*n, now)) out.push_back(detail::new_blob_node(n->view(), n->time));
    return out;
}

namespace {
// The list bytes one blob adds.
std::size_t list_entry_size(const detail::BlobNode& n) noexcept { return kBlobListLengthSize + n.size; }
}  // namespace

// Counts the front nodes that leave with one list, including expired and oversized ones passed on
// the way. With 4-byte count and length fields, a budget of 100 and live blobs of 40 bytes each,
// the size goes 4, 48, 92; a third would reach 136, so two are taken. It stops there rather than
// look for a smaller blob behind, which keeps the order.
std::uint64_t RelayStore::front_to_take(const detail::QueueHead& q, std::uint64_t now, std::size_t list_budget,
                                        std::uint64_t max_live) const noexcept {
    std::size_t used = kBlobListCountSize;
    std::uint64_t taken = 0;
    std::uint64_t handed = 0;
    const detail::BlobNode* n = q.tail->next;
    for (std::uint64_t count = detail::queue_count(q); taken < count && handed < max_live; ++taken, n = n->next) {
        if (!is_live(*n, now)) continue;
        const std::size_t entry = list_entry_size(*n);
        if (kBlobListCountSize + entry > list_budget) continue;  // never fits any list: dropped
        if (used + entry > list_budget) break;
        used += entry;
        ++handed;
    }
    return taken;
}

std::expected<PulledBlobs, RelayRejection> pull_blobs_within(RelayStore& store, const RelayRequest& request,
                                                             std::uint64_t now, std::size_t list_budget,
                                                             std::uint64_t max_live) {
    auto verified = verify_relay_request(store.settings_, kRelayOpPull, request, {}, now);
    if (!verified) return std::unexpected(verified.error());
    if (auto remembered = remember_request(store, *verified, now); !remembered)
        return std::unexpected(remembered.error());
    return take_blobs_within(store, verified->request.token, now, list_budget, max_live);
}

std::expected<PulledBlobs, RelayRejection> pull_blobs_within(RelayStore& store, const VerifiedRequest& verified,
                                                             std::uint64_t now, std::size_t list_budget) {
    if (auto remembered = remember_request(store, verified, now); !remembered)
        return std::unexpected(remembered.error());
    return take_blobs_within(store, verified.request.token, now, list_budget);
}

// Takes off the front what front_to_take counted and sorts it into blobs to hand out and nodes to
// drop. The dropped ones are kept rather than freed, so that return_blobs can reverse the whole
// take.
PulledBlobs take_blobs_within(RelayStore& store, const RelayToken& token, std::uint64_t now, std::size_t list_budget,
                              std::uint64_t max_live) {
    PulledBlobs out;
    const detail::QueueHead* q = store.queues().find(token);
    if (q == nullptr) return out;
    out.removed = store.front_to_take(*q, now, list_budget, max_live);
    detail::BlobNode* n = store.queues().take_front(token, out.removed);
    while (n != nullptr) {
        detail::BlobNode* next = n->next;
        // Must apply the same tests as front_to_take, with the same now and budget, or a blob left
        // out of its size sum could end up in the list.
        if (store.is_live(*n, now) && kBlobListCountSize + list_entry_size(*n) <= list_budget)
            out.blobs.push_back(n);
        else
            out.dropped.push_back(n);
        n = next;
    }
    store.total_blobs_ -= std::min(out.removed, store.total_blobs_);
    return out;
}

// Reverses a take. The dropped nodes go back as well, so the total rises by all that is returned,
// and merge places them before blobs deposited since, whose ids are higher.
void return_blobs(RelayStore& store, const RelayToken& token, PulledBlobs pulled) {
    // Both parts rise by id; merged into one chain, they go back as one.
    detail::BlobNode* a = pulled.blobs.release();
    detail::BlobNode* b = pulled.dropped.release();
    detail::BlobNode* head = nullptr;
    detail::BlobNode** tail = &head;
    std::uint64_t count = 0;
    std::uint64_t oldest = store.oldest_time_;
    while (a != nullptr || b != nullptr) {
        detail::BlobNode*& from = b == nullptr || (a != nullptr && a->id < b->id) ? a : b;
        detail::BlobNode* n = from;
        from = n->next;
        n->next = nullptr;
        *tail = n;
        tail = &n->next;
        ++count;
        // Read before merge takes the nodes over, since it may free them if it fails.
        oldest = std::min(oldest, n->time);
    }
    if (head == nullptr) return;
    store.queues().merge(token, head);
    store.total_blobs_ += count;
    store.oldest_time_ = oldest;
}

// Frees the listed nodes while they are out of the store, so a later return_blobs cannot put them
// back. pulled.removed and the store's total stay as they are, because the take has already been
// counted.
void withhold_blobs(PulledBlobs& pulled, std::span<const std::uint64_t> ids) {
    if (ids.empty()) return;
    for (BlobBatch* part : {&pulled.blobs, &pulled.dropped}) {
        detail::BlobNode* n = part->release();
        while (n != nullptr) {
            detail::BlobNode* next = n->next;
            if (std::find(ids.begin(), ids.end(), n->id) == ids.end())
                part->push_back(n);
            else
                detail::free_blob_node(n);
            n = next;
        }
    }
}

std::expected<BlobBatch, RelayRejection> peek_blobs_within(RelayStore& store, const RelayRequest& request,
                                                           std::uint64_t now, std::size_t list_budget) {
    auto verified = verify_relay_request(store.settings_, kRelayOpPeek, request, {}, now);
    if (!verified) return std::unexpected(verified.error());
    return peek_blobs_within(store, *verified, now, list_budget);
}

std::expected<BlobBatch, RelayRejection> peek_blobs_within(RelayStore& store, const VerifiedRequest& verified,
                                                           std::uint64_t now, std::size_t list_budget) {
    if (auto remembered = remember_request(store, verified, now); !remembered)
        return std::unexpected(remembered.error());
    return copy_blobs_within(store, verified.request.token, now, list_budget);
}

// Relies on front_to_take and the tests of take_blobs_within, so a peek shows what a pull with the
// same now and budget, and no limit on the number, would hand out.
BlobBatch copy_blobs_within(const RelayStore& store, const RelayToken& token, std::uint64_t now,
                            std::size_t list_budget) {
    BlobBatch out;
    const detail::QueueHead* q = store.queues().find(token);
    if (q == nullptr) return out;
    const std::uint64_t taken = store.front_to_take(*q, now, list_budget, kPullAllThatFits);
    const detail::BlobNode* n = q->tail->next;
    for (std::uint64_t i = 0; i < taken; ++i, n = n->next)
        if (store.is_live(*n, now) && kBlobListCountSize + list_entry_size(*n) <= list_budget)
            out.push_back(detail::new_blob_node(n->view(), n->time));
    return out;
}

std::vector<std::uint64_t> purge_expired_blobs(RelayStore& store, std::uint64_t now) {
    std::vector<std::uint64_t> swept;
    const std::uint64_t oldest = store.oldest_time_;
    // After pulls oldest_time_ may be lower than the true oldest time, but not higher, so skipping
    // the walk misses no expired blob.
    if (store.total_blobs_ != 0 && now > oldest && now - oldest > store.settings_.ttl_secs) {
        // Stays at the maximum if nothing is left, so that the next append brings it down to its
        // own time.
        std::uint64_t kept_oldest = std::numeric_limits<std::uint64_t>::max();
        store.total_blobs_ = store.queues().filter([&](const detail::BlobNode& n) {
            if (!store.is_live(n, now)) {
                swept.push_back(n.id);
                return false;
            }
            kept_oldest = std::min(kept_oldest, n.time);
            return true;
        });
        store.oldest_time_ = kept_oldest;
    }
    store.replay_.sweep(now);
    return swept;
}

// Copies each blob, so the snapshot stays valid while the store changes. The ids are included for
// restore_blob to keep.
std::vector<SnapshotBlob> snapshot_blobs(const RelayStore& store) {
    std::vector<SnapshotBlob> out;
    out.reserve(static_cast<std::size_t>(store.total_blobs()));
    store.for_each_stored([&](std::uint64_t id, const RelayToken& token, std::uint64_t time, ByteView blob) {
        out.push_back(SnapshotBlob{token, time, Bytes(blob.begin(), blob.end()), id});
    });
    return out;
}

std::uint64_t restore_blob(RelayStore& store, const RelayToken& token, std::uint64_t time, ByteView blob) {
    return restore_blob(store, 0, token, time, blob);
}

// Puts a blob back without request checks or limits; an id of 0 gets the next number. append adds
// at the back whatever the id, so the blobs of a token must be restored in rising id order, which
// merge relies on.
std::uint64_t restore_blob(RelayStore& store, std::uint64_t id, const RelayToken& token, std::uint64_t time,
                           ByteView blob) {
    detail::BlobNode* node = detail::new_blob_node(blob, time);
    node->id = id;
    store.append(token, node);
    return node->id;
}

// Removes blobs from the front by number alone, with no test of age or budget. A count beyond the
// queue removes what is there, and the total drops by what was actually freed.
void restore_pull(RelayStore& store, const RelayToken& token, std::uint64_t count) {
    detail::BlobNode* n = store.queues().take_front(token, count);
    std::uint64_t removed = 0;
    while (n != nullptr) {
        detail::BlobNode* next = n->next;
        detail::free_blob_node(n);
        ++removed;
        n = next;
    }
    store.total_blobs_ -= std::min(removed, store.total_blobs_);
}

bool withdraw_blob(RelayStore& store, const RelayToken& token, std::uint64_t id) {
    const bool removed = store.queues().remove_last(token, [&](const detail::BlobNode& n) { return n.id == id; });
    if (removed) store.total_blobs_ -= std::min<std::uint64_t>(1, store.total_blobs_);
    return removed;
}

// --- Blob lists ------------------------------------------------------------------

namespace {
template <class Range>
std::size_t blobs_size(const Range& blobs) noexcept {
    std::size_t total = kBlobListCountSize;
    for (ByteView b : blobs) total += kBlobListLengthSize + b.size();
    return total;
}

// Writes a 4-byte count, then a 4-byte length and the bytes of each blob, all numbers big-endian.
// A single blob "ab" becomes 00000001 00000002 6162. An empty range still writes its count of 0.
template <class Range>
void append_blobs(Bytes& out, const Range& blobs) {
    const std::size_t count = std::size(blobs);
    if (count > std::numeric_limits<std::uint32_t>::max()) throw Fatal("too many blobs for one blob list");
    out.reserve(out.size() + blobs_size(blobs));
    std::uint8_t length[kBlobListLengthSize];
    store_u32_be(length, static_cast<std::uint32_t>(count));
    out.insert(out.end(), length, length + kBlobListLengthSize);
    for (ByteView b : blobs) {
        if (b.size() > std::numeric_limits<std::uint32_t>::max()) throw Fatal("blob too long for a blob list");
        store_u32_be(length, static_cast<std::uint32_t>(b.size()));
        out.insert(out.end(), length, length + kBlobListLengthSize);
        out.insert(out.end(), b.begin(), b.end());
    }
}
}  // namespace

Bytes encode_blob_list(const BlobBatch& blobs) {
    Bytes out;
    append_blobs(out, blobs);
    return out;
}

Bytes encode_blob_list(std::span<const Bytes> blobs) {
    Bytes out;
    append_blobs(out, blobs);
    return out;
}

std::size_t blob_list_size(const BlobBatch& blobs) noexcept { return blobs_size(blobs); }

void append_blob_list(Bytes& out, const BlobBatch& blobs) { append_blobs(out, blobs); }

// Returns the entries read before the input ends, without reporting a cut: a count of 3 followed
// by two whole entries gives two. Bytes after the last entry are ignored.
std::vector<Bytes> decode_blob_list(ByteView bytes) {
    ByteReader r(bytes);
    std::vector<Bytes> out;
    auto count = r.u32();
    if (!count) return out;
    // Each entry takes at least 4 bytes, so the input bounds what is reserved.
    out.reserve(std::min<std::size_t>(*count, r.remaining() / 4));
    // The reader compares every length with what is left, in the width of
    // size_t, so a length near 2^32 cannot wrap past the end.
    while (out.size() < *count) {
        auto length = r.u32();
        if (!length) break;
        auto blob = r.bytes(*length);
        if (!blob) break;
        out.emplace_back(blob->begin(), blob->end());
    }
    return out;
}

// --- Passphrase mailbox and cover traffic ----------------------------------------

namespace {
Key32 to_key(Digest digest) {
    Key32 out(digest);
    wipe(digest);
    return out;
}
}  // namespace

// The label is the HMAC key and the passphrase the message; the derivations below use the queue
// secret as key instead. The result depends on the passphrase alone, so whoever knows it reaches
// the same mailbox.
Key32 derive_queue_secret(ByteView passphrase) {
    return to_key(hmac_sha256(as_bytes(kQueueSecretLabel), {passphrase}));
}

// Each index gives a token of its own, which a holder of the queue secret can compute without
// asking the relay.
RelayToken derive_mailbox_locator(const Key32& queue_secret, std::uint64_t index) {
    return hmac_sha256(queue_secret.view(), {as_bytes(kMailboxLocatorLabel), be64(index)});
}

Key32 derive_box_key(const Key32& queue_secret) {
    return to_key(hmac_sha256(queue_secret.view(), {as_bytes(kBoxKeyLabel)}));
}

RelayToken derive_cover_self_token(const Key32& key, std::uint64_t n) {
    return hmac_sha256(key.view(), {as_bytes(kCoverSelfTokenLabel), be64(n)});
}

// Joins HMAC blocks over a rising counter and cuts the end. The result depends on key and size
// alone, and a shorter deposit is a prefix of a longer one under the same key.
Bytes derive_cover_deposit(const Key32& key, std::size_t size) {
    constexpr std::size_t kBlock = 32;
    // Rounds up: size 70 gives 101 / 32 = 3 blocks, 96 bytes, cut to 70 at the end. Size 0 gives
    // no block and an empty result.
    const std::uint64_t blocks = (std::uint64_t{size} + kBlock - 1) / kBlock;
    // The 32-bit counter numbers 2^32 blocks, 0 to 2^32 - 1; one more would repeat the first
    // block.
    if (blocks > std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1)
        throw Fatal("cover deposit longer than its block counter reaches");
    Bytes out;
    out.reserve(static_cast<std::size_t>(blocks * kBlock));
    for (std::uint64_t i = 0; i < blocks; ++i) {
        std::uint8_t counter[4];
        store_u32_be(counter, static_cast<std::uint32_t>(i));
        const Digest block = hmac_sha256(key.view(), {as_bytes(kCoverDepositLabel), counter});
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(size);
    return out;
}

}  // namespace wendlar
