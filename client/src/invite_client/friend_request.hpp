// Turning an invite into two pinned contacts. The requester pins the
// inviter at once and leaves a sealed friend request on the relay under a
// locator that only holders of the invite can compute; the inviter later
// collects the requests of its pending invites, checks each, pins the
// requester and leaves a sealed acceptance. Both end with the same pairwise
// root and safety emoji. An invite is used up by the first request it
// accepts.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/relay.hpp"

namespace wendlar {

inline constexpr int FRIEND_REQUEST_MAX_TRIES = 8;
inline constexpr int FRIEND_REQUEST_RETRY_SECS = 5;

inline constexpr std::string_view kNoRelayForInvite =
    "no relay configured, and this invite didn't include one \u2014 set a relay in Settings first";
inline constexpr std::string_view kForgedInvite = "invalid invite (bad prekey signature \u2014 wrong/forged invite)";

// A friend request ready to go to the relay.
struct PreparedInviteRequest {
    std::string inviter_fingerprint;
    std::string safety_emoji;
    std::string relay;
    Bytes blob;  // sealed; only holders of the invite can open it
    RelayToken request_locator{};
};

// One requester accepted by a run: the name it is pinned under (its short
// fingerprint) and the safety emoji of the pair.
struct AcceptedRequest {
    std::string name;
    std::string safety_emoji;

    friend bool operator==(const AcceptedRequest&, const AcceptedRequest&) = default;
};

// The requester's side without network work: decodes and checks the invite,
// saves the relay settings it carries, pins the inviter under `name` and
// seals the request. `relay` empty: the invite's relay, else the configured
// one. Blocking file work; call it off the runtime's threads where that
// matters.
Result<PreparedInviteRequest> prepare_invite_request(const std::string& relay, const std::string& invite_text,
                                                     const std::string& name);

// prepare_invite_request, one deposit, and the three lines of the terminal.
Task<Result<void>> send_invite_request(std::string relay, std::string invite_text, std::string name);

struct FriendRequestRetry {
    int tries = FRIEND_REQUEST_MAX_TRIES;
    std::chrono::milliseconds pause = std::chrono::seconds(FRIEND_REQUEST_RETRY_SECS);
};

// The browser's background deposit: up to `tries` deposits, `pause` apart,
// until one succeeds; the settings are read afresh for every try and the
// outcome goes only to the Tor debug log. Spawn it and do not wait for it.
Task<void> deposit_friend_request(PreparedInviteRequest prepared, FriendRequestRetry retry = {});

// The inviter's side: peeks at the requests of every pending invite on
// `relay`, accepts the first valid one of each, pins the requester, deposits
// the acceptance and retires the invite. A failed peek, acceptance deposit
// or contact save ends the run with its error.
Task<Result<std::vector<AcceptedRequest>>> accept_friend_requests(std::string relay);

}  // namespace wendlar
