// The hybrid (X25519 + ML-KEM-768) handshake that opens every live session,
// authenticated by both identities over a transcript of what was exchanged;
// the pairwise root and the safety emoji derived from its session key.
//
// Responder (listening side)              Initiator (connecting side)
//   generate_handshake_keys -> hello  ->    build_handshake_auth
//   accept_handshake_auth   <- auth   <-    encode_handshake_auth
//   encode_handshake_confirm -> confirm ->  check_handshake_confirm
// then both: derive_pairwise_root(session key), derive_safety_emoji(root).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/identity.hpp"
#include "wendlar/core/pqkem.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

inline constexpr std::size_t kX25519KeySize = 32;

// Hello: responder's X25519 public key, ML-KEM-768 encapsulation key.
inline constexpr std::size_t kHelloX25519Offset = 0;
inline constexpr std::size_t kHelloMlKemOffset = 32;
inline constexpr std::size_t kHelloSize = kX25519KeySize + kMlKemPublicKeySize;  // 1216

// Authentication: ephemeral X25519 key, ML-KEM ciphertext, initiator's
// identity key, its signature (role 0x00).
inline constexpr std::size_t kAuthEphemeralOffset = 0;
inline constexpr std::size_t kAuthCiphertextOffset = 32;
inline constexpr std::size_t kAuthIdentityOffset = 1120;
inline constexpr std::size_t kAuthSignatureOffset = 1152;
inline constexpr std::size_t kHandshakeAuthSize = 1216;

// Confirm: responder's identity key, its signature (role 0x01).
inline constexpr std::size_t kConfirmIdentityOffset = 0;
inline constexpr std::size_t kConfirmSignatureOffset = 32;
inline constexpr std::size_t kConfirmSize = kPublicKeySize + kSignatureSize;  // 96

// Transcript: responder's X25519 key, ephemeral X25519 key, encapsulation
// key, ciphertext.
inline constexpr std::size_t kTranscriptSize = 2 * kX25519KeySize + kMlKemPublicKeySize + kMlKemCiphertextSize;  // 2336

// Signed message: label || role byte || transcript.
inline constexpr std::string_view kHandshakeSignatureLabel = "wendlar/handshake-auth/v1";
inline constexpr std::size_t kHandshakeSignedSize = kHandshakeSignatureLabel.size() + 1 + kTranscriptSize;  // 2362
enum class HandshakeRole : std::uint8_t { Initiator = 0x00, Responder = 0x01 };

// HKDF info prefix of the session key (followed by the transcript); also the
// combiner of the invites.
inline constexpr std::string_view kHybridKemInfo = "wendlar/v1/hybrid-kem";
inline constexpr std::string_view kPairwiseRootLabel = "wendlar/v1/pairwise-root";
inline constexpr std::string_view kSafetyEmojiInfo = "wendlar/v1/hybrid-kemsas";

using Hello = ByteArray<kHelloSize>;
using Transcript = ByteArray<kTranscriptSize>;
using HandshakeConfirm = ByteArray<kConfirmSize>;

// The responder's keys for one handshake; accept_handshake_auth consumes them.
struct HandshakeKeys {
    Key32 x25519_secret;  // as drawn; clamped at each use
    MlKemSecretKey mlkem_secret;
    MlKemPublicKey mlkem_public{};
    Hello hello{};

    HandshakeKeys() = default;
    HandshakeKeys(HandshakeKeys&&) noexcept = default;
    HandshakeKeys& operator=(HandshakeKeys&&) noexcept = default;
    HandshakeKeys(const HandshakeKeys&) = delete;
    HandshakeKeys& operator=(const HandshakeKeys&) = delete;
};

struct HybridEncapsulation {
    MlKemCiphertext ciphertext{};
    ByteArray<kX25519KeySize> ephemeral_public{};
    Key32 session_key;
};

struct HandshakeAuth {
    Signature signature{};
    MlKemCiphertext ciphertext{};
    ByteArray<kX25519KeySize> ephemeral_public{};
    PublicKey identity_public{};
};

struct InitiatorHandshake {
    HandshakeAuth auth;
    Key32 session_key;
    Transcript transcript{};  // kept to check the confirm
};

struct ResponderHandshake {
    Key32 session_key;
    PublicKey peer_identity{};      // the initiator's
    Signature confirm_signature{};  // role 0x01
    PublicKey own_identity{};
    Key32 x25519_secret;  // the hello's key: the responder's first ratchet key
};

HandshakeKeys generate_handshake_keys();

// The transcript and the message each side signs over it.
Transcript build_handshake_transcript(ByteView responder_x25519, ByteView ephemeral_x25519, ByteView mlkem_public,
                                      ByteView ciphertext);
Bytes handshake_signed_message(HandshakeRole role, const Transcript& transcript);

// The initiator's key agreement against a hello: absent for a hello of the
// wrong length, an X25519 key of small order, or an encapsulation key that
// fails its check.
std::optional<HybridEncapsulation> encapsulate_hybrid(ByteView hello);
// encapsulate_hybrid, then the role-0x00 signature over the transcript.
std::optional<InitiatorHandshake> build_handshake_auth(ByteView hello, const Identity& identity);

Bytes encode_handshake_auth(const HandshakeAuth& auth);
// Exactly 1216 bytes, else absent. The signature is not checked here.
std::optional<HandshakeAuth> decode_handshake_auth(ByteView bytes);

// The responder's session key from its keys and the initiator's values
// (accept_handshake_auth's, once the signature holds): absent for values of
// the wrong length or an ephemeral key of small order. A ciphertext that was not made
// for these keys gives an unrelated key (ML-KEM's implicit rejection).
std::optional<Key32> decapsulate_hybrid(const HandshakeKeys& keys, ByteView ciphertext, ByteView ephemeral_public);
// Checks the initiator's signature, then decapsulates and signs with role
// 0x01. The keys are consumed: on failure everything in them is wiped.
std::optional<ResponderHandshake> accept_handshake_auth(HandshakeKeys keys, const HandshakeAuth& auth,
                                                        const Identity& identity);

// The confirm: the responder's identity key and its signature.
HandshakeConfirm encode_handshake_confirm(const ResponderHandshake& responder);
// The responder's identity key when `confirm` is 96 bytes whose signature
// verifies over the kept transcript with role 0x01; absent otherwise.
std::optional<PublicKey> check_handshake_confirm(const InitiatorHandshake& initiator, ByteView confirm);

// The session key of a hybrid exchange: HKDF-SHA256 without salt over the
// X25519 secret || the ML-KEM secret, with info "wendlar/v1/hybrid-kem" ||
// transcript. Used for the live handshake's transcript and the invites'.
Key32 derive_hybrid_session_key(const Key32& x25519_shared, const Key32& mlkem_shared, ByteView transcript);

// HMAC-SHA256(session key, "wendlar/v1/pairwise-root").
Key32 derive_pairwise_root(const Key32& session_key);
// 16 emoji joined by single spaces, from the first 8 bytes of
// HKDF(no salt, root, "wendlar/v1/hybrid-kemsas"), high nibble first.
std::string derive_safety_emoji(const Key32& pairwise_root);

}  // namespace wendlar
