// The friend requests a requester has made, kept in the profile file
// "friend-requests" (sealed at rest): one per invite and identity, so that
// sending again (a retry, a second click) sends the very same request, with
// the same secrets and so the same safety emoji; and so that a contact added
// through an invite is known to wait for the inviter's acceptance, which is
// looked for on the relay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "relay_client/relay_client.hpp"
#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/identity.hpp"
#include "wendlar/core/invite.hpp"
#include "wendlar/core/secret.hpp"

namespace wendlar {

inline constexpr std::string_view kSentRequestsFileName = "friend-requests";

// The access key and proof-of-work bits that an invite gives for its relay.
struct InviteRelaySettings {
    // The exchange runs on the relay the invite names: with the key and bits
    // it gives, where it gives them (else the configured ones, read at each
    // request).
    bool invite_relay = false;
    std::optional<Key32> access_key;
    std::optional<std::uint8_t> pow_bits;
};

// A request to `relay` under `token` for the friend-request exchange.
RelayTarget invite_exchange_target(const std::string& relay, const InviteRelaySettings& settings,
                                   const RelayToken& token);

struct SentRequest {
    SecretBytes invite;  // the invite's bytes, its secret included
    ByteArray<kInviteRequestSize> request{};
    Key32 root;
    bool accepted = false;  // the inviter's acceptance of this request was seen
    // Where the request was last deposited, and so where its acceptance is.
    std::string relay;
    InviteRelaySettings settings;

    PublicKey inviter_key() const;
    PublicKey requester_key() const;
};

// The record of the request that this profile's `requester` made with
// `invite` when there is one; otherwise `fresh` (made from that invite),
// recorded now. The result is the request to send.
Result<SentRequest> remember_sent_request(const PublicKey& requester, SentRequest fresh);

// Replaces the record of the same invite and requester (the relay it went
// to, whether it was accepted).
Result<void> update_sent_request(const SentRequest& request);

// The request whose acceptance has not been seen yet that made the contact
// pinned to `inviter` with `root`; none when the contact did not come from
// an invite of this profile's requests, or was accepted (or the record
// cannot be read: it is then kept aside, with a warning).
std::optional<SentRequest> unanswered_request(const PublicKey& inviter, const Key32& root);

enum class RequestAnswer {
    Waiting,         // no acceptance on the relay
    Accepted,        // the inviter accepted this very request
    TakenByAnother,  // an acceptance is there, for another request: the invite was used
};

// Peeks at the invite's acceptances where the request went and tells which
// of the three holds. A relay that cannot be asked is the error.
Task<Result<RequestAnswer>> look_for_acceptance(const SentRequest& request);

}  // namespace wendlar
