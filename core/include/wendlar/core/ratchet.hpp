// The double ratchet that protects a live session's messages: an X25519
// ratchet that renews the keys each time the conversation turns, and one
// symmetric chain per direction that gives every message its own key.
// Messages may arrive out of order within fixed limits. A receive is
// all-or-nothing: a message that does not open leaves the state as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/identity.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

// Header: ratchet public key, pn, n (u32 big-endian each).
inline constexpr std::size_t kRatchetHeaderSize = 40;
// A message may lie at most this many numbers beyond the next expected one
// of its chain.
inline constexpr std::uint32_t kMaxSkipPerChain = 256;
// At most this many keys of skipped messages are kept in all.
inline constexpr std::size_t kMaxSkippedKeys = 2000;

inline constexpr std::string_view kRatchetRootInfo = "wendlar/v1/ratchet-rk";
inline constexpr std::string_view kRatchetMessageInfo = "wendlar/v1/msg";
// The associated data the chat layer passes with every message.
inline constexpr std::string_view kChatAssociatedData = "wendlar/chat";

struct RatchetMessage {
    Bytes ciphertext;  // AEAD output, tag last
    PublicKey ratchet_public{};
    std::uint32_t pn = 0;
    std::uint32_t n = 0;
};

ByteArray<kRatchetHeaderSize> encode_ratchet_header(const RatchetMessage& message);
// The transport form, header || ciphertext: at least the 40 header bytes;
// everything after them is the ciphertext.
std::optional<RatchetMessage> decode_ratchet_message(ByteView bytes);

struct SkippedKeyId {
    PublicKey ratchet_public{};
    std::uint32_t n = 0;
    friend bool operator==(const SkippedKeyId&, const SkippedKeyId&) = default;
};
// Keyed (SipHash, a random key per process), since the peer picks the ids.
struct SkippedKeyHash {
    std::size_t operator()(const SkippedKeyId& id) const noexcept;
};

struct RatchetState {
    Key32 own_secret;  // as drawn; clamped at each use
    PublicKey own_public{};
    Key32 root;
    std::unordered_map<SkippedKeyId, Key32, SkippedKeyHash> skipped;
    std::uint32_t ns = 0;
    std::uint32_t nr = 0;
    std::uint32_t pn = 0;
    std::optional<PublicKey> remote_public;
    std::optional<Key32> send_chain;
    std::optional<Key32> recv_chain;

    friend bool operator==(const RatchetState&, const RatchetState&) = default;
};

// The connecting side's state: root = the handshake's session key, remote =
// the responder's handshake X25519 public key (the first 32 bytes of its
// hello). It can send at once.
RatchetState init_ratchet(const Key32& root, std::span<const std::uint8_t, 32> remote_public);
// The listening side's state: its handshake X25519 secret and the session key.
// It has no chain until its first message arrives.
RatchetState init_responder_ratchet(const Key32& root, const Key32& handshake_secret);

bool has_sending_chain(const RatchetState& state) noexcept;

// Precondition: has_sending_chain(state); breaking it throws Fatal.
RatchetMessage encrypt_ratchet_message(RatchetState& state, ByteView plaintext, ByteView associated_data);
// The plaintext, or absent (state unchanged) when the message does not open
// or lies beyond the skip limits.
std::optional<Bytes> decrypt_ratchet_message(RatchetState& state, const RatchetMessage& message,
                                             ByteView associated_data);

}  // namespace wendlar
