// The relay store's table: one stored blob per node, one queue per token,
// and the token -> queue table RelayStore keeps. Private to the core's
// sources and tests: no include root of the program reaches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/relay.hpp"

namespace wendlar {

namespace detail {
// One stored blob in a single allocation: this header, then `size` bytes.
struct BlobNode {
    BlobNode* next;
    std::uint64_t id;           // the store's, rising in deposit order; 0 until stored
    std::uint64_t time;         // relay time of the deposit
    std::uint32_t size;         // the blob list carries lengths in 32 bits
    std::uint32_t queue_count;  // in a queue's last node: the queue's length
    std::uint8_t* data() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
    const std::uint8_t* data() const noexcept { return reinterpret_cast<const std::uint8_t*>(this + 1); }
    ByteView view() const noexcept { return {data(), size}; }
};
BlobNode* new_blob_node(ByteView blob, std::uint64_t time);
void free_blob_node(BlobNode* node) noexcept;

// One token's queue: a circular singly linked list reached through its last
// node, so that appending needs no walk.
struct QueueHead {
    RelayToken token;
    BlobNode* tail;
};

// Token -> queue, open addressing with linear probing over slots that hold
// the queue's pointer alone (the slots are a good part of what each stored
// blob costs in memory). The hash is SipHash under a key drawn per table, so
// that clients cannot choose tokens that collide; where a slot's home is
// needed (growing, and the shift of a removal) it is computed again from the
// queue's token. Removal shifts the following slots back, so no tombstones
// build up under pulls.
class QueueTable {
public:
    QueueTable();
    QueueTable(const QueueTable&) = delete;
    QueueTable& operator=(const QueueTable&) = delete;
    ~QueueTable();

    std::size_t size() const noexcept { return size_; }
    const QueueHead* find(const RelayToken& token) const noexcept;
    // Appends `node` to the token's queue, creating the queue; the table owns
    // the node from here on (it is freed if the table cannot grow).
    void append(const RelayToken& token, BlobNode* node);
    // Removes the token's queue and hands its nodes over front to back as a
    // null-terminated chain (null when the token has no queue).
    BlobNode* take(const RelayToken& token) noexcept;
    // Takes the first `count` nodes of the token's queue (all of them when it
    // holds no more) as a null-terminated chain; the rest stays queued.
    BlobNode* take_front(const RelayToken& token, std::uint64_t count) noexcept;
    // Merges the chain `nodes` (null-terminated, ids rising) into the
    // token's queue by id, creating the queue; the table owns the nodes.
    void merge(const RelayToken& token, BlobNode* nodes);
    // Unlinks and frees the last node of the token's queue for which `match`
    // is true (the queue goes when it empties); false when none matches.
    bool remove_last(const RelayToken& token, const std::function<bool(const BlobNode&)>& match) noexcept;
    // Keeps the nodes for which `keep` is true, in order, frees the others,
    // drops emptied queues; returns the number of nodes kept.
    std::uint64_t filter(const std::function<bool(const BlobNode&)>& keep);
    void for_each(const std::function<void(const QueueHead&)>& visit) const;

private:
    struct Slot {
        QueueHead* head;  // null: free slot
    };
    std::uint64_t hash_of(const RelayToken& token) const noexcept;
    // The slot holding the token, or SIZE_MAX.
    std::size_t find_slot(const RelayToken& token, std::uint64_t hash) const noexcept;
    void place(Slot slot, std::uint64_t hash) noexcept;
    void rebuild(std::size_t capacity);
    void remove_at(std::size_t index) noexcept;

    std::vector<Slot> slots_;  // a power of two in size, or empty
    std::size_t size_ = 0;
    ByteArray<16> key_{};
};

// The number of blobs in a queue.
inline std::uint64_t queue_count(const QueueHead& q) noexcept { return q.tail->queue_count; }
}  // namespace detail

}  // namespace wendlar
