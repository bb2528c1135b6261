/*
 * Turns plaintexts into sealed envelopes and back for one pair of parties, with a separate one-way
 * key chain for each direction, and encodes and decodes the state this needs. Sealing takes a
 * message key from the send chain, after mixing in a one-time prekey secret if one is given, then
 * pads the chain message and seals it again under the envelope key. Opening undoes the layers from
 * the outside in: envelope, body flag and prekey header, chain message. The receiving side
 * collects its changes in a separate result and applies them once the message has authenticated,
 * so a refusal leaves the channel as it was. Both ends must share the root and mix a prekey at the
 * same chain position, or the receiver derives other keys.
 */
#include "wendlar/core/offline.hpp"

#include <utility>

#include "wendlar/core/crypto.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

namespace {

using SkippedKeys = std::map<std::uint64_t, Key32>;

// (message key, next chain key) of one chain key.
void chain_step(const Key32& chain, Key32& message_key, Key32& next_chain) {
    // Two labels over one chain key keep the outputs independent: a message key held for a late
    // message leads neither to the chain key nor to later message keys. message_key must not alias
    // chain, which the second HMAC still reads.
    message_key = compute_hmac(chain, {as_bytes(kAsyncMessageKeyLabel)});
    next_chain = compute_hmac(chain, {as_bytes(kAsyncNextChainLabel)});
}

// Key and nonce both come from the message key, so no nonce travels with the message. Empty when
// the sealed bytes or the associated data do not authenticate.
std::optional<Bytes> open_with_message_key(const Key32& message_key, ByteView associated_data, ByteView sealed) {
    const AsyncKeyNonce kn = derive_async_key_nonce(message_key);
    return open_aead(kn.key, kn.nonce, associated_data, sealed);
}

// A chain message that opened, with what it changes, not yet applied.
struct InnerOpened {
    Bytes plaintext;
    // Opened with the stored key of this index, which is then used up; the
    // chain itself does not move.
    std::optional<std::uint64_t> stored_index;
    // Meaningful, like next_counter and passed, when stored_index is empty; for a stored key all
    // three keep their defaults and must not be applied.
    Key32 next_chain;
    std::uint64_t next_counter = 0;
    std::vector<std::pair<std::uint64_t, Key32>> passed;  // keys of the indices passed over
};

// Works on const state and reports what would change. An index below the counter needs a stored
// key; one at or above it is reached by stepping a copy of the chain. With counter 5 and index 7
// the chain steps three times, the keys of 5 and 6 go into passed, 7 opens the message and
// next_counter becomes 8.
std::expected<InnerOpened, AsyncReceiveError> try_open_inner(const Key32& chain_key, std::uint64_t counter,
                                                             const SkippedKeys& skipped, ByteView chain_message) {
    ByteReader r(chain_message);
    const auto version = r.u8();
    const auto index = r.u64();
    // Both reads succeeding means the whole header is present, which first() below relies on.
    if (!version || !index || *version != kChainMessageVersion) return std::unexpected(AsyncReceiveError::Malformed);
    const ByteView associated_data = chain_message.first(kChainMessageHeaderSize);
    const ByteView sealed = r.rest();
    const std::uint64_t c = *index;

    InnerOpened out;
    if (c < counter) {
        const auto stored = skipped.find(c);
        // Reached for an index that was already opened, and for one whose stored key was not
        // carried over by a save and load.
        if (stored == skipped.end()) return std::unexpected(AsyncReceiveError::NoKey);
        auto plain = open_with_message_key(stored->second, associated_data, sealed);
        if (!plain) return std::unexpected(AsyncReceiveError::Unauthentic);
        out.plaintext = std::move(*plain);
        out.stored_index = c;
        return out;
    }
    // c is at least counter here, so the subtraction cannot wrap. The index is not yet
    // authenticated, so this bounds the hashing and the number of keys it can cause before the tag
    // is checked. A gap equal to the limit is still accepted.
    if (c - counter > kMaxAsyncGap) return std::unexpected(AsyncReceiveError::TooFarAhead);

    out.passed.reserve(static_cast<std::size_t>(c - counter));
    Key32 chain = chain_key;
    Key32 message_key;
    Key32 next;
    // The exit sits in the middle because index c itself must be stepped too. On leaving,
    // message_key belongs to c and chain is already the key for c + 1.
    for (std::uint64_t i = counter;; ++i) {
        chain_step(chain, message_key, next);
        chain = next;
        if (i == c) break;
        out.passed.emplace_back(i, message_key);
    }
    auto plain = open_with_message_key(message_key, associated_data, sealed);
    if (!plain) return std::unexpected(AsyncReceiveError::Unauthentic);  // the passed keys wipe themselves
    out.plaintext = std::move(*plain);
    out.next_chain = std::move(chain);
    out.next_counter = c + 1;
    return out;
}

// Cannot refuse, so call it only with a result obtained from this same chain key, counter and
// skipped map. It moves the contents out of opened, which can therefore be applied once.
Bytes apply_inner(InnerOpened& opened, Key32& chain_key, std::uint64_t& counter, SkippedKeys& skipped) {
    if (opened.stored_index) {
        // Erasing the key is what makes a late message open a single time.
        skipped.erase(*opened.stored_index);
    } else {
        for (auto& [index, key] : opened.passed) skipped.insert_or_assign(index, std::move(key));
        chain_key = std::move(opened.next_chain);
        counter = opened.next_counter;
    }
    return std::move(opened.plaintext);
}

ByteArray<8> be64(std::uint64_t v) {
    ByteArray<8> out;
    store_u64_be(out.data(), v);
    return out;
}

// The padded body of an envelope that opens under `key`.
std::optional<Bytes> open_envelope(const Key32& key, ByteView envelope) {
    // The size is checked before slicing, since first() and subspan() below need the counter bytes
    // to be there.
    if (envelope.size() < kMinEnvelopeSize || envelope.size() > kMaxEnvelopeSize) return std::nullopt;
    // n only keys the nonce and is the associated data; the chain message
    // carries the index that counts.
    const ByteView n = envelope.first(kEnvelopeCounterSize);
    const Nonce nonce = derive_nonce(key, kEnvelopeNonceLabel, n);
    return open_aead(key, nonce, n, envelope.subspan(kEnvelopeCounterSize));
}

// The nonce depends on key and n alone, so two different bodies must not be sealed with the same n
// under one key. Sealing takes n from the send counter, which moves with each message.
Bytes seal_envelope(const Key32& key, ByteView n, ByteView padded) {
    const Nonce nonce = derive_nonce(key, kEnvelopeNonceLabel, n);
    const Bytes sealed = seal_aead(key, nonce, n, padded);
    ByteWriter envelope(n.size() + sealed.size());
    envelope.bytes(n).bytes(sealed);
    return std::move(envelope).take();
}

// The chain message of a body: after the flag, and the prekey header when
// the flag says one follows; absent for another flag or a body too short.
std::optional<ByteView> chain_message_of(ByteView body) {
    if (body.empty()) return std::nullopt;
    if (body[0] == kBodyNoPrekey) return body.subspan(1);
    // At least one byte must follow the prekey header. Without a prekey the returned view may be
    // empty, and the caller's header reads then refuse it.
    if (body[0] != kBodyWithPrekey || body.size() <= 1 + kPrekeyHeaderSize) return std::nullopt;
    return body.subspan(1 + kPrekeyHeaderSize);
}

}  // namespace

