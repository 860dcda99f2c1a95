#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vorn::cli {

// The daemon's life: opens the local endpoint, serves clients on one event loop until an interrupt or
// termination signal (or the end of ctx), then closes every session. An endpoint that cannot be opened
// is returned unchanged, before anything is printed.
base::Result<void> serveDaemon(const base::Context& ctx);

// The relay user id when nobody is signed in: $VORN_USER_ID when set and not empty, else "local".
std::string relayUserID();

}  // namespace vorn::cli
