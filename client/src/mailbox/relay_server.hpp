// The relay server run by the `relay` command.
#pragma once

#include "mailbox/settings.hpp"
#include "main/runtime.hpp"
#include "wendlar/core/error.hpp"

namespace wendlar {

// Restores the store from config.snapshot_path, listens on config.bind_addr
// and serves connections without end; returns only with an error (for
// example when the address cannot be bound).
Task<Result<void>> run_relay_server(RelayServerConfig config);

}  // namespace wendlar
