/*
 * Publishes the user's address as a background task. The relay setting is read at the spawn, and
 * the task owns its strings, so the caller's may go away.
 */
#include "dir_client/auto_publish.hpp"

#include <fmt/format.h>

#include "dir_client/directory.hpp"
#include "settings/settings.hpp"
#include "tor/tor_log.hpp"

namespace wendlar {

void spawn_auto_publish(TaskGroup& tasks, std::string onion, std::optional<std::string> direct) {
    std::string relay = relay_address_setting();
    if (relay.empty()) return;
    tasks.spawn(runtime_executor(), auto_publish_task(std::move(relay), std::move(onion), std::move(direct)));
}

Task<void> auto_publish_task(std::string relay, std::string onion, std::optional<std::string> direct) {
    std::vector<DirectoryEntry> entries{{DirectoryEntryKind::Onion, std::move(onion)}};
    if (direct) entries.push_back({DirectoryEntryKind::Direct, std::move(*direct)});
    Result<PublishCounts> counts = fail("not published");
    try {
        counts = co_await dir_publish(std::move(relay), std::move(entries));
    } catch (const std::exception&) {
        co_return;  // an unreadable profile file: nothing to publish from
    }
    // A failed publish and one that reached nobody both end quietly: counts of 0 published and 2
    // skipped pass the first test and fail the second.
    if (counts && counts->published >= 1)
        tor_log(fmt::format("directory: auto-published address to {} contact(s)", counts->published));
}

}  // namespace wendlar
