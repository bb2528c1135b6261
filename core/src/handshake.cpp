/*
 * Runs a hybrid handshake that combines X25519 with ML-KEM and authenticates both sides with
 * Ed25519. The responder generates keys and sends the hello; the initiator answers it with
 * build_handshake_auth; the responder checks that in accept_handshake_auth and returns a confirm,
 * which the initiator verifies. Both sides assemble the same transcript from the hello, the
 * ephemeral key and the ciphertext, and it feeds the signatures as well as the session key.
 * Malformed or forged input gives an empty result, while a layout of the wrong length inside the
 * program throws Fatal. The pairwise root and the safety emoji are then derived from the session
 * key.
 */
#include "wendlar/core/handshake.hpp"

#include <array>

#include "wendlar/core/crypto.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

namespace {

// Copies a fixed-size layout that a ByteWriter built.
template <std::size_t N>
ByteArray<N> fixed(const Bytes& built) {
    // A mismatch means that a caller's layout disagrees with its size constant. The check also
    // guarantees that the read below yields a value.
    if (built.size() != N) throw Fatal("internal: fixed-size layout built with the wrong length");
    return *ByteReader(built).array<N>();
}

// Indexed by a four-bit value, so it needs exactly sixteen entries. The order is part of the
// protocol: two peers with differently ordered tables would show different emoji for the same
// root.
constexpr std::array<std::string_view, 16> kEmoji = {
    "\xf0\x9f\xa6\x8a",  //  0 U+1F98A fox
    "\xf0\x9f\x90\xa2",  //  1 U+1F422 turtle
    "\xf0\x9f\x8c\x8a",  //  2 U+1F30A water wave
    "\xf0\x9f\x94\xa5",  //  3 U+1F525 fire
    "\xf0\x9f\x8c\xb2",  //  4 U+1F332 evergreen tree
    "\xe2\x9a\x93",      //  5 U+2693  anchor
    "\xf0\x9f\x8d\x80",  //  6 U+1F340 four leaf clover
    "\xf0\x9f\x8c\x99",  //  7 U+1F319 crescent moon
    "\xe2\xad\x90",      //  8 U+2B50  star
    "\xf0\x9f\x8e\xb2",  //  9 U+1F3B2 game die
    "\xf0\x9f\x94\x91",  // 10 U+1F511 key
    "\xf0\x9f\x8e\xb8",  // 11 U+1F3B8 guitar
    "\xf0\x9f\x8d\x8e",  // 12 U+1F34E red apple
    "\xf0\x9f\xa7\xad",  // 13 U+1F9ED compass
    "\xf0\x9f\xa6\x89",  // 14 U+1F989 owl
    "\xf0\x9f\x90\xb3",  // 15 U+1F433 spouting whale
};

}  // namespace

HandshakeKeys generate_handshake_keys() {
    HandshakeKeys keys;
    keys.x25519_secret = random_secret<32>();
    const auto own_public = x25519_public(keys.x25519_secret);
    MlKemKeyPair kem = mlkem_generate();
    keys.mlkem_secret = std::move(kem.secret_key);
    keys.mlkem_public = kem.public_key;
    // The X25519 key goes first and the ML-KEM key after it; encapsulate_hybrid reads them back in
    // this order.
    ByteWriter w(kHelloSize);
    w.bytes(own_public).bytes(keys.mlkem_public);
    keys.hello = fixed<kHelloSize>(w.view());
    return keys;
}

// Only the total length is checked, so callers must pass each part at its proper size and in this
// order. The arguments share one type, and the compiler would not notice a swap.
Transcript build_handshake_transcript(ByteView responder_x25519, ByteView ephemeral_x25519, ByteView mlkem_public,
                                      ByteView ciphertext) {
    ByteWriter w(kTranscriptSize);
    w.bytes(responder_x25519).bytes(ephemeral_x25519).bytes(mlkem_public).bytes(ciphertext);
    return fixed<kTranscriptSize>(w.view());
}

// Both sides sign the same transcript. The role byte, 0 for the initiator and 1 for the responder,
// keeps one side's signature from passing as the other's.
Bytes handshake_signed_message(HandshakeRole role, const Transcript& transcript) {
    ByteWriter w(kHandshakeSignedSize);
    w.text(kHandshakeSignatureLabel).u8(static_cast<std::uint8_t>(role)).bytes(transcript);
    return std::move(w).take();
}

