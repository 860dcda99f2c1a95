#pragma once

// The relay: one channel per user that passes messages between the user's daemons (role "agent") and
// phones (role "phone") whole and unread. Inside a channel every connection is a peer with an id, and a
// message is delivered to a list of peer ids. Each relay version routes its own peers (routing.hpp);
// the versions never meet. Loop thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/container/deque.hpp>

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
// The token the peer joined with was revoked (`vorn-server revoke`): it must sign in again.
inline constexpr std::uint16_t CloseRevoked = 1008;

// What a queued message costs against a peer's bound beside its bytes: the queue's slot, the shared
// string and their allocations. Counting bytes alone let a flood of empty messages grow without end.
inline constexpr std::size_t MessageOverhead = 128;
// A writer sends up to this much of its queue at once (a writev takes 64 buffers: a header and a body each).
inline constexpr std::size_t WriteBatchMessages = 32;
inline constexpr std::size_t WriteBatchBytes = 512 << 10;
// The node lost its link to the other nodes: the peer should come back, maybe through another node.
inline constexpr std::uint16_t CloseTryAgain = 1013;
inline constexpr std::uint16_t CloseGoingAway = 1001;
inline constexpr const char* ShuttingDown = "server shutting down";

struct RelayOptions {
  std::chrono::seconds PingInterval{30};
  std::size_t PhoneQueueBytes = 16 << 20;
  std::size_t AgentQueueBytes = 4 << 20;
  std::chrono::milliseconds AgentProbe{5000};  // how long a second agent waits on the first one's pong
};

class Channel;

// One connected end. Its writer task drains the outgoing queue and ends with it, so an idle peer holds no
// task; a queue that passes its bound drops the peer instead of holding up the sender.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // closeWait: how long a close waits behind a write the peer does not take before the peer is dropped.
  Peer(PeerID id, Role role, std::shared_ptr<WebSocket> ws, std::size_t queueLimit, asio::any_io_executor ex,
       int version, std::int64_t issuedAt = 0, std::chrono::seconds closeWait = std::chrono::seconds(60));

  PeerID ID() const { return id_; }
  Role GetRole() const { return role_; }
  int Version() const { return version_; }             // the relay version it speaks
  std::int64_t IssuedAt() const { return issuedAt_; }  // of the token it joined with
  const std::shared_ptr<WebSocket>& Socket() const { return ws_; }

  // Queues a message; false when the peer is closing, or when the queue would pass its bound: then
  // what it holds is let go and the peer is closed with 4002.
  bool Send(WebSocket::Message m);
  // Sends what is queued, then a close with this status and reason.
  void CloseAfterQueue(std::uint16_t code, std::string reason);
  // Drops what is queued and closes once the write under way is out (with the close already due, if any).
  void GoingAway(std::uint16_t code, std::string reason);
  // Lets go of what is queued and closes with this status once the write under way is done.
  void CloseNow(std::uint16_t code, std::string reason);
  // Lets the writer run, once the peer is admitted: what was queued before goes out now.
  void Start();
  // True when the peer answered a ping within the limit.
  asio::awaitable<bool> Alive(std::chrono::milliseconds limit);
  bool Gone() const { return gone_; }

 private:
  PeerID id_;
  Role role_;
  int version_;
  std::shared_ptr<WebSocket> ws_;
  std::size_t queueLimit_;
  std::int64_t issuedAt_;
  std::chrono::seconds closeWait_;
  // Boost's deque holds no block while empty (std::deque keeps one), which every idle peer would carry.
  boost::container::deque<WebSocket::Message> queue_;
  std::size_t queued_ = 0;  // what queue_ costs: its bytes and MessageOverhead per message
  asio::any_io_executor ex_;
  bool started_ = false, writing_ = false;      // admitted; a writer task is running
  std::unique_ptr<asio::steady_timer> giveUp_;  // drops a peer whose close cannot go out (made when due)

  void wake();  // starts the writer when it is not running and has something to do
  asio::awaitable<void> writeLoop();
  std::optional<std::pair<std::uint16_t, std::string>> close_;
  bool gone_ = false;
};

class Hub;

// A channel's traffic as it crosses from one node to the others.
struct Envelope {
  enum class Kind : std::uint8_t { Message, Joined, Left };
  Kind What = Kind::Message;
  PeerID From = 0;
  Role FromRole = Role::Agent;
  WebSocket::Message M;  // Message only
  int Version = 1;       // the peer's relay version
  PeerID To = 0;         // where the version addresses peers: the one it is for, 0 for every peer
};

