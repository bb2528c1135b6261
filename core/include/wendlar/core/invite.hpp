// Single-use invites: two people who have never talked become contacts
// through a relay without being online together. The inviter hands out the
// public invite and keeps its secrets; the requester runs a hybrid key
// agreement (X25519 + ML-KEM-768) against the invite and signs the
// transcript; the inviter checks that signature and countersigns. Both end
// with the same session key and pairwise root.
//
// Inviter                                  Requester
//   generate_invite -> encode_invite -> ... decode_invite
//                                           build_invite_request
//   decode_invite_request <- ... <-         encode_invite_request
//   accept_invite_request
// then both: derive_safety_emoji(pairwise root).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/identity.hpp"
#include "wendlar/core/pqkem.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

// Invite: inviter identity key, X25519 public key, ML-KEM public key,
// signature, invite secret.
inline constexpr std::size_t kInviteIdentityOffset = 0;
inline constexpr std::size_t kInviteX25519Offset = 32;
inline constexpr std::size_t kInviteMlKemOffset = 64;
inline constexpr std::size_t kInviteSignatureOffset = kInviteMlKemOffset + kMlKemPublicKeySize;  // 1248
inline constexpr std::size_t kInviteSecretOffset = kInviteSignatureOffset + kSignatureSize;      // 1312
inline constexpr std::size_t kInviteSize = kInviteSecretOffset + 32;                             // 1344

// The inviter signs label || identity key || X25519 key || ML-KEM key; the
// invite secret is not covered.
inline constexpr std::string_view kInviteSignatureLabel = "wendlar/v1/invite-prekey";
inline constexpr std::size_t kInviteSignedSize = kInviteSignatureLabel.size() + 32 + 32 + kMlKemPublicKeySize;  // 1272

// Pending invite: X25519 secret, ML-KEM secret key, ML-KEM public key,
// invite secret.
inline constexpr std::size_t kPendingX25519Offset = 0;
inline constexpr std::size_t kPendingMlKemSecretOffset = 32;
inline constexpr std::size_t kPendingMlKemPublicOffset = kPendingMlKemSecretOffset + kMlKemSecretKeySize;  // 2432
inline constexpr std::size_t kPendingSecretOffset = kPendingMlKemPublicOffset + kMlKemPublicKeySize;       // 3616
inline constexpr std::size_t kPendingInviteSize = kPendingSecretOffset + 32;                               // 3648

// Transcript: inviter identity key, requester identity key, invite X25519
// key, requester's ephemeral X25519 key, invite ML-KEM key, ciphertext.
inline constexpr std::size_t kInviteTranscriptSize = 4 * 32 + kMlKemPublicKeySize + kMlKemCiphertextSize;  // 2400
// Both sides sign label || role byte || transcript.
inline constexpr std::string_view kInviteTranscriptLabel = "wendlar/v1/invite-transcript";
inline constexpr std::size_t kInviteTranscriptSignedSize = kInviteTranscriptLabel.size() + 1 + kInviteTranscriptSize;
enum class InviteRole : std::uint8_t { Request = 0x01, Acceptance = 0x02 };

// Friend request: requester identity key, ephemeral X25519 key, ciphertext,
// signature.
inline constexpr std::size_t kRequestIdentityOffset = 0;
inline constexpr std::size_t kRequestEphemeralOffset = 32;
inline constexpr std::size_t kRequestCiphertextOffset = 64;
inline constexpr std::size_t kRequestSignatureOffset = kRequestCiphertextOffset + kMlKemCiphertextSize;  // 1152
inline constexpr std::size_t kInviteRequestSize = kRequestSignatureOffset + kSignatureSize;              // 1216

// Labels of derive_invite_key: the key that seals friend requests and
// acceptances, and the relay tokens of both.
inline constexpr std::string_view kInviteSealLabel = "wendlar/v1/invite-seal";
inline constexpr std::string_view kInviteRequestLocatorLabel = "wendlar/v1/invite-req-loc";
inline constexpr std::string_view kInviteAcceptanceLocatorLabel = "wendlar/v1/invite-acc-loc";

using InviteTranscript = ByteArray<kInviteTranscriptSize>;

// The public invite. Whoever holds it can derive its seal key and locators.
struct Invite {
    PublicKey identity_public{};
    ByteArray<32> x25519_public{};
    MlKemPublicKey mlkem_public{};
    Signature signature{};
    Key32 invite_secret;

    friend bool operator==(const Invite&, const Invite&) = default;
};

// The inviter's secrets for one open invite.
struct PendingInvite {
    Key32 x25519_secret;  // as drawn; clamped at each use
    MlKemSecretKey mlkem_secret;
    MlKemPublicKey mlkem_public{};
    Key32 invite_secret;

    friend bool operator==(const PendingInvite&, const PendingInvite&) = default;
};

struct NewInvite {
    Invite invite;
    PendingInvite pending;
};

// What a friend request carries.
struct InviteRequestFields {
    PublicKey requester_identity{};
    ByteArray<32> ephemeral_public{};
    MlKemCiphertext ciphertext{};
    Signature signature{};  // role 0x01

    friend bool operator==(const InviteRequestFields&, const InviteRequestFields&) = default;
};

// The requester's result.
struct InviteRequest {
    MlKemCiphertext ciphertext{};
    PublicKey requester_identity{};
    ByteArray<32> ephemeral_public{};
    Signature signature{};  // role 0x01
    InviteTranscript transcript{};
    Key32 pairwise_root;
    Key32 session_key;
    PublicKey inviter_identity{};
};

// The inviter's result.
struct InviteAcceptance {
    Signature signature{};  // role 0x02; the acceptance that goes back
    Key32 pairwise_root;
    Key32 session_key;
    PublicKey requester_identity{};
};

// Fresh X25519 and ML-KEM-768 key pairs, a fresh invite secret, the
// identity's signature.
NewInvite generate_invite(const Identity& identity);

Bytes encode_invite(const Invite& invite);
// Exactly 1,344 bytes, else absent. The signature is not checked here.
std::optional<Invite> decode_invite(ByteView bytes);
SecretBytes encode_pending_invite(const PendingInvite& pending);
// Exactly 3,648 bytes, else absent.
std::optional<PendingInvite> decode_pending_invite(ByteView bytes);
ByteArray<kInviteRequestSize> encode_invite_request(const InviteRequest& request);
// Exactly 1,216 bytes, else absent. The signature is not checked here.
std::optional<InviteRequestFields> decode_invite_request(ByteView bytes);

InviteTranscript build_invite_transcript(ByteView inviter_identity, ByteView requester_identity, ByteView invite_x25519,
                                         ByteView ephemeral_x25519, ByteView mlkem_public, ByteView ciphertext);
Bytes invite_signed_message(InviteRole role, const InviteTranscript& transcript);

// The requester's side. Absent when the invite's signature does not verify
// under its identity key, its ML-KEM key fails its check, or the X25519
// agreement gives zeros.
std::optional<InviteRequest> build_invite_request(const Invite& invite, const Identity& identity);
// The inviter's side: absent for an ephemeral key of small order, a secret
// key that fails its check, or a request signature that does not verify over
// the transcript the inviter rebuilds (so a request made for another invite,
// or with an altered field, is refused). Draws no randomness: the same
// request gives the same acceptance.
std::optional<InviteAcceptance> accept_invite_request(const PendingInvite& pending, const Identity& identity,
                                                      const InviteRequestFields& request);

// HMAC-SHA256(key, label): key = the invite secret.
Key32 derive_invite_key(const Key32& key, std::string_view label);

}  // namespace wendlar