std::optional<HybridEncapsulation> encapsulate_hybrid(ByteView hello) {
    ByteReader r(hello);
    const auto responder_x25519 = r.bytes(kX25519KeySize);
    const auto mlkem_public = r.bytes(kMlKemPublicKeySize);
    // Requires the exact length, which build_handshake_auth relies on when it slices the same
    // hello.
    if (!responder_x25519 || !mlkem_public || !r.at_end()) return std::nullopt;

    const Key32 ephemeral = random_secret<32>();
    const auto x25519_shared = derive_x25519_shared(ephemeral, *responder_x25519);
    // Empty for a peer key of small order, such as 32 zero bytes, which would give a shared secret
    // that does not depend on the ephemeral key.
    if (!x25519_shared) return std::nullopt;
    auto kem = mlkem_encapsulate(*mlkem_public);
    if (!kem) return std::nullopt;

    HybridEncapsulation out;
    out.ciphertext = kem->ciphertext;
    out.ephemeral_public = x25519_public(ephemeral);
    const Transcript transcript = build_handshake_transcript(*responder_x25519, out.ephemeral_public, *mlkem_public,
                                                             out.ciphertext);
    out.session_key = derive_hybrid_session_key(*x25519_shared, kem->shared_secret, transcript);
    return out;
}

std::optional<InitiatorHandshake> build_handshake_auth(ByteView hello, const Identity& identity) {
    auto enc = encapsulate_hybrid(hello);
    if (!enc) return std::nullopt;
    InitiatorHandshake out;
    // Rebuilt from the hello because the encapsulation result does not carry the transcript. The
    // slices are in range because encapsulate_hybrid has already accepted the length.
    out.transcript = build_handshake_transcript(hello.subspan(kHelloX25519Offset, kX25519KeySize),
                                                enc->ephemeral_public, hello.subspan(kHelloMlKemOffset),
                                                enc->ciphertext);
    out.auth.signature = identity.sign(handshake_signed_message(HandshakeRole::Initiator, out.transcript));
    out.auth.ciphertext = enc->ciphertext;
    out.auth.ephemeral_public = enc->ephemeral_public;
    out.auth.identity_public = identity.public_key();
    out.session_key = std::move(enc->session_key);
    return out;
}

Bytes encode_handshake_auth(const HandshakeAuth& auth) {
    ByteWriter w(kHandshakeAuthSize);
    w.bytes(auth.ephemeral_public).bytes(auth.ciphertext).bytes(auth.identity_public).bytes(auth.signature);
    return std::move(w).take();
}

// Checks lengths only; whether the keys and the signature are valid is settled in
// accept_handshake_auth.
std::optional<HandshakeAuth> decode_handshake_auth(ByteView bytes) {
    ByteReader r(bytes);
    HandshakeAuth auth;
    if (!r.read_into(std::span(auth.ephemeral_public)) || !r.read_into(std::span(auth.ciphertext)) ||
        !r.read_into(std::span(auth.identity_public)) || !r.read_into(std::span(auth.signature)) || !r.at_end())
        return std::nullopt;
    return auth;
}

namespace {
Transcript responder_transcript(const HandshakeKeys& keys, ByteView ciphertext, ByteView ephemeral_public) {
    // The hello carries the X25519 public key of keys.x25519_secret as it was sent.
    return build_handshake_transcript(ByteView(keys.hello).subspan(kHelloX25519Offset, kX25519KeySize),
                                      ephemeral_public, keys.mlkem_public, ciphertext);
}
}  // namespace

