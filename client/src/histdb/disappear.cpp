/*
 * Turns a contact's timer into a cutoff in milliseconds and deletes what is stamped before it. The
 * timer file gives seconds, purge_cutoff_ms takes them off the clock, the database deletes the
 * rows and hands back their texts, and the ids in those texts name the media files to unlink. The
 * text is the link from a message to its file, so it has to be collected before the row goes. The
 * value 0 means "off" throughout, and an unusable timer file ends as 0 too. Timers are not cached,
 * so a change counts from the next call.
 */
#include "histdb/disappear.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/print.hpp"
#include "histdb/history.hpp"
#include "histdb/media_files.hpp"
#include "store/contact_store.hpp"

namespace wendlar {

namespace {

constexpr char kMediaMark = '\x02';
constexpr std::uint64_t kMsPerSec = 1000;

// 18446744073709551 seconds is the largest count that still fits after the multiplication; one
// more would wrap to 384 ms, turning an endless timer into one that expires nearly everything.
std::uint64_t saturating_ms(std::uint64_t secs) noexcept {
    return secs > UINT64_MAX / kMsPerSec ? UINT64_MAX : secs * kMsPerSec;
}

std::uint64_t wall_clock_secs() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before 1970 counts as 0. Cast as it is, it would become a huge second count and
    // expire the whole conversation.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

void delete_media_of(const std::vector<std::string>& texts, const std::set<std::string, std::less<>>& keep) {
    for (const auto& text : texts)
        if (auto id = media_id_of(text); id && !keep.contains(*id)) (void)::unlink(media_path(*id).c_str());
}

std::string disappear_file_path(std::string_view contact) {
    return profile_file_path("disappear-" + file_name_form(contact));
}

namespace {

// A timer that is there but cannot be used counts as off, which keeps
// messages the user meant to expire: say so, once per file and process.
void warn_timer_unusable(const std::string& path, const std::string& why) {
    static std::mutex m;
    static std::set<std::string> warned;
    std::lock_guard held(m);
    if (!warned.insert(path).second) return;
    print_err(fmt::format("warning: the disappearing-message timer file {} {}; the timer counts as off\n", path, why));
}

}  // namespace

std::uint64_t read_disappear_secs(std::string_view contact) {
    const std::string path = disappear_file_path(contact);
    auto file = read_file(path);
    if (!file) {
        // Having no file is the ordinary state of a contact without a timer and stays silent;
        // other read errors are warned about.
        if (file.error().message != Error::os(ENOENT).message)
            warn_timer_unusable(path, fmt::format("cannot be read ({})", file.error().chain()));
        return 0;
    }
    const std::string_view text = as_text(*file);
    // A stored "0" parses and is a silent "off", while "1h" or bytes that are not UTF-8 give no
    // value and a warning.
    auto secs = is_valid_utf8(text) ? parse_decimal(trim(text, true)) : std::nullopt;
    if (!secs) warn_timer_unusable(path, "does not hold a number of seconds");
    return secs.value_or(0);
}

Result<void> write_disappear_secs(std::string_view contact, std::uint64_t secs) {
    const std::string form = file_name_form(contact);
    // Applies to 0 as well: removing the shared file would switch off the other contact's timer. A
    // contact's own entry does not stand in its way.
    for (const auto& [name, c] : load_contacts()) {
        if (name != contact && file_name_form(name) == form)
            return fail(
                fmt::format("cannot set a disappearing-message timer for '{}': the contact '{}' would share "
                            "its timer file ({}); remove one of the two contacts first",
                            contact, name, disappear_file_path(contact)));
    }
    const std::string path = disappear_file_path(contact);
    // Two processes setting timers of one name are written one after the other.
    auto file_lock = lock_file_for(path);
    if (!file_lock) return fail(file_lock.error().wrap(fmt::format("could not set the timer file {}", path)));
    if (secs == 0) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return fail(Error::last_os().wrap(fmt::format("could not remove the timer file {}", path)));
        return {};
    }
    if (auto w = write_atomic(path, as_bytes(fmt::format("{}", secs))); !w)
        return fail(std::move(w.error()).wrap(fmt::format("could not write the timer file {}", path)));
    return {};
}

std::uint64_t purge_cutoff_ms(std::uint64_t now_secs, std::uint64_t timer_secs) noexcept {
    const std::uint64_t now_ms = saturating_ms(now_secs);
    const std::uint64_t span_ms = saturating_ms(timer_secs);
    // With now = 1'700'000'000 and a timer of 3600 this gives 1'699'996'400'000. A timer as long
    // as the clock or longer gives 0 instead of an unsigned wrap.
    return now_ms > span_ms ? now_ms - span_ms : 0;
}

std::string received_text_for_history(std::string_view text) {
    if (text.empty() || text.front() != kMediaMark) return std::string(text);
    std::string out = "\xEF\xBF\xBD";
    out += text.substr(1);
    return out;
}

std::optional<std::string_view> media_id_of(std::string_view text) noexcept {
    if (text.empty() || text.front() != kMediaMark) return std::nullopt;
    // Starts past the leading mark. In "\x02old-1\x02image/png" the second mark is at 6, so five
    // bytes from 1 are the id. The result points into `text` and lives no longer than it.
    const auto end = text.find(kMediaMark, 1);
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(1, end - 1);
}

std::optional<std::set<std::string, std::less<>>> media_ids_in_history(const std::vector<std::string>& contacts) {
    std::set<std::string, std::less<>> ids;
    for (const auto& contact : contacts) {
        auto rows = load_history(contact);
        if (!rows) return std::nullopt;
        // The ids are copied into the set, because the views point into rows that go at the end of
        // this pass.
        for (const auto& row : *rows)
            if (auto id = media_id_of(row.text)) ids.emplace(*id);
    }
    return ids;
}

namespace {

void purge_with_timer(HistoryDb& db, std::string_view contact, std::uint64_t timer_secs, std::uint64_t now_secs) {
    // Stamps are signed; a cutoff past the largest one expires them all.
    const std::uint64_t cutoff = purge_cutoff_ms(now_secs, timer_secs);
    // Without the clamp a cutoff above INT64_MAX would turn negative in the cast and match no
    // stamp from 1970 on.
    const auto before = static_cast<std::int64_t>(std::min<std::uint64_t>(cutoff, INT64_MAX));
    // The media go after the rows, outside the history lock, also when the
    // delete failed: the messages have expired either way.
    delete_media_of(db.delete_messages(contact, before).texts);
}

}  // namespace

void purge_expired_messages(HistoryDb& db, std::string_view contact, std::uint64_t now_secs) {
    if (const std::uint64_t secs = read_disappear_secs(contact); secs != 0)
        purge_with_timer(db, contact, secs, now_secs);
}

// Uses the cutoff and clamp of purge_with_timer, so that a reader hides just the rows a purge in
// the same second would delete.
std::optional<std::int64_t> expired_before_ms(std::string_view contact) {
    const std::uint64_t secs = read_disappear_secs(contact);
    if (secs == 0) return std::nullopt;
    return static_cast<std::int64_t>(std::min<std::uint64_t>(purge_cutoff_ms(wall_clock_secs(), secs), INT64_MAX));
}

void purge_expired_messages(std::string_view contact) {
    // Without a timer the database is not even opened.
    if (const std::uint64_t secs = read_disappear_secs(contact); secs != 0)
        purge_with_timer(open_history_db(), contact, secs, wall_clock_secs());
}

}  // namespace wendlar
