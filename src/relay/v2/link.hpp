#pragma once

// The agent's side of a version 2 link (docs/relay-protocol.md): the daemon's long-term identity signs
// its announces; each paired phone, a peer of its own on the link, shakes hands for keys of its own
// and gets the tab it views (TabStream), nothing of the others but the announces. Messages from the relay are
// enveloped by peer and dispatched by body kind, one handler each, so a new kind is one more case and one
// more handler. Loop thread only.

#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "relay/link.hpp"
#include "relay/pairing.hpp"
#include "relay/push.hpp"
#include "relay/v2/file_receiver.hpp"
#include "relay/v2/tab_stream.hpp"
#include "relay/wire/v2/codec.hpp"

namespace vorn::relay::v2 {

class Link final : public relay::Link {
 public:
  Link(Parts parts, Identity identity);

 private:
  // One paired phone: its association, and the tab it views streaming to it.
  struct Phone {
    std::shared_ptr<Association> assoc;  // shared with the stream's sealing
    std::shared_ptr<TabStream> tabs;
    bool watchOnly = false;               // as paired; refreshed when the settings change
    std::vector<std::string> sizes;       // the tabs it sizes, as its last STATE said
    std::shared_ptr<Pusher::View> view;   // what it shows, so nothing is pushed to it for that tab
    std::shared_ptr<FileReceiver> files;  // shared with a transfer's step under way
  };

  asio::awaitable<base::Result<void>> announce() override;
  asio::awaitable<void> beforeAnnounce() override;
  asio::awaitable<void> handle(Conn::Message msg) override;
  std::vector<std::shared_ptr<Viewer>> viewers() override;

  // From the relay itself (peer 0).
  void onRelay(base::ByteView body);
  asio::awaitable<void> onHello(PeerID peer, base::ByteView body);
  void onPair(PeerID peer, base::ByteView body);
  asio::awaitable<void> onFrame(PeerID peer, base::ByteView body);
  // Typing with a sequence: applied unless it was already, and answered with a RECEIPT either way.
  asio::awaitable<void> onTyped(PeerID peer, InboundFrame frame);
  // A tab made, renamed or closed; the phone hears how it went in a STATE.
  asio::awaitable<void> onTabRequest(PeerID peer, InboundFrame frame);
  // The phone's Web Push subscription, kept with its pairing; STATE says whether it was taken.
  asio::awaitable<void> onPush(PeerID peer, InboundFrame frame);
  // STATE to the phone: what it may do, and the outcome of its last request (in extra).
  asio::awaitable<void> sendState(PeerID peer, nlohmann::json extra = nlohmann::json::object());

  // One body to one phone.
  asio::awaitable<void> send(PeerID peer, base::Bytes body);
  void dropPhone(PeerID peer);
  // The phones paired now; unreadable state pairs nobody.
  std::vector<PairedPhone> pairedPhones() const;

  const Identity identity_;
  std::map<PeerID, Phone> phones_;
  std::optional<std::uint64_t> checked_;  // the settings' change count when the phones were last checked
};

}  // namespace vorn::relay::v2
