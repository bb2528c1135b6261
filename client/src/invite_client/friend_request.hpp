// Turning an invite into two pinned contacts. The requester leaves a sealed
// friend request on the relay under a locator that only holders of the
// invite can compute, and pins the inviter once it is there; the inviter later
// collects the requests of its pending invites, checks each, pins the
// requester and leaves a sealed acceptance. Both end with the same pairwise
// root and safety emoji. An invite is used up by the first request it
// accepts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "invite_client/sent_request.hpp"
#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/identity.hpp"
#include "wendlar/core/relay.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

inline constexpr int FRIEND_REQUEST_MAX_TRIES = 8;
inline constexpr int FRIEND_REQUEST_RETRY_SECS = 5;

inline constexpr std::string_view kNoRelayForInvite =
    "no relay given or configured, and this invite didn't include one \u2014 name one as the command's relay, or "
    "set WENDLAR_RELAY or a relay= line in wendlar.conf (in the browser interface: Settings)";
inline constexpr std::string_view kForgedInvite = "invalid invite (bad prekey signature \u2014 wrong/forged invite)";

inline constexpr std::string_view kInviteAlreadyUsed =
    "this invite was already used: its creator accepted someone else's friend request made with it, so yours "
    "would never be accepted. Nobody was added; ask them for a new invite";

// A friend request ready to go to the relay.
struct PreparedInviteRequest {
    std::string inviter_fingerprint;
    std::string safety_emoji;
    std::string relay;
    Bytes blob;  // sealed; only holders of the invite can open it
    RelayToken request_locator{};
    // The key and work for `relay` when it is the invite's own.
    InviteRelaySettings settings;
    // Pinned once the request is on the relay: the inviter under `name`,
    // with the pair's root.
    std::string name;
    // The request as this profile keeps it: the same at every retry.
    SentRequest sent;
    // For the user: settings of the invite that were left out.
    std::vector<std::string> notes;
};

// One requester accepted by a run: the name it is pinned under (its short
// fingerprint) and the safety emoji of the pair.
struct AcceptedRequest {
    std::string name;
    std::string safety_emoji;

    friend bool operator==(const AcceptedRequest&, const AcceptedRequest&) = default;
};

// The requester's side without network work: decodes and checks the invite
// (a proof-of-work demand above kMaxOutsidePowBits and a name pinned to
// another key are refused), keeps the relay settings it carries (relay,
// access key, work, fallback relay; never its Tor settings, which `notes`
// then mentions) when the user has no relay of their own, and seals the
// request: the one this identity made with this invite before, when it made
// one, else a new one, recorded. `relay` empty: the invite's relay, else the
// configured one. Nobody is pinned yet: the inviter is pinned once the
// request is on the relay. Blocking file work; call it off the runtime's
// threads where that matters.
Result<PreparedInviteRequest> prepare_invite_request(const std::string& relay, const std::string& invite_text,
                                                     const std::string& name);

// prepare_invite_request, a look for the invite's acceptances (an invite
// used by someone else is refused; one that accepted this request needs no
// deposit), one deposit, the inviter's pin, and the lines of the terminal.
Task<Result<void>> send_invite_request(std::string relay, std::string invite_text, std::string name);

struct FriendRequestRetry {
    int tries = FRIEND_REQUEST_MAX_TRIES;
    std::chrono::milliseconds pause = std::chrono::seconds(FRIEND_REQUEST_RETRY_SECS);
};

// The browser's background deposit: up to `tries` tries, `pause` apart, each
// a look for the invite's acceptances and a deposit, until one succeeds,
// which pins the inviter (an invite used by someone else ends it without);
// the settings are read afresh for every try and the outcome goes only to
// the Tor debug log. Spawn it and do not wait for it.
Task<void> deposit_friend_request(PreparedInviteRequest prepared, FriendRequestRetry retry = {});

// The inviter's side: peeks at the requests of every pending invite on
// `relay`, accepts the first valid one of each, pins the requester, deposits
// the acceptance and retires the invite. A failed peek, acceptance deposit
// or contact save ends the run with its error.
Task<Result<std::vector<AcceptedRequest>>> accept_friend_requests(std::string relay);

// Whether a message to the contact `name`, pinned to `key` with `root`, can
// be read: an error saying why not (nothing was sent) while the friend
// request that made the contact waits for its acceptance, or the invite was
// used by someone else; success for every other contact.
Task<Result<void>> check_contact_accepted(std::string name, PublicKey key, Key32 root);

}  // namespace wendlar
