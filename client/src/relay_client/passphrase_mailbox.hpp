// The passphrase mailbox: two people who share a passphrase leave sealed
// texts for each other on a relay, under a token that changes every hour.
// No identity or contact is involved; a pull burns what it takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "chat/output.hpp"
#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

// Blob: nonce (12) | ChaCha20-Poly1305 of the message with its tag (16).
inline constexpr std::size_t kMailboxNonceSize = 12;
inline constexpr std::size_t kMailboxTagSize = 16;
inline constexpr std::size_t kMailboxOverhead = kMailboxNonceSize + kMailboxTagSize;
inline constexpr std::string_view kMailboxAssociatedData = "wendlar/mailbox";
inline constexpr std::uint64_t kMailboxEpochSecs = 3600;
// From this many proof-of-work bits on, a send says that it is working.
inline constexpr std::uint8_t kPowNoticeBits = 16;

struct MailboxRelay {
    std::string relay;  // as typed on the command line
    Key32 queue_secret;
    std::optional<Key32> access_key;
    std::uint8_t pow_bits = 20;
};

// The mailbox of `passphrase` on `relay`, with the relay settings of this
// process.
MailboxRelay mailbox_relay(const std::string& relay, const std::string& passphrase);

// The sealed blob of one message; fails only with a failing random source.
Result<Bytes> seal_mailbox_message(const Key32& box_key, std::string_view message);
// The message of a blob, or nothing when it does not open.
std::optional<Bytes> open_mailbox_blob(const Key32& box_key, ByteView blob);

// Seals `message` and deposits it under the token of the hour of `now`.
Task<Result<void>> mailbox_send(std::string message, MailboxRelay to, std::uint64_t now, LineSink& out);
// Pulls the tokens of the hour of `now` and of the hour before, printing
// every message that opens.
Task<Result<void>> mailbox_recv(MailboxRelay from, std::uint64_t now, LineSink& out);

}  // namespace wendlar