// The sender's public key separates the directions: what one side derives with own, the other
// derives with peer, so one party's send keys equal the other's receive keys.
OfflineChannel new_offline_channel(const Key32& root, const PublicKey& own, const PublicKey& peer) {
    OfflineChannel ch;
    ch.send_chain_key = derive_channel_secret(root, kAsyncChainInitLabel, own);
    ch.send_env_key = derive_channel_secret(root, kEnvelopeKeyLabel, own);
    ch.recv_chain_key = derive_channel_secret(root, kAsyncChainInitLabel, peer);
    ch.recv_env_key = derive_channel_secret(root, kEnvelopeKeyLabel, peer);
    return ch;
}

// A nonce fixed by the message key is enough because the chain gives every index its own message
// key, which seals one message.
AsyncKeyNonce derive_async_key_nonce(const Key32& message_key) {
    AsyncKeyNonce out;
    out.key = compute_hmac(message_key, {as_bytes(kAsyncEncryptionKeyLabel)});
    out.nonce = derive_nonce(message_key, kAsyncNonceLabel, {});
    return out;
}

// Changes the chain key in place without moving the counter. Both sides must feed the same id and
// both shared secrets in this order, at the same counter, or every later message key differs.
void mix_prekey_secret(Key32& chain_key, const PrekeyShared& secret, const PrekeyId& id) {
    // Assigning over the old key overwrites it.
    chain_key = compute_hmac(chain_key,
                             {as_bytes(kPrekeyMixLabel), id, secret.x25519_shared.view(), secret.mlkem_shared.view()});
}

