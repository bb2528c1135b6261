// The offline channel between two contacts: one symmetric hash chain per
// direction, keyed from their pairwise root, whose messages travel in padded,
// encrypted envelopes through a relay. A sender that holds a fresh one-time
// prekey of the recipient mixes a secret encapsulated to it into its chain
// first, so that a copy of the chain state taken earlier cannot follow.
// Receiving is all-or-nothing: an envelope that does not open leaves the
// channel exactly as it was.
//
// Callers hold the contact's lock from loading to saving, append every
// sealed envelope to `outbox` and save the channel before the envelope
// leaves the process, and save again after receiving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/identity.hpp"
#include "wendlar/core/prekey.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

inline constexpr std::string_view kAsyncChainInitLabel = "wendlar/v1/async/chain-init";
inline constexpr std::string_view kEnvelopeKeyLabel = "wendlar/v1/mbx/env";
inline constexpr std::string_view kAsyncMessageKeyLabel = "wendlar/v1/async/msg";
inline constexpr std::string_view kAsyncNextChainLabel = "wendlar/v1/async/chain";
inline constexpr std::string_view kAsyncEncryptionKeyLabel = "wendlar/v1/async/enc";
inline constexpr std::string_view kAsyncNonceLabel = "wendlar/v1/async/nonce";
inline constexpr std::string_view kPrekeyMixLabel = "wendlar/v1/async/pcs-mixin";
inline constexpr std::string_view kEnvelopeNonceLabel = "wendlar/v1/env-nonce";

// Chain message: version, index (u64), AEAD with the first 9 bytes as
// associated data.
inline constexpr std::uint8_t kChainMessageVersion = 0x01;
inline constexpr std::size_t kChainMessageHeaderSize = 1 + 8;
// Body: prekey flag, the prekey header when the flag is 1, the chain message.
inline constexpr std::uint8_t kBodyNoPrekey = 0;
inline constexpr std::uint8_t kBodyWithPrekey = 1;
// Envelope: n (u64) || AEAD(envelope key, padded body) with n as associated
// data. A receiver accepts 8 to 65,536 bytes.
inline constexpr std::size_t kEnvelopeCounterSize = 8;
inline constexpr std::size_t kMinEnvelopeSize = kEnvelopeCounterSize;
inline constexpr std::size_t kMaxEnvelopeSize = 65536;
// A message may lie at most this many indices beyond the next expected one.
inline constexpr std::uint64_t kMaxAsyncGap = 2000;

// The longest plaintexts whose envelopes stay within kMaxEnvelopeSize: the
// padded body is a multiple of 256 of at most 65,536 - 8 - 16 bytes, and
// holds the 4-byte length, the flag, the prekey header when one is used, the
// chain message header and tag.
inline constexpr std::size_t kMaxPaddedBodySize = (kMaxEnvelopeSize - kEnvelopeCounterSize - 16) / 256 * 256;
inline constexpr std::size_t kMaxAsyncPlaintextSize = kMaxPaddedBodySize - 4 - 1 - kChainMessageHeaderSize - 16;
inline constexpr std::size_t kMaxAsyncPlaintextWithPrekeySize = kMaxAsyncPlaintextSize - kPrekeyHeaderSize;
static_assert(kMaxAsyncPlaintextSize == 65250 && kMaxAsyncPlaintextWithPrekeySize == 64114);

// Stored form (version 1): version, send chain key, send counter (u64), receive
// chain key, receive counter (u64), k (u32) encoded prekey secrets in
// ascending id order, m (u32) outbox entries: index (u64), delivered (u8),
// L (u32), envelope. Version 2 adds, after the last entry, c (u32) of the
// contact's prekeys kept for sending, each in the 1,304-byte form of
// encode_public_prekey. The input ends exactly after the last item. A
// channel that keeps none of the contact's prekeys is written as version 1.
inline constexpr std::uint8_t kOfflineChannelVersion = 0x01;
inline constexpr std::uint8_t kOfflineChannelWithPeerPrekeysVersion = 0x02;
inline constexpr std::size_t kOfflineChannelFixedSize = 1 + 32 + 8 + 32 + 8 + 4;  // 85, through k
inline constexpr std::size_t kOutboxEntryHeaderSize = 8 + 1 + 4;
inline constexpr std::size_t kMaxOutboxEntries = 256;
// kMaxStoredPrekeys (prekey.hpp) bounds k.
inline constexpr std::size_t kMaxPeerPrekeys = 64;

// One envelope sealed on the channel and not yet delivered to a relay.
struct OutboxEntry {
    Bytes envelope;
    std::uint64_t index = 0;  // the send counter it was sealed with (its first 8 bytes)
    bool delivered = false;

    friend bool operator==(const OutboxEntry&, const OutboxEntry&) = default;
};

struct OfflineChannel {
    std::vector<OutboxEntry> outbox;  // oldest first
    Key32 send_env_key;
    Key32 send_chain_key;
    std::uint64_t send_counter = 0;  // index of the next message to send
    Key32 recv_chain_key;
    std::uint64_t recv_counter = 0;  // index of the next message expected
    // Keys of skipped incoming messages; never stored.
    std::map<std::uint64_t, Key32> recv_skipped;
    Key32 recv_env_key;
    PrekeySecrets prekeys;  // this user's published, unused, unexpired prekeys
    // The contact's prekeys that this user fetched as a sender and has not
    // used yet, each to be used for one message only.
    std::vector<PublicPrekey> peer_prekeys;

