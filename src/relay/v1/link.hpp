#pragma once

// The agent's side of a version 1 link: the announce of the daemon's sessions and output frames, sent
// over the relay connection. Loop thread only.

#include <memory>
#include <vector>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "mux/protocol.hpp"
#include "relay/source.hpp"
#include "relay/wire/v1/codec.hpp"
#include "relay/ws.hpp"

namespace vorn::relay {

AnnounceMessage MakeAnnounce(const std::vector<mux::SessionInfo>& sessions, const E2E& e2e);

// Sends one announce of the daemon's current sessions as a text message.
asio::awaitable<base::Result<void>> sendAnnounce(base::Context ctx, std::shared_ptr<Conn> conn,
                                                 std::shared_ptr<DaemonSource> source,
                                                 std::shared_ptr<const E2E> e2e);
// Sends one output frame as a binary message. The caller seals payload when a key is in force.
// payload must stay valid until the call completes.
asio::awaitable<base::Result<void>> SendOutput(base::Context ctx, std::shared_ptr<Conn> conn,
                                               base::ByteView payload, SessionIDField idField);

}  // namespace vorn::relay