std::optional<Key32> decapsulate_hybrid(const HandshakeKeys& keys, ByteView ciphertext, ByteView ephemeral_public) {
    // Tested up front so that a wrong size gives an empty result; the transcript builder would
    // throw on a wrong total.
    if (ciphertext.size() != kMlKemCiphertextSize || ephemeral_public.size() != kX25519KeySize) return std::nullopt;
    const auto x25519_shared = derive_x25519_shared(keys.x25519_secret, ephemeral_public);
    if (!x25519_shared) return std::nullopt;
    // ML-KEM answers an altered ciphertext of the right size with an unrelated secret instead of
    // an error. Success here therefore does not show that both sides hold the same key; the
    // signature over the transcript does that.
    const auto mlkem_shared = mlkem_decapsulate(keys.mlkem_secret, ciphertext);
    if (!mlkem_shared) return std::nullopt;
    return derive_hybrid_session_key(*x25519_shared, *mlkem_shared,
                                     responder_transcript(keys, ciphertext, ephemeral_public));
}

std::optional<ResponderHandshake> accept_handshake_auth(HandshakeKeys keys, const HandshakeAuth& auth,
                                                        const Identity& identity) {
    // `keys` is this function's own; its secrets are wiped when it returns,
    // except the X25519 secret, which moves into the result on success.
    const Transcript transcript = responder_transcript(keys, auth.ciphertext, auth.ephemeral_public);
    // Verified before any secret key is used. The transcript holds the responder's own hello, so
    // an authentication made for another hello fails here.
    if (!verify_ed25519(auth.identity_public, handshake_signed_message(HandshakeRole::Initiator, transcript),
                        auth.signature))
        return std::nullopt;
    auto session_key = decapsulate_hybrid(keys, auth.ciphertext, auth.ephemeral_public);
    if (!session_key) return std::nullopt;

    ResponderHandshake out;
    out.session_key = std::move(*session_key);
    out.peer_identity = auth.identity_public;
    out.confirm_signature = identity.sign(handshake_signed_message(HandshakeRole::Responder, transcript));
    out.own_identity = identity.public_key();
    // Moved last, since the decapsulation above still needs it.
    out.x25519_secret = std::move(keys.x25519_secret);
    return out;
}

HandshakeConfirm encode_handshake_confirm(const ResponderHandshake& responder) {
    ByteWriter w(kConfirmSize);
    w.bytes(responder.own_identity).bytes(responder.confirm_signature);
    return fixed<kConfirmSize>(w.view());
}

// The identity returned is the one the confirm itself carries. The signature proves possession of
// that key for this transcript; whether it belongs to the expected peer is for the caller to
// decide.
std::optional<PublicKey> check_handshake_confirm(const InitiatorHandshake& initiator, ByteView confirm) {
    ByteReader r(confirm);
    const auto identity = r.array<kPublicKeySize>();
    const auto signature = r.bytes(kSignatureSize);
    if (!identity || !signature || !r.at_end()) return std::nullopt;
    if (!verify_ed25519(*identity, handshake_signed_message(HandshakeRole::Responder, initiator.transcript),
                        *signature))
        return std::nullopt;
    return identity;
}

// The order of the two secrets is fixed, and both have the same type, so swapping them would
// compile and silently give another key. Having the transcript in `info` ties the key to this
// exchange.
Key32 derive_hybrid_session_key(const Key32& x25519_shared, const Key32& mlkem_shared, ByteView transcript) {
    SecretBytes ikm(concat({x25519_shared.view(), mlkem_shared.view()}));
    const Bytes info = concat({as_bytes(kHybridKemInfo), transcript});
    return hkdf_sha256_key({}, ikm, info);
}

// The root comes from a one-way function, so it does not reveal the session key.
Key32 derive_pairwise_root(const Key32& session_key) {
    auto mac = hmac_sha256(session_key.view(), {as_bytes(kPairwiseRootLabel)});
    Key32 out(mac);
    wipe(mac);
    return out;
}

std::string derive_safety_emoji(const Key32& pairwise_root) {
    const Key32 okm = hkdf_sha256_key({}, pairwise_root.view(), as_bytes(kSafetyEmojiInfo));
    std::string out;
    out.reserve(16 * 4 + 15);
    for (std::size_t i = 0; i < 8; ++i) {
        if (i > 0) out += ' ';
        // The high half of each byte comes first: 0x5b gives entry 5, the anchor, then entry 11,
        // the guitar. Eight bytes make sixteen emoji, at most 16 * 4 bytes plus 15 spaces.
        out += kEmoji[okm[i] >> 4];
        out += ' ';
        out += kEmoji[okm[i] & 0x0f];
    }
    return out;
}

}  // namespace wendlar