    friend bool operator==(const OfflineChannel&, const OfflineChannel&) = default;
};

// A new channel from the pairwise root: the send keys from the user's own
// identity key, the receive keys from the contact's, so that the two
// contacts' channels mirror each other. Counters 0, everything else empty.
OfflineChannel new_offline_channel(const Key32& root, const PublicKey& own, const PublicKey& peer);

enum class AsyncSealError : std::uint8_t {
    PrekeyUnusable,    // the prekey's keys refuse encapsulation
    PlaintextTooLong,  // the envelope would exceed kMaxEnvelopeSize
};

// Seals one message on the sending half. With a prekey, a secret
// encapsulated to it is first mixed into the sending chain and its header
// travels in the body. On failure the channel is unchanged. The prekey is
// not checked here (check_fetched_prekey does that).
std::expected<Bytes, AsyncSealError> seal_async_message(OfflineChannel& channel, ByteView plaintext,
                                                        const PublicPrekey* prekey = nullptr);

// The size of the envelope that seal_async_message makes of a plaintext of
// `plaintext_size` bytes, with or without a prekey.
constexpr std::size_t async_envelope_size(std::size_t plaintext_size, bool with_prekey) {
    const std::size_t body = 1 + (with_prekey ? kPrekeyHeaderSize : 0) + kChainMessageHeaderSize + plaintext_size + 16;
    const std::size_t padded = (4 + body + 255) / 256 * 256;
    return kEnvelopeCounterSize + padded + 16;
}

// Seals every outbox entry that opens under `sealed_under` (the envelope key
// the channel sent with before its keys changed) again under the channel's
// own send_env_key, with the same counter; the chain message inside stays as
// it was. Entries that do not open under `sealed_under` are left alone.
void reseal_outbox(OfflineChannel& channel, const Key32& sealed_under);

// The chain index inside an envelope that opens under the channel's
// receiving envelope key; absent when it does not open or its body is
// malformed. Only the contact can make an envelope that opens. Changes
// nothing.
std::optional<std::uint64_t> received_envelope_index(const OfflineChannel& channel, ByteView envelope);

// The id of the prekey that one of the channel's own sealed envelopes (an
// outbox entry) used; absent for one sealed without a prekey or that does
// not open under the sending envelope key. Changes nothing.
std::optional<PrekeyId> sent_envelope_prekey(const OfflineChannel& channel, ByteView envelope);

// Receive codes; a small code, no text.
enum class AsyncReceiveError : std::uint8_t {
    Malformed = 0,      // chain message shorter than 9 bytes or of another version
    NoKey = 1,          // index below the receive counter and no stored key for it
    TooFarAhead = 2,    // index more than kMaxAsyncGap beyond the receive counter
    Unauthentic = 3,    // chain message does not authenticate
    BadEnvelope = 4,    // envelope size, envelope tag, padding, flag or prekey decapsulation
    UnknownPrekey = 5,  // the envelope names a prekey id not in `prekeys`
};

// Opens one envelope on the receiving half. On success the receiving chain
// has moved past the message (keys of skipped ones kept in `recv_skipped`)
// and a prekey it used has left `prekeys`; on failure nothing has changed.
// A message that used a prekey opens only at the receive counter.
std::expected<Bytes, AsyncReceiveError> open_async_message(OfflineChannel& channel, ByteView envelope);

// The chain layer on its own. seal_async_inner advances the chain by one and
// returns the chain message; open_async_inner changes the chain only when the
// message opens, and fails with codes 0 to 3 only.
Bytes seal_async_inner(Key32& chain_key, std::uint64_t& counter, ByteView plaintext);
std::expected<Bytes, AsyncReceiveError> open_async_inner(Key32& chain_key, std::uint64_t& counter,
                                                         std::map<std::uint64_t, Key32>& skipped,
                                                         ByteView chain_message);

// chain key <- HMAC-SHA256(chain key, "wendlar/v1/async/pcs-mixin" || id ||
// x25519_shared || mlkem_shared).
void mix_prekey_secret(Key32& chain_key, const PrekeyShared& secret, const PrekeyId& id);

struct AsyncKeyNonce {
    Key32 key;
    Nonce nonce{};
};
// The AEAD key and nonce of one message key.
AsyncKeyNonce derive_async_key_nonce(const Key32& message_key);

// The stored form, for sealing at rest. Absent for a channel its decoder
// would refuse: more than 512 prekey secrets, more than 256 outbox entries,
// an envelope longer than 65,536 bytes, more than 64 of the contact's
// prekeys or one whose ML-KEM key is not 1,184 bytes.
std::optional<SecretBytes> encode_offline_channel(const OfflineChannel& channel);
// Absent for any departure from the stored form (version 1 or 2). Prekey
// secrets whose expiry is at or before `now` are dropped (the contact's
// prekeys are kept as stored); the envelope keys are derived again
// from `root`, `own` and `peer` (own first, as for new_offline_channel).
std::optional<OfflineChannel> decode_offline_channel(const Key32& root, const PublicKey& own, const PublicKey& peer,
                                                     std::uint64_t now, ByteView stored);

}  // namespace wendlar
