// The relay request as it travels in a frame: the 88-byte header, the texts
// of the relay's refusals, and the short token form of log and status lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/frame.hpp"
#include "wendlar/core/bytes.hpp"
#include "wendlar/core/relay.hpp"

namespace wendlar {

// token (32) | time u64 | random u64 | nonce u64 | capability (32)
inline constexpr std::size_t kRelayTokenOffset = 0;
inline constexpr std::size_t kRelayTimeOffset = 32;
inline constexpr std::size_t kRelayRandomOffset = 40;
inline constexpr std::size_t kRelayNonceOffset = 48;
inline constexpr std::size_t kRelayCapabilityOffset = 56;
inline constexpr std::size_t RELAY_HEADER_LEN = 88;

// A deposit frame carries the header and the blob, so no blob is longer.
inline constexpr std::size_t kMaxDepositBlob = kMaxFramePayload - RELAY_HEADER_LEN;
static_assert(kMaxDepositBlob == 65448);

// Refusals that come before the store looks at a request.
inline constexpr std::string_view kRelayMalformed = "malformed";  // payload shorter than the header
inline constexpr std::string_view kRelayUnknown = "unknown";      // not a request kind
// A pull whose burn could not be written to the store's disk: its blobs stay
// queued.
inline constexpr std::string_view kRelayUnavailable = "unavailable";

// The header in the order above, integers big-endian.
void write_relay_header(ByteWriter& out, const RelayRequest& request);
// The request in the first RELAY_HEADER_LEN bytes; absent when shorter.
std::optional<RelayRequest> parse_relay_header(ByteView payload);

// The body of a pull that takes at most `most` blobs from the front of the
// token's queue: the count as a u32, big-endian. It is not bound into the
// proof of work or the capability, so a relay that reads no body still takes
// the request (and hands out all that fits one reply).
inline constexpr std::size_t kPullCountBodySize = 4;
Bytes pull_count_body(std::uint32_t most);
// The most blobs a pull's body asks for: no limit (kPullAllThatFits) for an
// empty body; absent for a body of another form.
std::optional<std::uint64_t> parse_pull_count_body(ByteView body);

// The first 4 bytes of the token as 8 lower-case hex digits.
std::string token_prefix(const RelayToken& token);

// The wall clock in Unix seconds; 0 before 1970.
std::uint64_t relay_unix_now();

}  // namespace wendlar
