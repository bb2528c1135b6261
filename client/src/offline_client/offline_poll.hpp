// Collecting what contacts sent through the relay since the last complete
// poll, with the upkeep of both directions: the own queued envelopes go out
// again, fresh one-time prekeys are published when few remain, received
// media is fetched, and the own cover-traffic dummies are burnt.
//
// A mailbox is read a reply at a time: peek, open, store in the history,
// save the channel, and only then pull (and so burn) exactly what was
// stored, until a peek finds the mailbox empty. A poll that stops at any
// point loses nothing: what was not yet stored is still on the relay, and
// what was stored is known by its envelope's digest when it is seen again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

inline constexpr std::uint64_t POLL_LOOKBACK_EPOCHS = 336;
inline constexpr std::size_t PREKEY_LOW_WATER = 3;
inline constexpr std::size_t PREKEY_BATCH = 10;
inline constexpr std::uint64_t PREKEY_LIFETIME_SECS = 1'209'600;
inline constexpr std::uint32_t MAX_MEDIA_CHUNKS = 1'365;
// The most mailbox replies that hold messages one poll reads for one
// contact; what waits beyond them is left for the next poll, and the result
// says so.
inline constexpr std::uint64_t kMaxMailboxRepliesPerPoll = 100;
// A batch of prekeys published in hour h is where senders of hours h and
// h + 1 look, and senders whose clock is up to an hour behind in h + 2. From
// hour h + 3 on the poll takes back what is still there: none of those
// prekeys reached a sender, so their secrets can go.
inline constexpr std::uint64_t kPrekeyReclaimAfterEpochs = 3;
// A prekey a sender can see counts as offered only while it has at least
// this long left; with fewer offered than PREKEY_LOW_WATER a fresh batch is
// published.
inline constexpr std::uint64_t kPrekeyOfferMarginSecs = 2 * 24 * 3600;
// No fresh batch is published while a channel holds this many prekey
// secrets (those taken by a sender are kept until any message sealed to one
// could have arrived), so that the channel file stays small.
inline constexpr std::size_t kPrekeyHeldLimit = 150;
// The text of a media message that could not be fetched or opened.
inline constexpr std::string_view MEDIA_FAILED_TEXT = "📷 photo (couldn\u2019t be downloaded)";

// The profile file of the last hour epoch whose pulls all succeeded:
// 8 bytes, big-endian, not sealed.
inline constexpr std::string_view kPollEpochFileName = "offline-pollepoch";

struct PolledMessage {
    std::string contact;
    std::string id;    // empty when the message carried none
    std::string text;  // for media: the media marker or MEDIA_FAILED_TEXT
    friend bool operator==(const PolledMessage&, const PolledMessage&) = default;
};

// A number of things of one contact's mailbox.
struct ContactCount {
    std::string contact;
    std::uint64_t count = 0;
    friend bool operator==(const ContactCount&, const ContactCount&) = default;
};

// A contact left out of this poll, and why (a channel file that cannot be
// read or opened).
struct RefusedContact {
    std::string contact;
    std::string error;
};

struct OfflinePollResult {
    std::vector<PolledMessage> messages;
    // Messages the contact sent that this profile can never open: ones
    // sealed for the contact's key (only the contact can seal those) that
    // do not open, and ones that later messages passed over and that had
    // not arrived when the channel was saved. Contacts with at least one.
    std::vector<ContactCount> lost;
    // Items under the contact's mailbox not sealed by the contact for this
    // profile (damaged, or left there by anyone who knows the token): no
    // message of the contact's, discarded. An envelope seen before (a send
    // retried, or a copy) is dropped without a word.
    std::vector<ContactCount> discarded;
    std::vector<RefusedContact> refused;
    // Contacts some of whose mailboxes could not be read (the relay did not
    // answer or refused); those hours are read again by the next poll.
    std::vector<std::string> incomplete;
    // The poll read kMaxMailboxRepliesPerPoll replies and left the rest for
    // the next poll.
    bool more_waiting = false;
    std::uint64_t requests = 0;  // relay requests made
    std::uint64_t failed = 0;    // of these, the ones the relay did not answer or refused
    std::string first_failure;
    std::uint64_t queued = 0;  // own envelopes still waiting for the relay afterwards
};

// The error of a poll in which no relay request succeeded: the relay could
// not be reached; absent otherwise.
std::optional<std::string> poll_unreachable_error(const OfflinePollResult& result);

// Counters a caller can show while a poll runs (read from any thread).
struct OfflinePollProgress {
    std::atomic<std::uint64_t> done{0};   // relay requests finished
    std::atomic<std::uint64_t> total{0};  // relay requests planned so far
};

// Polls every contact with a pairwise root, in name order, each under its
// lock, reading every hour from the last complete poll's to the current one
// and always the one before it (for senders whose clock is behind, and
// sends that cross the hour). Every message is stored in the history, with
// the time its sender sent it, before it leaves the relay. A contact whose
// channel file cannot be read or opened is left out and listed in
// `refused`. Fails, before anything is taken from the relay, when the
// contact book or the history cannot be used; later, when a channel cannot
// be saved or a message cannot be stored (what was stored before stays, and
// nothing that was not stored has left the relay). The poll epoch moves only
// past the hours whose mailboxes were read to the end.
Task<Result<OfflinePollResult>> offline_poll(std::string relay, OfflinePollProgress* progress = nullptr);

// The steps of a mailbox reply, after each of which a test may stop the
// poll as a kill would (its hook throws).
enum class PollStep : std::uint8_t { Peeked, Stored, ChannelSaved, Pulled };
using PollStepHook = std::function<void(PollStep)>;
// Puts `hook` in place for the whole process; returns the one it replaces.
PollStepHook replace_poll_step_hook(PollStepHook hook);

}  // namespace wendlar
