// Sending one message to a contact who need not be online: sealed into the
// contact's offline channel (with a one-time prekey of theirs mixed in when
// the relay has one), queued in the channel's outbox, and every queued
// envelope deposited under this hour's mailbox locator.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "wendlar/core/bytes.hpp"
#include "wendlar/core/error.hpp"
#include "wendlar/core/keystore.hpp"

namespace wendlar {

// A send is refused while this many outbox entries are undelivered.
inline constexpr std::size_t OUTBOX_LIMIT = 256;

// The beginning of the error of a send that found no one-time prekey and
// was not forced; callers switch to their force prompt on it.
inline constexpr std::string_view kNoPrekeyErrorPrefix = "no_prekey";

// A prekey of the contact kept from an earlier pull serves a later message
// only while it has more than this long left.
inline constexpr std::uint64_t kPeerPrekeyUseMarginSecs = 3600;

struct OfflineSendResult {
    std::string id;               // new_message_id of the send
    std::uint64_t delivered = 0;  // outbox entries the relay accepted during this send
    std::uint64_t queued = 0;     // outbox entries still waiting for the relay after it
    std::string relay_failure;    // the first deposit the relay did not take, if any
};

// The book's entry of that exact name when an offline send can go to it;
// else the send's own refusal: "unknown contact '{}'" or "no pairwise root
// for '{}' yet — connect once first".
Result<Contact> offline_contact(std::string_view contact);

// The id of a message sent at `now_secs`: "{unix seconds}-{128 random bits
// in decimal}", unique across processes and contacts; the receiver dates
// the message by its seconds.
std::string new_message_id(std::uint64_t now_secs);

// Sends `body` as a message of `kind` (0x74 text, 0x6D media header) to the
// contact of that exact name through `relay`. Each message mixes in a
// one-time prekey of the contact's, used for it alone: one kept in the
// channel from an earlier pull, or, when none is kept, one of the batch
// that a pull of the current or previous hour brings (the rest of which the
// channel keeps). Without one the send fails with a "no_prekey" error
// unless `force` is set; when the relay could not be asked for one at all,
// the error says so instead (and nothing is queued) unless `force` is set.
// `history_text`, when given, is recorded in the history as sent once the
// message is queued and before it goes to the relay, so that the contact
// never reads what the history lacks; a history that cannot be written
// refuses the send. A delivered count of 0 is a success: the message stays
// queued for the next send or poll (`relay_failure` says why).
Task<Result<OfflineSendResult>> offline_send(std::string relay, std::string contact, Bytes body, std::uint8_t kind,
                                             bool force, std::optional<std::string> history_text = std::nullopt);

// offline_send of a text, recorded as sent.
Task<Result<OfflineSendResult>> offline_send_and_record(std::string relay, std::string contact, std::string text,
                                                        bool force);

// The steps of a send after which a test may stop it as a kill would (its
// hook throws): the message queued and in the history; the deposits made.
enum class SendStep : std::uint8_t { Queued, Deposited };
using SendStepHook = std::function<void(SendStep)>;
// Puts `hook` in place for the whole process; returns the one it replaces.
SendStepHook replace_send_step_hook(SendStepHook hook);

// Unix seconds of the last send of this process that delivered at least one
// entry; 0 when none did.
std::uint64_t last_real_send_secs() noexcept;

}  // namespace wendlar
