#pragma once

// The relay: one channel per user that passes messages between the user's daemon (role "agent") and
// phone (role "phone") whole and unread. Inside a channel every connection is a peer with an id, and a
// message is delivered to a list of peer ids; today's format has one key per connection, so a channel
// holds one agent and one phone and routes each side's messages to the other. A later format that
// names peers can address them directly, and a hub spanning nodes can carry the same deliveries.
// Loop thread only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/asio.hpp"
#include "server/http.hpp"
#include "server/tokens.hpp"

namespace vorn::server {

enum class Role { Agent, Phone };
using PeerID = std::uint64_t;

inline constexpr std::size_t AgentMessageMax = (1 << 20) + 1024;  // a scrollback chunk, sealed and framed
inline constexpr std::size_t PhoneMessageMax = 32768;             // what the agent itself accepts

// Close statuses the page and the daemon can tell apart.
inline constexpr std::uint16_t ClosePhoneReplaced = 4000;
inline constexpr std::uint16_t CloseAgentBusy = 4001;
inline constexpr std::uint16_t CloseTooSlow = 4002;

class Channel;

// One connected end. Its writer task drains the outgoing queue; a queue that passes its bound drops
// the peer instead of holding up the sender.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(PeerID id, Role role, std::shared_ptr<WebSocket> ws, std::size_t queueLimit, asio::any_io_executor ex);

  PeerID ID() const { return id_; }
  Role GetRole() const { return role_; }
  const std::shared_ptr<WebSocket>& Socket() const { return ws_; }

  // Queues a message; false (and the peer dropped) when the queue would pass its bound.
  bool Send(WebSocket::Message m);
  // Sends what is queued, then a close with this status and reason.
  void CloseAfterQueue(std::uint16_t code, std::string reason);
  asio::awaitable<void> WriteLoop();
  // True when the peer answered a ping within the limit.
  asio::awaitable<bool> Alive(std::chrono::milliseconds limit);
  bool Gone() const { return gone_; }

 private:
  PeerID id_;
  Role role_;
  std::shared_ptr<WebSocket> ws_;
  std::size_t queueLimit_;
  std::deque<WebSocket::Message> queue_;
  std::size_t queued_ = 0;  // bytes in queue_
  asio::steady_timer wake_;
  std::optional<std::pair<std::uint16_t, std::string>> close_;
  bool gone_ = false;
};

class Hub;

// A user's channel: its peers by id and the agent's latest announce, given to each phone as it joins.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::string userID, Hub* hub) : userID_(std::move(userID)), hub_(hub) {}

  // Admits a peer. A phone replaces the phone before it; an agent is refused (false) while the agent
  // before it still answers pings.
  asio::awaitable<bool> Join(std::shared_ptr<Peer> peer);
  void Leave(PeerID id);
  // A message read from peer `from`, passed on to the peers its role talks to.
  void FromPeer(PeerID from, WebSocket::Message m);
  bool Empty() const { return peers_.empty(); }
  std::vector<std::shared_ptr<Peer>> Peers() const;

 private:
  // Every delivery goes through here by peer id: the one place a hub across nodes would hook in.
  void deliver(const std::vector<PeerID>& to, const WebSocket::Message& m);
  std::vector<PeerID> peersOf(Role role) const;

  std::string userID_;
  Hub* hub_;
  std::map<PeerID, std::shared_ptr<Peer>> peers_;
  std::optional<WebSocket::Message> announce_;
};

struct RelayOptions {
  std::chrono::seconds PingInterval{30};
  std::size_t PhoneQueueBytes = 16 << 20;
  std::size_t AgentQueueBytes = 4 << 20;
  std::chrono::milliseconds AgentProbe{5000};  // how long a second agent waits on the first one's pong
};

// All channels of this node. GET /relay/<userId>?role=agent|phone&token=<jwt> joins one.
class Hub : public std::enable_shared_from_this<Hub> {
 public:
  Hub(std::shared_ptr<const Tokens> tokens, RelayOptions opts) : tokens_(std::move(tokens)), opts_(opts) {}
  void AddRoutes(Router& r);

  // Closes every peer with 1001 (going away) and waits, briefly, for the closes to go out.
  asio::awaitable<void> Shutdown();
  std::size_t Channels() const { return channels_.size(); }

 private:
  friend class Channel;
  std::variant<Response, Upgrade> upgrade(const Request& r);
  asio::awaitable<void> runPeer(std::string userID, Role role, std::shared_ptr<WebSocket> ws);
  void release(const std::string& userID);

  std::shared_ptr<const Tokens> tokens_;
  RelayOptions opts_;
  std::map<std::string, std::shared_ptr<Channel>> channels_;
  PeerID nextID_ = 1;
  bool stopping_ = false;
};

}  // namespace vorn::server