Bytes seal_async_inner(Key32& chain_key, std::uint64_t& counter, ByteView plaintext) {
    const std::uint64_t i = counter;
    Key32 message_key;
    Key32 next;
    chain_step(chain_key, message_key, next);
    const AsyncKeyNonce kn = derive_async_key_nonce(message_key);

    ByteWriter header(kChainMessageHeaderSize);
    header.u8(kChainMessageVersion).u64(i);
    // The header is associated data, so an altered version or index makes the tag fail instead of
    // opening under another number.
    const Bytes sealed = seal_aead(kn.key, kn.nonce, header.view(), plaintext);
    ByteWriter out(kChainMessageHeaderSize + sealed.size());
    out.bytes(header.view()).bytes(sealed);

    // Chain key and counter move together, after the output is complete, so an exception while
    // sealing leaves both at index i.
    chain_key = std::move(next);
    counter = i + 1;
    return std::move(out).take();
}

// Keeps the work in two halves, so that the prekey path can try against a mixed copy of the chain
// key with the same code.
std::expected<Bytes, AsyncReceiveError> open_async_inner(Key32& chain_key, std::uint64_t& counter, SkippedKeys& skipped,
                                                         ByteView chain_message) {
    auto opened = try_open_inner(chain_key, counter, skipped, chain_message);
    if (!opened) return std::unexpected(opened.error());
    return apply_inner(*opened, chain_key, counter, skipped);
}

// Returns the envelope without queueing it; the outbox is the caller's to fill. The send chain has
// moved on success, and a channel restored from before this call would use the same index and
// message key again.
std::expected<Bytes, AsyncSealError> seal_async_message(OfflineChannel& channel, ByteView plaintext,
                                                        const PublicPrekey* prekey) {
    // An envelope over the receiver's limit could neither be opened nor kept
    // in the outbox; refuse it before the chain moves.
    if (plaintext.size() > (prekey != nullptr ? kMaxAsyncPlaintextWithPrekeySize : kMaxAsyncPlaintextSize))
        return std::unexpected(AsyncSealError::PlaintextTooLong);
    std::optional<PrekeyEncapsulation> encapsulation;
    if (prekey != nullptr) {
        // Encapsulation comes before mixing because the mix overwrites the chain key and cannot be
        // undone; an unusable prekey must be found while the channel is still untouched.
        encapsulation = seal_to_prekey(*prekey);
        if (!encapsulation) return std::unexpected(AsyncSealError::PrekeyUnusable);
        mix_prekey_secret(channel.send_chain_key, encapsulation->shared, encapsulation->header.id);
    }

    // Taken before seal_async_inner advances the counter, so that n equals the chain index: at
    // counter 4 both are 4, and the counter is then 5.
    const ByteArray<8> n = be64(channel.send_counter);
    const Bytes chain_message = seal_async_inner(channel.send_chain_key, channel.send_counter, plaintext);
    ByteWriter body(1 + kPrekeyHeaderSize + chain_message.size());
    if (encapsulation) {
        body.u8(kBodyWithPrekey).bytes(encode_prekey_header(encapsulation->header));
    } else {
        body.u8(kBodyNoPrekey);
    }
    body.bytes(chain_message);
    // Padding hides the exact length. A 5-byte plaintext without a prekey makes a body of 1 + 9 +
    // 5 + 16 = 31 bytes, which is padded to 256.
    const Bytes padded = pad_frame(body.view());
    return seal_envelope(channel.send_env_key, n, padded);
}

// Moves queued envelopes from an earlier envelope key to the current send_env_key, which must be
// in place before the call. The chain messages inside are carried over unopened, so their indices
// and message keys stay valid.
void reseal_outbox(OfflineChannel& channel, const Key32& sealed_under) {
    for (OutboxEntry& e : channel.outbox) {
        auto padded = open_envelope(sealed_under, e.envelope);
        // An entry that does not open under the given key, for instance one already resealed, is
        // left as it is.
        if (!padded) continue;
        const SecretBytes held(std::move(*padded));
        // The same n is reused, so the number in front of the envelope still matches the chain
        // index inside.
        const Bytes n(e.envelope.begin(), e.envelope.begin() + kEnvelopeCounterSize);
        e.envelope = seal_envelope(channel.send_env_key, n, held.view());
    }
}

// Reads the index without touching the chain or using up a key. The envelope's tag covers it here;
// the chain message's own tag is not checked, so a returned index does not mean the message will
// open.
std::optional<std::uint64_t> received_envelope_index(const OfflineChannel& channel, ByteView envelope) {
    auto padded = open_envelope(channel.recv_env_key, envelope);
    if (!padded) return std::nullopt;
    const SecretBytes held(std::move(*padded));
    const auto body = unpad_frame(held.view());
    if (!body) return std::nullopt;
    const auto chain_message = chain_message_of(*body);
    if (!chain_message) return std::nullopt;
    ByteReader r(*chain_message);
    const auto version = r.u8();
    const auto index = r.u64();
    if (!version || !index || *version != kChainMessageVersion) return std::nullopt;
    return *index;
}

