/*
 * Encrypts and decrypts the messages of one conversation, each under its own key, and renews the
 * keys when the direction of talk turns. The state carries a root key, an optional chain for each
 * direction and the keys of messages passed over. Decryption looks for a stored key first and
 * otherwise works on a copy, which replaces the state once the message has opened. The initiator
 * can send straight after set-up, while the responder must receive a message first.
 */
#include "wendlar/core/ratchet.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "wendlar/core/crypto.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

namespace {

constexpr std::uint8_t kMessageKeyByte = 0x01;
constexpr std::uint8_t kNextChainByte = 0x02;
constexpr std::size_t kMessageKeyMaterialSize = 32 + 12;

Key32 hmac_key(const Key32& key, std::uint8_t byte) {
    auto mac = hmac_sha256(key.view(), {ByteView(&byte, 1)});
    Key32 out(mac);
    wipe(mac);
    return out;
}

// (next chain key, message key) from a chain key.
void step_chain(Key32& chain, Key32& message_key) {
    // Both outputs come from the old chain key, so the message key must be taken before the next
    // line overwrites it.
    message_key = hmac_key(chain, kMessageKeyByte);
    chain = hmac_key(chain, kNextChainByte);
}

// The nonce comes from the message key and is not sent. This needs a message key to seal a single
// message, since a second would repeat both key and nonce.
void derive_message_key_material(const Key32& message_key, Key32& key, Nonce& nonce) {
    Secret<kMessageKeyMaterialSize> okm;
    hkdf_sha256({}, message_key.view(), as_bytes(kRatchetMessageInfo), okm.span());
    ByteReader r(okm.view());
    r.read_into(key.span());
    r.read_into(std::span(nonce));
}

// root, chain <- HKDF(salt = root, ikm = dh, "wendlar/v1/ratchet-rk", 64).
void root_step(Key32& root, const Key32& dh, Key32& chain) {
    // root is salt and output at once; the separate buffer keeps the old value intact until HKDF
    // has read it.
    Secret<64> okm;
    hkdf_sha256(root.view(), dh.view(), as_bytes(kRatchetRootInfo), okm.span());
    ByteReader r(okm.view());
    r.read_into(root.span());
    r.read_into(chain.span());
}

// Binds the header to the ciphertext: a changed ratchet key, pn or n makes the tag fail even when
// the message key is right.
Bytes associated_data_with_header(ByteView associated_data, const RatchetMessage& message) {
    const auto header = encode_ratchet_header(message);
    return concat({associated_data, header});
}

std::optional<Bytes> open_with_message_key(const Key32& message_key, const RatchetMessage& message,
                                           ByteView associated_data) {
    Key32 key;
    Nonce nonce;
    derive_message_key_material(message_key, key, nonce);
    auto plain = open_aead(key, nonce, associated_data_with_header(associated_data, message), message.ciphertext);
    wipe(nonce);
    return plain;
}

// What a receive may change, held apart from the state until it succeeds.
struct Working {
    Key32 own_secret;
    PublicKey own_public;
    Key32 root;
    std::uint32_t ns, nr, pn;
    std::optional<PublicKey> remote_public;
    std::optional<Key32> send_chain;
    std::optional<Key32> recv_chain;
    // Skipped-message keys to store, and how many of them are not in the map yet.
    std::vector<std::pair<SkippedKeyId, Key32>> stored;
    std::size_t stored_new = 0;

    explicit Working(const RatchetState& s)
        : own_secret(s.own_secret), own_public(s.own_public), root(s.root), ns(s.ns), nr(s.nr), pn(s.pn),
          remote_public(s.remote_public), send_chain(s.send_chain), recv_chain(s.recv_chain) {}

    void commit(RatchetState& s) && {
        s.own_secret = std::move(own_secret);
        s.own_public = own_public;
        s.root = std::move(root);
        s.ns = ns;
        s.nr = nr;
        s.pn = pn;
        s.remote_public = remote_public;
        s.send_chain = std::move(send_chain);
        s.recv_chain = std::move(recv_chain);
        for (auto& [id, key] : stored) s.skipped.insert_or_assign(id, std::move(key));
    }
};

// Keys of messages nr to target - 1 of the current receiving chain.
bool skip_message_keys(Working& w, const RatchetState& state, std::uint32_t target) {
    // Saturates instead of wrapping near 2^32. With nr = 2 and 256 skips allowed, target 258
    // passes and 259 is refused.
    const std::uint32_t limit = w.nr > UINT32_MAX - kMaxSkipPerChain ? UINT32_MAX : w.nr + kMaxSkipPerChain;
    if (target > limit) return false;
    // A target behind nr skips nothing. Such a message is then tried with the key at nr, which is
    // the wrong one, and fails to open.
    const std::size_t count = target > w.nr ? target - w.nr : 0;
    if (state.skipped.size() + w.stored_new + count > kMaxSkippedKeys) return false;
    // A responder before its first message has no chain to close, which is no refusal. The caller
    // tests recv_chain itself before it takes a key.
    if (!w.recv_chain) return true;
    while (w.nr < target) {
        SkippedKeyId id{*w.remote_public, w.nr};
        Key32 message_key;
        step_chain(*w.recv_chain, message_key);
        if (!state.skipped.contains(id)) ++w.stored_new;
        w.stored.emplace_back(id, std::move(message_key));
        ++w.nr;
    }
    return true;
}

// Drawn once per process, so hash values differ between runs and must not be stored.
const ByteArray<crypto_shorthash_KEYBYTES>& shorthash_key() {
    static const auto key = random_array<crypto_shorthash_KEYBYTES>();
    return key;
}

}  // namespace

