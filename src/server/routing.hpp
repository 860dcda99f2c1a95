#pragma once

// What one relay version does inside a channel: who may join and where each message goes. A channel
// keeps one Routing per version its peers speak, each with its own peers, so the versions never meet.
// The channel owns its routings; loop thread only.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/relay.hpp"

namespace vorn::server {

class Routing {
 public:
  explicit Routing(Channel& ch) : ch_(ch) {}
  virtual ~Routing() = default;
  Routing(const Routing&) = delete;
  Routing& operator=(const Routing&) = delete;

  // Admits peer, or refuses it (false). The channel is kept alive across the wait.
  virtual asio::awaitable<bool> Join(std::shared_ptr<Peer> peer) = 0;
  // A peer no longer listed (replaced, dropped or cut off) is ignored by both.
  void Leave(PeerID id);
  void FromPeer(PeerID from, WebSocket::Message m);
  virtual void FromNode(const Envelope& e) = 0;
  // Closes every peer with this status and forgets them.
  virtual void Cut(std::uint16_t code, const std::string& reason);

  bool Empty() const { return peers_.empty(); }
  void AppendPeers(std::vector<std::shared_ptr<Peer>>& out) const;

 protected:
  virtual void left(const Peer& peer) = 0;  // after it is off the list
  virtual void fromPeer(const Peer& from, WebSocket::Message m) = 0;

  std::vector<PeerID> peersOf(Role role) const;
  // Every delivery goes through here by peer id; a peer whose queue overflows is dropped from the list.
  void deliver(const std::vector<PeerID>& to, const WebSocket::Message& m);

  Channel& ch_;
  std::map<PeerID, std::shared_ptr<Peer>> peers_;
};

// One agent and the newest phone, each side's messages to the other: one key per connection.
namespace v1 {
std::unique_ptr<Routing> NewRouting(Channel& ch);
}

// Many agents and phones, each message addressed by peer id (docs/relay-protocol.md).
namespace v2 {
std::unique_ptr<Routing> NewRouting(Channel& ch);
}

}  // namespace vorn::server