std::optional<PrekeyId> sent_envelope_prekey(const OfflineChannel& channel, ByteView envelope) {
    auto padded = open_envelope(channel.send_env_key, envelope);
    if (!padded) return std::nullopt;
    const SecretBytes held(std::move(*padded));
    const auto body = unpad_frame(held.view());
    // The flag and a full header are enough here; the chain message behind them is not looked at.
    if (!body || body->size() < 1 + kPrekeyHeaderSize || (*body)[0] != kBodyWithPrekey) return std::nullopt;
    const auto header = parse_prekey_header(ByteView(*body).subspan(1, kPrekeyHeaderSize));
    if (!header) return std::nullopt;
    return header->id;
}

// Errors follow the layers: BadEnvelope for the envelope, padding, flag or prekey header,
// UnknownPrekey for an id without a stored secret, and the remaining codes from the chain message.
std::expected<Bytes, AsyncReceiveError> open_async_message(OfflineChannel& channel, ByteView envelope) {
    const auto padded = open_envelope(channel.recv_env_key, envelope);
    if (!padded) return std::unexpected(AsyncReceiveError::BadEnvelope);
    const auto body = unpad_frame(*padded);  // the fill is not examined
    if (!body || body->empty()) return std::unexpected(AsyncReceiveError::BadEnvelope);

    ByteReader r(*body);
    // The empty body was refused above, so this read has a byte to return.
    const std::uint8_t flag = *r.u8();
    if (flag == kBodyNoPrekey)
        return open_async_inner(channel.recv_chain_key, channel.recv_counter, channel.recv_skipped, r.rest());
    if (flag != kBodyWithPrekey || r.remaining() < kPrekeyHeaderSize)
        return std::unexpected(AsyncReceiveError::BadEnvelope);

    const auto header = parse_prekey_header(*r.bytes(kPrekeyHeaderSize));
    const auto secret = channel.prekeys.find(header->id);
    if (secret == channel.prekeys.end()) return std::unexpected(AsyncReceiveError::UnknownPrekey);
    const auto shared = open_with_prekey(secret->second, *header);
    if (!shared) return std::unexpected(AsyncReceiveError::BadEnvelope);

    // The sender mixed at its send counter; mix a copy of the receiving chain
    // key, and keep it only if the message opens.
    Key32 mixed = channel.recv_chain_key;
    // The position matters: if the sender sent index 1 plainly and mixed at 2, a receiver still at
    // 1 mixes too early and gets Unauthentic. Nothing has changed by then, so the same envelope
    // opens once index 1 has been received.
    mix_prekey_secret(mixed, *shared, header->id);
    auto opened = try_open_inner(mixed, channel.recv_counter, channel.recv_skipped, r.rest());
    if (!opened) return std::unexpected(opened.error());
    channel.recv_chain_key = std::move(mixed);
    Bytes plaintext = apply_inner(*opened, channel.recv_chain_key, channel.recv_counter, channel.recv_skipped);
    // Last, because a refused message must leave the prekey for the genuine one. The iterator is
    // still valid, as nothing since the lookup has changed the map.
    channel.prekeys.erase(secret);
    return plaintext;
}

