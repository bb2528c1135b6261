// Onion addresses as the user types them. A target that is not one must
// never reach tor: tor would take it for a clearnet host name and hand it to
// an exit, whose resolver would then learn the contact's onion name.
#pragma once

#include <string_view>

#include "wendlar/core/error.hpp"

namespace wendlar {

// Nothing for a version-3 onion address (56 base-32 characters, a to z and
// 2 to 7 in either letter case, whose public key, checksum and version byte
// agree, followed by ".onion"); otherwise the error that refuses it as a
// Tor target (the text shown with its control characters escaped).
Result<void> check_onion_address(std::string_view text);

}  // namespace wendlar
