// The relay server run by the `relay` command.
#pragma once

#include <cstdint>

#include "base/runtime.hpp"
#include "settings/settings.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

// Reads the store from its database at config.data_path (importing or
// setting aside what needs it), listens on config.bind_addr and serves
// connections without end; returns only with an error (a store that cannot
// be opened or is damaged, an address that cannot be bound).
Task<Result<void>> run_relay_server(RelayServerConfig config);

}  // namespace wendlar
