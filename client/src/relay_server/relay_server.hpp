// The relay server run by the `relay` command.
#pragma once

#include <cstdint>

#include "base/runtime.hpp"
#include "settings/settings.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

// The workers of the relay's runtime (fewer on a machine with fewer
// processors). Every request meets the others at the store's lock and at
// the one writer, and spends most of its time waiting for a commit; past a
// few workers there is no more to run side by side, only more sleeping
// threads for each finished commit to wake, one per request in it, which
// costs the writer more than the commit did.
inline constexpr unsigned kRelayWorkers = 4;

// Reads the store from its database at config.data_path (importing or
// setting aside what needs it), listens on config.bind_addr and serves
// connections without end; returns only with an error (a store that cannot
// be opened or is damaged, an address that cannot be bound).
Task<Result<void>> run_relay_server(RelayServerConfig config);

}  // namespace wendlar
