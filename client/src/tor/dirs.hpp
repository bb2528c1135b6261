// Names of the per-role Tor directories in the data directory.
#pragma once

#include <string_view>

namespace wendlar {

// Every role's Tor directory is the data directory joined with this prefix
// followed by the role name ("wendlar-tor-listen", ...). The one-time data
// migration recognises these directories by the same prefix.
inline constexpr std::string_view TOR_DIR_PREFIX = "wendlar-tor-";

}  // namespace wendlar