// Applies the same limits as decoding, so that what is written can be read back. The skipped keys
// are left out and are lost on loading; the envelope keys are left out because loading derives
// them again.
std::optional<SecretBytes> encode_offline_channel(const OfflineChannel& channel) {
    if (channel.prekeys.size() > kMaxStoredPrekeys || channel.outbox.size() > kMaxOutboxEntries ||
        channel.peer_prekeys.size() > kMaxPeerPrekeys)
        return std::nullopt;
    // The list is stored as items of one fixed size, which a key of another length would break.
    for (const PublicPrekey& p : channel.peer_prekeys)
        if (p.mlkem_public.size() != kMlKemPublicKeySize) return std::nullopt;
    const bool with_peer_prekeys = !channel.peer_prekeys.empty();
    // The fixed part runs up to the prekey count, 1 + 32 + 8 + 32 + 8 + 4 = 85 bytes, and the
    // added 4 are the outbox count, so an empty channel takes 89.
    std::size_t size = kOfflineChannelFixedSize + channel.prekeys.size() * kEncodedPrekeySecretSize + 4;
    if (with_peer_prekeys) size += 4 + channel.peer_prekeys.size() * kSealedPrekeyPlaintextSize;
    for (const OutboxEntry& e : channel.outbox) {
        if (e.envelope.size() > kMaxEnvelopeSize) return std::nullopt;
        size += kOutboxEntryHeaderSize + e.envelope.size();
    }
    // Reserved to the exact size, so the buffer never moves and leaves no copy.
    ByteWriter w(size);
    w.u8(with_peer_prekeys ? kOfflineChannelWithPeerPrekeysVersion : kOfflineChannelVersion)
        .bytes(channel.send_chain_key)
        .u64(channel.send_counter)
        .bytes(channel.recv_chain_key)
        .u64(channel.recv_counter)
        .u32(static_cast<std::uint32_t>(channel.prekeys.size()));
    for (const SecretBytes& secret : encode_prekey_secrets(channel.prekeys)) w.bytes(secret);
    w.u32(static_cast<std::uint32_t>(channel.outbox.size()));
    for (const OutboxEntry& e : channel.outbox)
        w.u64(e.index).u8(e.delivered ? 1 : 0).u32(static_cast<std::uint32_t>(e.envelope.size())).bytes(e.envelope);
    if (with_peer_prekeys) {
        w.u32(static_cast<std::uint32_t>(channel.peer_prekeys.size()));
        for (const PublicPrekey& p : channel.peer_prekeys) w.bytes(encode_public_prekey(p));
    }
    return SecretBytes(std::move(w).take());
}

// Any short read, unknown version or count over its limit refuses the whole input; no partly
// filled channel is returned.
std::optional<OfflineChannel> decode_offline_channel(const Key32& root, const PublicKey& own, const PublicKey& peer,
                                                     std::uint64_t now, ByteView stored) {
    if (stored.size() < kOfflineChannelFixedSize) return std::nullopt;
    ByteReader r(stored);
    OfflineChannel ch;
    const auto version = r.u8();
    if (!version || (*version != kOfflineChannelVersion && *version != kOfflineChannelWithPeerPrekeysVersion) ||
        !r.read_into(ch.send_chain_key.span()))
        return std::nullopt;
    const auto send_counter = r.u64();
    if (!send_counter || !r.read_into(ch.recv_chain_key.span())) return std::nullopt;
    const auto recv_counter = r.u64();
    const auto k = r.u32();
    // The count is checked before it sizes the reserve below, so a damaged one cannot ask for a
    // huge allocation.
    if (!recv_counter || !k || *k > kMaxStoredPrekeys) return std::nullopt;
    ch.send_counter = *send_counter;
    ch.recv_counter = *recv_counter;

    // These are views into stored, not copies, and are decoded below while it is still there.
    std::vector<ByteView> secrets;
    secrets.reserve(*k);
    for (std::uint32_t i = 0; i < *k; ++i) {
        const auto item = r.bytes(kEncodedPrekeySecretSize);
        if (!item) return std::nullopt;
        secrets.push_back(*item);
    }
    decode_prekey_secrets(ch.prekeys, secrets);
    // Expired secrets go at loading, so a message sealed to one of them is refused afterwards with
    // UnknownPrekey.
    drop_expired_prekeys(ch.prekeys, now);

    const auto m = r.u32();
    if (!m || *m > kMaxOutboxEntries) return std::nullopt;
    ch.outbox.reserve(*m);
    for (std::uint32_t i = 0; i < *m; ++i) {
        const auto index = r.u64();
        const auto delivered = r.u8();
        const auto length = r.u32();
        if (!index || !delivered || !length || *length > kMaxEnvelopeSize) return std::nullopt;
        const auto envelope = r.bytes(*length);
        if (!envelope) return std::nullopt;
        ch.outbox.push_back(OutboxEntry{Bytes(envelope->begin(), envelope->end()), *index, *delivered != 0});
    }
    if (*version == kOfflineChannelWithPeerPrekeysVersion) {
        const auto c = r.u32();
        if (!c || *c > kMaxPeerPrekeys) return std::nullopt;
        for (std::uint32_t i = 0; i < *c; ++i) {
            const auto item = r.bytes(kSealedPrekeyPlaintextSize);
            if (!item) return std::nullopt;
            ch.peer_prekeys.push_back(*decode_public_prekey(*item));
        }
    }
    // Leftover bytes mean the counts and the content disagree.
    if (!r.at_end()) return std::nullopt;

    // own and peer must be given as in new_offline_channel; swapped, the two envelope keys would
    // change places while the stored chain keys stayed put.
    ch.send_env_key = derive_channel_secret(root, kEnvelopeKeyLabel, own);
    ch.recv_env_key = derive_channel_secret(root, kEnvelopeKeyLabel, peer);
    return ch;
}

}  // namespace wendlar