// Carries channels between nodes (Redis pub/sub in a service of several nodes); a node alone has none.
// Implementations keep to the loop thread.
class Bus {
 public:
  virtual ~Bus() = default;
  // False while the other nodes cannot be reached; new peers are refused then.
  virtual bool Ready() const = 0;
  // Called once each time the link is lost: everything crossing it may be gone.
  virtual void OnLost(std::function<void()> fn) = 0;
  // An id no peer on any node has.
  virtual PeerID NextPeerID() = 0;
  // Starts passing the other nodes' envelopes for userID to ch; completes once they flow.
  virtual asio::awaitable<base::Result<void>> Open(const std::string& userID,
                                                   std::shared_ptr<Channel> ch) = 0;
  virtual void Close(const std::string& userID, const Channel* ch) = 0;
  virtual void Publish(const std::string& userID, const Envelope& e) = 0;
  // Completes when the bus can take more: a peer's reader waits here, so a sender faster than the link
  // is slowed down rather than queued without bound.
  virtual asio::awaitable<void> Drained() = 0;
  // The agent's latest announce, kept briefly so that a phone joining on any node gets it at once.
  virtual void KeepAnnounce(const std::string& userID, const WebSocket::Message& m) = 0;
  virtual void DropAnnounce(const std::string& userID) = 0;
  virtual asio::awaitable<std::optional<WebSocket::Message>> Announce(const std::string& userID) = 0;
  // Called for each revocation another node or `vorn-server revoke` announced: userID's tokens issued up
  // to at are refused from then on.
  virtual void OnRevoked(std::function<void(const std::string& userID, std::int64_t at)> fn) = 0;
};

class Routing;

// A user's channel: the peers of each relay version, each version's routing apart (see routing.hpp).
// Shared with the tasks of its peers; a channel cut off with the link to the other nodes lives on only
// until they end.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::string userID, Hub* hub);
  ~Channel();

  // Admits a peer by the rules of its version; false when refused.
  asio::awaitable<bool> Join(std::shared_ptr<Peer> peer);
  void Leave(const Peer& peer);
  // A message read from peer `from`, passed on to the peers its role talks to.
  void FromPeer(const Peer& from, WebSocket::Message m);
  // What a peer on another node sent, or that one joined or left there.
  void FromNode(const Envelope& e);
  // Closes every peer here (the link to the other nodes is gone) and takes no more messages.
  void Cut(std::uint16_t code, const std::string& reason);
  bool Empty() const;
  std::vector<std::shared_ptr<Peer>> Peers() const;

  const std::string& UserID() const { return userID_; }
  Bus* GetBus() const;  // none on a node alone
  const RelayOptions& Options() const;

 private:
  Routing* routing(int version);  // made on first use; none for a version we do not speak

  std::string userID_;
  Hub* hub_;
  std::map<int, std::unique_ptr<Routing>> routes_;  // by version
};

// All channels of this node. GET /relay/<userId>?role=agent|phone&token=<jwt> joins one.
class Hub : public std::enable_shared_from_this<Hub> {
 public:
  Hub(std::shared_ptr<const Tokens> tokens, RelayOptions opts) : tokens_(std::move(tokens)), opts_(opts) {}
  void AddRoutes(Router& r);
  // Joins this node's channels to the other nodes' through bus. Before any peer connects.
  void SetBus(std::shared_ptr<Bus> bus);
  // Runs the peers' writers in tasks of ctx; once ctx ends, refuses new peers and closes every peer
  // with 1001 (going away), dropping, a few seconds later, the sockets that did not take their close.
  // Before any peer connects.
  void Start(const asio::any_io_executor& ex, base::Context ctx);
  // Ends this node's relay connections of userID whose token was issued up to at, with CloseRevoked.
  void Revoked(const std::string& userID, std::int64_t at);
  std::size_t Channels() const { return channels_.size(); }

 private:
  friend class Channel;
  std::variant<Response, Upgrade> upgrade(const Request& r);
  asio::awaitable<void> runPeer(std::string userID, Role role, int version, std::int64_t issuedAt,
                                std::shared_ptr<WebSocket> ws);
  void release(const std::string& userID, const std::shared_ptr<Channel>& ch);
  void unlist(PeerID id);
  void linkLost();
  asio::awaitable<void> stopWhenDone(base::Context ctx);
  // A revocation announced across nodes: kept in this node's list too, then acted on.
  void revokedElsewhere(const std::string& userID, std::int64_t at);
  // Hands the memory that peers' queues or handshakes held back to the system, shortly after they go or
  // join; once for many.
  void trimSoon(const asio::any_io_executor& ex);

  std::shared_ptr<const Tokens> tokens_;
  RelayOptions opts_;
  std::shared_ptr<Bus> bus_;
  base::Context ctx_;
  std::map<std::string, std::shared_ptr<Channel>> channels_;
  // Every peer from its creation to its end, in a channel or not (one cut off with the link).
  std::map<PeerID, std::shared_ptr<Peer>> live_;
  std::shared_ptr<asio::steady_timer> allGone_;  // once stopping: woken when live_ empties
  PeerID nextID_ = 1;
  bool stopping_ = false;
  bool trimPending_ = false;
};

}  // namespace vorn::server
