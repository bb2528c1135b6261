// Stands in for the cover-traffic loop while this build has none: it ends at
// once and deposits nothing. The offline messaging module defines the real
// one; this file goes when that module is part of the build.
#include "gui/background_tasks.hpp"

namespace wendlar {

Task<void> cover_traffic_task(std::string) { co_return; }

}  // namespace wendlar
