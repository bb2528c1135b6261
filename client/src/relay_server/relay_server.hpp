// The relay server run by the `relay` command.
#pragma once

#include <cstdint>

#include "base/runtime.hpp"
#include "settings/settings.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

// Restores the store from config.snapshot_path and its journal, listens on
// config.bind_addr and serves connections without end; returns only with an
// error (a snapshot that cannot be read or written, an address that cannot
// be bound).
Task<Result<void>> run_relay_server(RelayServerConfig config);

}  // namespace wendlar
