// Disappearing messages: a timer per contact, kept in the profile file
// "disappear-{file-name form of the contact}" as decimal seconds, and the
// purge of the conversation's messages older than the timer together with
// the media files they name. Also the forgetting of a contact (`remove`).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wendlar/core/error.hpp"

namespace wendlar {

class HistoryDb;

// "wendlar-{profile}-disappear-{file-name form of contact}.bin".
std::string disappear_file_path(std::string_view contact);

// The contact's timer in seconds; 0 (off) when there is no file or its text,
// trimmed, is not an unsigned decimal number (an optional "+") that fits.
std::uint64_t read_disappear_secs(std::string_view contact);

// Stores the timer (decimal digits only), or removes the file for 0. Refused
// while another contact of the book has the same file-name form ("a b" and
// "a_b"): the two would share one timer file and one timer would purge both
// conversations. Write errors are returned for the caller to report or not.
// A contact book that does not open is an internal failure (Fatal).
Result<void> write_disappear_secs(std::string_view contact, std::uint64_t secs);

// Messages stamped before this many milliseconds since the epoch have
// expired: now (whole seconds) minus the timer, both in milliseconds with
// saturating arithmetic, and 0 when the timer reaches back past the epoch.
std::uint64_t purge_cutoff_ms(std::uint64_t now_secs, std::uint64_t timer_secs) noexcept;

// Messages of `contact` stamped before this many milliseconds since the
// epoch have expired by now; absent while its timer is off. For readers
// that must not show what a purge would delete, whether or not it ran.
std::optional<std::int64_t> expired_before_ms(std::string_view contact);

// Deletes the contact's expired messages and then the media files that they
// name. Nothing happens without a timer. Errors are not reported. Run before a
// conversation is shown or new messages of it are fetched, and after its
// timer changes.
void purge_expired_messages(std::string_view contact);
// The same against `db`, at the wall-clock second `now_secs`.
void purge_expired_messages(HistoryDb& db, std::string_view contact, std::uint64_t now_secs);

// Removes the media files named by the texts of deleted messages, except
// those in `keep`; a file that is missing or cannot be removed is passed
// over.
void delete_media_of(const std::vector<std::string>& texts, const std::set<std::string, std::less<>>& keep = {});

// The media id named by a stored text: what stands between a leading 0x02
// and the next 0x02; absent for other texts.
std::optional<std::string_view> media_id_of(std::string_view text) noexcept;

// A text that came from a peer, as it may be stored: a leading 0x02 becomes
// U+FFFD, so that only the program's own media records read as media (and
// no peer can name a media file that removing its message would delete).
std::string received_text_for_history(std::string_view text);

// The media ids that the stored messages of `contacts` name: files that
// forgetting some other contact must leave in place. Absent when one of
// those histories cannot be read: what it names is not known, so no media
// file may go.
std::optional<std::set<std::string, std::less<>>> media_ids_in_history(const std::vector<std::string>& contacts);

}  // namespace wendlar
