#pragma once

// The agent's side of a version 1 link (the phones that are not paired): one key per connection,
// agreed with whichever phone sent the last "client_hello", one viewer, a JSON announce carrying the
// agent's public key, and binary frames sealed under that key. Loop thread only.

#include <memory>
#include <vector>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "mux/protocol.hpp"
#include "relay/link.hpp"
#include "relay/source.hpp"
#include "relay/wire/v1/codec.hpp"
#include "relay/ws.hpp"

namespace vorn::relay {

AnnounceMessage MakeAnnounce(const std::vector<mux::SessionInfo>& sessions, const E2E& e2e);

// Sends one output frame as a binary message. The caller seals payload when a key is in force.
// payload must stay valid until the call completes.
asio::awaitable<base::Result<void>> SendOutput(base::Context ctx, std::shared_ptr<Conn> conn,
                                               base::ByteView payload, SessionIDField idField);

namespace v1 {

class Link final : public relay::Link {
 public:
  Link(Parts parts, std::shared_ptr<E2E> e2e);

 private:
  asio::awaitable<base::Result<void>> announce() override;
  asio::awaitable<void> handle(Conn::Message msg) override;
  std::vector<std::shared_ptr<Viewer>> viewers() override { return {viewer_}; }

  const std::shared_ptr<E2E> e2e_;
  const std::shared_ptr<Viewer> viewer_ = std::make_shared<Viewer>();
};

}  // namespace v1

}  // namespace vorn::relay
