// Sending one message to a contact who need not be online: sealed into the
// contact's offline channel (with a one-time prekey of theirs mixed in when
// the relay has one), queued in the channel's outbox, and every queued
// envelope deposited under this hour's mailbox locator.
#pragma once

#include <cstdint>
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

struct OfflineSendResult {
    std::string id;              // "{unix seconds}-{sequence}"
    std::uint64_t delivered = 0;  // outbox entries the relay accepted during this send
    std::uint64_t queued = 0;     // outbox entries still waiting for the relay after it
    std::string relay_failure;    // the first deposit the relay did not take, if any
};

// The book's entry of that exact name when an offline send can go to it;
// else the send's own refusal: "unknown contact '{}'" or "no pairwise root
// for '{}' yet — connect once first".
Result<Contact> offline_contact(std::string_view contact);

// Sends `body` as a message of `kind` (0x74 text, 0x6D media header) to the
// contact of that exact name through `relay`. Without a valid prekey of the
// current or previous hour the send fails with a "no_prekey" error unless
// `force` is set; when the relay could not be asked for one at all, the
// error says so instead (and nothing is queued) unless `force` is set. A
// delivered count of 0 is a success: the message stays queued for the next
// send or poll (`relay_failure` says why). Records nothing in the history.
Task<Result<OfflineSendResult>> offline_send(std::string relay, std::string contact, Bytes body, std::uint8_t kind,
                                             bool force);

// offline_send of a text; on success the text is recorded as sent.
Task<Result<OfflineSendResult>> offline_send_and_record(std::string relay, std::string contact, std::string text,
                                                        bool force);

// Unix seconds of the last send of this process that delivered at least one
// entry; 0 when none did.
std::uint64_t last_real_send_secs() noexcept;

}  // namespace wendlar
