// Invites as the user handles them: the text that carries the public invite
// (and, optionally, the inviter's relay settings) out of band, the profile's
// list of pending invites whose secrets wait for friend requests, and the
// sealed blob in which requests and acceptances travel over the relay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

// The profile file of the pending-invite list.
inline constexpr std::string_view kInvitesFileName = "invites";
// Invite blobs: nonce || ciphertext || tag, under this associated data.
inline constexpr std::string_view kInviteBlobAad = "wendlar/invite-blob";
inline constexpr std::size_t kInviteBlobNonceSize = 12;
inline constexpr std::size_t kInviteBlobOverhead = kInviteBlobNonceSize + 16;
// The settings form of an invite text starts with a u16 length.
inline constexpr std::size_t kInviteSettingsLengthSize = 2;
inline constexpr std::size_t kMaxInviteSettingsSize = 0xffff;

inline constexpr std::string_view kInviteNotHex = "invite is not valid hex";
inline constexpr std::string_view kMalformedInvite = "malformed invite";

// The profile's open invites, oldest first; each entry is normally one
// encoded pending invite (3,648 bytes), but entries of any length are kept.
using PendingInviteList = std::vector<SecretBytes>;

// A new invite for the profile's identity: its secrets are appended to the
// pending list, and the result is the invite text to hand out, carrying the
// relay settings when a relay is configured. A list that cannot be read is
// kept aside first. An error, and no invite, when the list cannot be saved
// (requests made with the invite would never be found) or the settings do
// not fit an invite.
Result<std::string> create_invite();

// The pending list of the profile; empty when there is none or it cannot be
// read or opened; a damaged tail is dropped.
PendingInviteList load_pending_invites();

// Removes every entry equal to `entry` from the pending list, so that the
// invite accepts no further requests. Nothing happens when it is not there.
Result<void> retire_pending_invite(ByteView entry);

// What an invite text holds.
struct DecodedInviteText {
    std::optional<std::string> settings;  // present in the settings form, maybe empty
    SecretBytes invite;                   // exactly the invite's size
};
Result<DecodedInviteText> decode_invite_text(std::string_view text);

// Whether the invite text carries the relay access key in its settings (a
// "key=" line), in clear for anyone who sees the text or its QR code.
bool invite_carries_relay_key(std::string_view text);
// What the user is told where such an invite is shown.
inline constexpr std::string_view kInviteKeyNote =
    "⚠ This invite also carries your relay's access key, in plain text: anyone who sees it (or its QR code) "
    "can use your relay. Share it only with the person you invite.";

std::string hex_lower(ByteView bytes);
// The byte of pair `pair` (characters 2*pair and 2*pair+1) of a text without
// white space; absent unless both are hex digits.
std::optional<std::uint8_t> next_hex_byte(std::string_view text, std::size_t pair);
Error malformed_invite_error();

// A fresh random nonce, then the AEAD of `plaintext` under `key`.
Result<Bytes> seal_invite_blob(const Key32& key, ByteView plaintext);
// The plaintext, or absent for a blob too short or not sealed under `key`.
std::optional<SecretBytes> open_invite_blob(const Key32& key, ByteView blob);

}  // namespace wendlar
