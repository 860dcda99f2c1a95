#pragma once

// What an announce lists of the daemon's sessions, the same for every version of the wire.

#include <vector>

#include "mux/protocol.hpp"
#include "relay/wire/common.hpp"

namespace vorn::relay {

std::vector<SessionMeta> AnnouncedSessions(const std::vector<mux::SessionInfo>& sessions);

}  // namespace vorn::relay
