#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vorn::cli {

// The daemon's life: opens the local endpoint, serves clients on one event loop until an interrupt or
// termination signal (or the end of ctx), then closes every session. An endpoint that cannot be opened
// is returned unchanged, before anything is printed.
base::Result<void> serveDaemon(const base::Context& ctx);

// Where the daemon keeps its relay's state for `vorn doctor`: relay.json in the runtime directory, a
// JSON object with pid, version, state ("off", "connecting", "connected", "retrying"), detail (why off,
// or the last error), url, user and since (Unix seconds).
base::Result<std::string> RelayStatusPath();

// The relay user id when nobody is signed in: $VORN_USER_ID when set and not empty, else "local".
std::string relayUserID();

}  // namespace vorn::cli