std::size_t SkippedKeyHash::operator()(const SkippedKeyId& id) const noexcept {
    ByteArray<36> in;
    std::memcpy(in.data(), id.ratchet_public.data(), 32);
    store_u32_be(in.data() + 32, id.n);
    std::uint64_t h;
    crypto_shorthash(reinterpret_cast<unsigned char*>(&h), in.data(), in.size(), shorthash_key().data());
    return static_cast<std::size_t>(h);
}

ByteArray<kRatchetHeaderSize> encode_ratchet_header(const RatchetMessage& message) {
    ByteWriter w(kRatchetHeaderSize);
    w.bytes(message.ratchet_public).u32(message.pn).u32(message.n);
    return *ByteReader(w.view()).array<kRatchetHeaderSize>();
}

// Refuses input shorter than the 40 header bytes. An empty ciphertext passes here and is left for
// the opening to judge.
std::optional<RatchetMessage> decode_ratchet_message(ByteView bytes) {
    ByteReader r(bytes);
    RatchetMessage m;
    if (!r.read_into(std::span(m.ratchet_public))) return std::nullopt;
    auto pn = r.u32();
    auto n = r.u32();
    if (!pn || !n) return std::nullopt;
    m.pn = *pn;
    m.n = *n;
    const ByteView rest = r.rest();
    m.ciphertext.assign(rest.begin(), rest.end());
    return m;
}

// The fresh secret and the peer's handshake key give the first sending chain. There is no
// receiving chain until the peer answers with a ratchet key of its own.
RatchetState init_ratchet(const Key32& root, std::span<const std::uint8_t, 32> remote_public) {
    RatchetState s;
    s.own_secret = random_secret<32>();
    s.own_public = x25519_public(s.own_secret);
    s.root = root;
    // No check for an all-zero product here: the handshake has refused a
    // small-order key already.
    const Key32 dh = derive_x25519_shared(s.own_secret, remote_public).value_or(Key32{});
    Key32 chain;
    root_step(s.root, dh, chain);
    s.send_chain = std::move(chain);
    PublicKey remote;
    std::memcpy(remote.data(), remote_public.data(), remote.size());
    s.remote_public = remote;
    return s;
}

// Keeping the handshake secret as ratchet secret lets the first receive reach the same shared
// value as init_ratchet. With no remote key set, that message counts as a turn.
RatchetState init_responder_ratchet(const Key32& root, const Key32& handshake_secret) {
    RatchetState s;
    s.own_secret = handshake_secret;
    s.own_public = x25519_public(s.own_secret);
    s.root = root;
    return s;
}

bool has_sending_chain(const RatchetState& state) noexcept { return state.send_chain.has_value(); }

RatchetMessage encrypt_ratchet_message(RatchetState& state, ByteView plaintext, ByteView associated_data) {
    if (!state.send_chain) throw Fatal("no sending chain yet \xe2\x80\x94 receive a message first");
    Key32 message_key;
    step_chain(*state.send_chain, message_key);
    RatchetMessage m;
    m.ratchet_public = state.own_public;
    m.pn = state.pn;
    // The header takes the old value, 0 for the first message. All header fields must be set
    // before sealing, which authenticates them.
    m.n = state.ns++;
    Key32 key;
    Nonce nonce;
    derive_message_key_material(message_key, key, nonce);
    m.ciphertext = seal_aead(key, nonce, associated_data_with_header(associated_data, m), plaintext);
    wipe(nonce);
    return m;
}

std::optional<Bytes> decrypt_ratchet_message(RatchetState& state, const RatchetMessage& message,
                                             ByteView associated_data) {
    // A key stored for a skipped message is used once, and only if it opens.
    if (auto it = state.skipped.find(SkippedKeyId{message.ratchet_public, message.n}); it != state.skipped.end()) {
        auto plain = open_with_message_key(it->second, message, associated_data);
        if (plain) state.skipped.erase(it);
        return plain;
    }

    Working w(state);
    if (!w.remote_public || *w.remote_public != message.ratchet_public) {
        // The peer has turned the ratchet: close the current receiving chain,
        // then derive a new receiving and a new sending chain.
        if (!skip_message_keys(w, state, message.pn)) return std::nullopt;
        // The old secret with the peer's new key gives the receiving chain; the secret is replaced
        // further down for the sending chain. The skip above had to run on the old nr and remote
        // key: with nr = 1 and pn = 3 it stores keys 1 and 2.
        const auto dh = derive_x25519_shared(w.own_secret, message.ratchet_public);
        if (!dh) return std::nullopt;
        // ns is the length of the sending chain that ends here. Later headers carry it as pn, so
        // that the peer can store the keys it missed.
        w.pn = w.ns;
        w.ns = 0;
        w.nr = 0;
        w.remote_public = message.ratchet_public;
        Key32 chain;
        root_step(w.root, *dh, chain);
        w.recv_chain = std::move(chain);
        w.own_secret = random_secret<32>();
        w.own_public = x25519_public(w.own_secret);
        const auto dh_send = derive_x25519_shared(w.own_secret, *w.remote_public);
        if (!dh_send) return std::nullopt;
        root_step(w.root, *dh_send, chain);
        w.send_chain = std::move(chain);
    }
    if (!skip_message_keys(w, state, message.n)) return std::nullopt;
    if (!w.recv_chain) return std::nullopt;
    Key32 message_key;
    step_chain(*w.recv_chain, message_key);
    ++w.nr;
    auto plain = open_with_message_key(message_key, message, associated_data);
    if (!plain) return std::nullopt;
    // Each refusal above returns before this line, so an altered message costs the receiver no key
    // and no counter.
    std::move(w).commit(state);
    return plain;
}

}  // namespace wendlar
