// Publishing the user's own address to the contacts' directory in the
// background, once an onion service is up.
#pragma once

#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "wendlar/concurrency/task_group.hpp"

namespace wendlar {

// Starts a task of `tasks` on the current runtime that publishes `onion`
// (and `direct`, when given) to the directory of every contact through the
// configured relay, and returns at once; the caller joins `tasks` before
// its runtime ends. The task's failures stay inside it. Call it from a task
// of the runtime.
void spawn_auto_publish(TaskGroup& tasks, std::string onion, std::optional<std::string> direct);

// The task itself: one publish through `relay`; a publish that reached at
// least one contact leaves a line in the Tor debug log, anything else
// leaves nothing.
Task<void> auto_publish_task(std::string relay, std::string onion, std::optional<std::string> direct);

}  // namespace wendlar
