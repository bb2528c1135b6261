// The background tasks of other modules that the launcher starts.
#pragma once

#include <string>

#include "main/runtime.hpp"

namespace wendlar {

// The cover-traffic loop for the given relay; never returns.
Task<void> cover_traffic_task(std::string relay);

}  // namespace wendlar
