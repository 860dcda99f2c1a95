/*
 * Relays messages between a user's agents and phones, on this node and, through the bus, on
 * others. Hub::upgrade checks the request; runPeer then finds or creates the user's Channel, joins
 * a Peer to it, starts the peer's WriteLoop and feeds what it reads to FromPeer until reading
 * fails. Channel queues messages on the peers of the other role and publishes them; envelopes from
 * other nodes enter through FromNode. Version 1 pairs one agent with one phone, while version 2
 * allows many of both and starts each message with an 8-byte peer id. Several steps suspend, and
 * the peer and channel maps can change during those waits.
 */
#include "server/relay.hpp"

#include <ctime>

#include <boost/asio/detached.hpp>
#include <fmt/format.h>

namespace vorn::server {

using Clock = std::chrono::steady_clock;

Peer::Peer(PeerID id, Role role, std::shared_ptr<WebSocket> ws, std::size_t queueLimit,
           asio::any_io_executor ex, int version)
    : id_(id), role_(role), version_(version), ws_(std::move(ws)), queueLimit_(queueLimit), wake_(ex) {
  // The timer serves as a signal: it is set to the end of time, and cancel is what ends a wait on
  // it.
  wake_.expires_at(Clock::time_point::max());
}

// Queues without waiting; m.Data must be set. With a limit of 100 bytes and 80 queued, a message
// of 20 still fits, while one of 30 drops the peer. False means that the peer takes no more
// messages, and Channel::deliver then removes it.
bool Peer::Send(WebSocket::Message m) {
  if (gone_ || close_) return false;
  if (queued_ + m.Data->size() > queueLimit_) {
    // Behind by more than the bound: drop it rather than hold up the sender or grow without end.
    Logf(fmt::format("relay: dropped a {} that fell {} bytes behind",
                     role_ == Role::Phone ? "phone" : "agent", queued_));
    gone_ = true;
    queue_.clear();
    queued_ = 0;
    ws_->Drop();
    // Wakes WriteLoop so that it sees gone_ and ends.
    wake_.cancel();
    return false;
  }
  queued_ += m.Data->size();
  queue_.push_back(std::move(m));
  wake_.cancel();
  return true;
}

// What is already queued still goes out first, while Send refuses anything new. The first reason
// stands: the plain 1000 that runPeer gives at the end does not replace an earlier one such as
// ClosePhoneReplaced.
void Peer::CloseAfterQueue(std::uint16_t code, std::string reason) {
  if (gone_ || close_) return;
  close_.emplace(code, std::move(reason));
  wake_.cancel();
}

asio::awaitable<void> Peer::WriteLoop() {
  auto self = shared_from_this();
  while (!gone_) {
    if (queue_.empty()) {
      if (close_) {
        gone_ = true;
        co_await ws_->Close(close_->first, close_->second);
        co_return;
      }
      // Nothing suspends between the test for an empty queue and this wait, so a Send on the same
      // loop cannot slip in between and have its wake-up lost.
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(base::nothrow);
      continue;
    }
    auto m = std::move(queue_.front());
    queue_.pop_front();
    // Taken off before the write, so queued_ covers only what still waits; the message being
    // written does not count against the limit.
    queued_ -= m.Data->size();
    if (auto r = co_await ws_->Write(std::move(m)); !r) {
      gone_ = true;
      ws_->Drop();
    }
  }
}

asio::awaitable<bool> Peer::Alive(std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  // Taken before the ping, so that an answer heard while Ping is still completing counts. The loop
  // then compares LastHeard with it about every 50 ms until limit has passed.
  auto start = Clock::now();
  if (gone_ || !(co_await ws_->Ping())) co_return false;
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (Clock::now() - start < limit) {
    if (gone_) co_return false;
    if (ws_->LastHeard() > start) co_return true;
    poll.expires_after(std::chrono::milliseconds(50));
    co_await poll.async_wait(base::nothrow);
  }
  co_return false;
}

std::vector<PeerID> Channel::peersOf(Role role, int version) const {
  std::vector<PeerID> ids;
  for (const auto& [id, p] : peers_)
    if (p->GetRole() == role && p->Version() == version) ids.push_back(id);
  return ids;
}

namespace {

constexpr std::size_t kEnvelope = 8;
// Values of the byte right after the peer id in version 2. The relay keeps a message with the
// first and writes the second itself; it passes other values on unread.
constexpr std::uint8_t kBodyAnnounce = 0x10, kBodyLeft = 0x31;

PeerID readPeer(const std::string& s) {
  PeerID v = 0;
  for (std::size_t i = 0; i < kEnvelope; ++i) v = v << 8 | static_cast<unsigned char>(s[i]);
  return v;
}

// The message with its first 8 bytes naming peer.
WebSocket::Message restamped(PeerID peer, const std::string& data, std::size_t from = kEnvelope) {
  auto out = std::make_shared<std::string>(kEnvelope, '\0');
  for (std::size_t i = 0; i < kEnvelope; ++i)
    (*out)[i] = static_cast<char>(peer >> (8 * (kEnvelope - 1 - i)));
  // By default the copy starts after the old 8-byte id, which the new one replaces. peerLeft2
  // passes 0 because its data has no id in front.
  out->append(data, from, std::string::npos);
  return WebSocket::Message{false, std::move(out)};
}

}  // namespace

std::vector<std::shared_ptr<Peer>> Channel::Peers() const {
  std::vector<std::shared_ptr<Peer>> out;
  for (const auto& [id, p] : peers_) out.push_back(p);
  return out;
}

// False means that a version 1 agent already here still answers. True does not promise membership:
// after a cut the agent is only queued for closing, and the caller must still start its WriteLoop
// for the close to go out.
asio::awaitable<bool> Channel::Join(std::shared_ptr<Peer> peer) {
  auto self = shared_from_this();
  if (peer->Version() == 2) {
    // Peers name each other: any number of either role; a joining phone learns every agent's announce.
    peers_[peer->ID()] = peer;
    if (peer->GetRole() == Role::Phone) {
      for (const auto& [agent, m] : announces2_) peer->Send(m);
      // The nodes of the other agents answer with their announces, addressed to this phone.
      if (hub_->bus_)
        hub_->bus_->Publish(userID_, Envelope{Envelope::Kind::Joined, peer->ID(), Role::Phone, {}, 2});
    }
    co_return true;
  }
  if (peer->GetRole() == Role::Phone) {
    // One key per connection in today's format: two phones cannot share the agent, the newer one wins.
    for (auto id : peersOf(Role::Phone)) {
      peers_[id]->CloseAfterQueue(ClosePhoneReplaced, "another phone connected to this channel");
      // peersOf returned a separate list of ids, so erasing here does not disturb the loop. Once
      // unlisted, the old phone's late messages and its Leave have no effect.
      peers_.erase(id);
    }
    // Listed before the wait on the bus below, so that messages from the agent reach the phone in
    // the meantime.
    peers_[peer->ID()] = peer;
    auto* bus = hub_->bus_.get();
    if (bus) bus->Publish(userID_, Envelope{Envelope::Kind::Joined, peer->ID(), Role::Phone, {}});
    if (!announce_ && bus) {
      auto kept = co_await bus->Announce(userID_);
      // An announce that came in during the wait is newer than the kept one and stays.
      if (kept && !announce_) announce_ = std::move(kept);
    }
    // During the wait a newer phone or a cut may have taken this one out of peers_.
    if (announce_ && peers_.contains(peer->ID())) peer->Send(*announce_);
    co_return true;
  }
  // A second machine must not take turns with the first: it is refused while the first one answers.
  for (;;) {
    // Looked up again on each round: Alive suspends, and another agent may have joined by then.
    auto agents = peersOf(Role::Agent);
    if (agents.empty()) break;
    auto old = peers_[agents.front()];
    if (co_await old->Alive(hub_->opts_.AgentProbe)) co_return false;
    Logf(fmt::format("relay: an agent that stopped answering was replaced"));
    old->Socket()->Drop();
    peers_.erase(old->ID());
  }
  // The link may have been lost during the probe. The hub no longer lists this channel then, so
  // the agent is sent away to reconnect instead of being added.
  if (cut_) {
    peer->CloseAfterQueue(CloseTryAgain, "the relay lost its link to the other nodes; reconnect");
    co_return true;
  }
  peers_[peer->ID()] = peer;
  co_return true;
}

void Channel::Leave(PeerID id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  auto peer = it->second;
  if (peer->Version() == 1 && peer->GetRole() == Role::Agent && hub_->bus_) {
    // The announce has to go from Redis and from the other nodes, which clear their copy on Left;
    // the copy here is reset at the end.
    hub_->bus_->DropAnnounce(userID_);
    hub_->bus_->Publish(userID_, Envelope{Envelope::Kind::Left, id, Role::Agent, {}});
  }
  peers_.erase(it);
  if (peer->Version() == 2) {
    // The other side forgets what it kept for this peer (keys, streams, a workstation's tabs).
    announces2_.erase(id);
    peerLeft2(id, peer->GetRole());
    if (hub_->bus_) hub_->bus_->Publish(userID_, Envelope{Envelope::Kind::Left, id, peer->GetRole(), {}, 2});
    return;
  }
  if (peer->GetRole() == Role::Agent) announce_.reset();
}

// Sends 17 bytes to the peers of the other role: the id 0 in place of a sender, kBodyLeft, then
// the id that left. For peer 5 that is eight zero bytes, 0x31, seven zero bytes and 5.
void Channel::peerLeft2(PeerID id, Role role) {
  std::string left(1, static_cast<char>(kBodyLeft));
  for (std::size_t i = 0; i < kEnvelope; ++i) left += static_cast<char>(id >> (8 * (kEnvelope - 1 - i)));
  deliver(peersOf(role == Role::Agent ? Role::Phone : Role::Agent, 2), restamped(0, left, 0));
}

// Returns whether the addressee is on this node, even if its role or version bars delivery;
// fromPeer2 then does not publish. For 0, meaning all, it returns false, as peers on other nodes
// need the message too.
bool Channel::deliver2(Role fromRole, PeerID to, const WebSocket::Message& out) {
  Role other = fromRole == Role::Agent ? Role::Phone : Role::Agent;
  if (to == 0) {
    deliver(peersOf(other, 2), out);
    return false;
  }
  auto it = peers_.find(to);
  if (it == peers_.end()) return false;
  // Only to a peer of the other role and the same version: a phone cannot address another phone.
  if (it->second->GetRole() == other && it->second->Version() == 2) deliver({to}, out);
  return true;
}

void Channel::fromPeer2(const Peer& from, WebSocket::Message m) {
  // Binary only, and a body after the peer id; anything else is not version 2 and goes nowhere.
  if (m.Text || m.Data->size() <= kEnvelope) return;
  // The sender puts the addressee in the first 8 bytes, and the relay overwrites them with the
  // sender's own id. Phone 7 writing to agent 3 sends 3 and the body; the agent gets 7 and the
  // same body.
  PeerID to = readPeer(*m.Data);
  auto out = restamped(from.ID(), *m.Data);
  // Only an announce sent to all is kept. It is stored already stamped with the agent's id, so
  // Join can send it to a phone unchanged.
  if (to == 0 && from.GetRole() == Role::Agent &&
      static_cast<unsigned char>((*m.Data)[kEnvelope]) == kBodyAnnounce)
    announces2_[from.ID()] = out;
  // A peer found here is the only one with that id: the message need not cross to the other nodes.
  if (deliver2(from.GetRole(), to, out) || !hub_->bus_) return;
  // The addressee travels in the envelope, because its place in the message now holds the sender.
  Envelope e{Envelope::Kind::Message, from.ID(), from.GetRole(), std::move(out), 2, to};
  hub_->bus_->Publish(userID_, e);
}

void Channel::fromNode2(const Envelope& e) {
  switch (e.What) {
    // The result does not matter here: nothing from another node is published again, and an
    // addressee that is not on this node is simply skipped.
    case Envelope::Kind::Message: (void)deliver2(e.FromRole, e.To, e.M); return;
    case Envelope::Kind::Left: peerLeft2(e.From, e.FromRole); return;
    case Envelope::Kind::Joined:
      // A phone joined on another node: it gets the announces of the agents here, addressed to it alone.
      if (e.FromRole != Role::Phone) return;
      for (const auto& [agent, m] : announces2_)
        hub_->bus_->Publish(userID_, Envelope{Envelope::Kind::Message, agent, Role::Agent, m, 2, e.From});
      return;
  }
}

void Channel::FromPeer(PeerID from, WebSocket::Message m) {
  auto it = peers_.find(from);
  if (it == peers_.end()) return;  // replaced meanwhile: its late messages go nowhere
  if (it->second->Version() == 2) {
    fromPeer2(*it->second, std::move(m));
    return;
  }
  Role role = it->second->GetRole();
  if (role == Role::Agent) {
    // The agent's announces are its only text messages; the latest one is kept for a phone that joins.
    if (m.Text && m.Data->starts_with(R"({"type":"announce")")) {
      announce_ = m;
      // Each announce sets the key again and so restarts its expiry; the key lasts as long as the
      // agent keeps announcing.
      if (hub_->bus_) hub_->bus_->KeepAnnounce(userID_, m);
    }
    deliver(peersOf(Role::Phone), m);
  } else {
    deliver(peersOf(Role::Agent), m);
  }
  // Published even when a peer here received it, as version 1 names no addressee. It comes last
  // because m is moved away.
  if (hub_->bus_) hub_->bus_->Publish(userID_, Envelope{Envelope::Kind::Message, from, role, std::move(m)});
}

// Version 1 envelopes are applied here and not published again, so they do not echo between nodes.
// The bus drops a node's own envelopes, so a phone's Joined does not come back to close that same
// phone.
void Channel::FromNode(const Envelope& e) {
  if (e.Version == 2) return fromNode2(e);
  if (e.What == Envelope::Kind::Left) {
    if (e.FromRole == Role::Agent) announce_.reset();  // a phone joining later must not get it
    return;
  }
  if (e.What == Envelope::Kind::Joined) {
    // The newest phone wins across nodes as it does here.
    if (e.FromRole == Role::Phone)
      for (auto id : peersOf(Role::Phone)) {
        peers_[id]->CloseAfterQueue(ClosePhoneReplaced, "another phone connected to this channel");
        peers_.erase(id);
      }
    return;
  }
  if (e.FromRole == Role::Agent) {
    // Remembered here too, so that a phone joining this node gets it without asking the bus.
    if (e.M.Text && e.M.Data->starts_with(R"({"type":"announce")")) announce_ = e.M;
    deliver(peersOf(Role::Phone), e.M);
  } else {
    deliver(peersOf(Role::Agent), e.M);
  }
}

// The peers send what they have queued and then close. With peers_ empty, their later FromPeer and
// Leave calls find nothing and publish nothing. cut_ also stops an agent whose Join is still
// waiting.
void Channel::Cut(std::uint16_t code, const std::string& reason) {
  cut_ = true;
  for (auto& [id, p] : peers_) p->CloseAfterQueue(code, reason);
  peers_.clear();
  announce_.reset();
}

// Takes ids and looks each one up, because a failed Send erases the peer from the map that a
// direct loop would be walking.
void Channel::deliver(const std::vector<PeerID>& to, const WebSocket::Message& m) {
  for (auto id : to) {
    auto it = peers_.find(id);
    if (it == peers_.end()) continue;
    if (!it->second->Send(m)) peers_.erase(it);
  }
}

void Hub::SetBus(std::shared_ptr<Bus> bus) {
  bus_ = std::move(bus);
  // The hub owns the bus and the bus keeps this callback, so a strong pointer here would be a
  // cycle.
  std::weak_ptr<Hub> weak = shared_from_this();
  bus_->OnLost([weak] {
    if (auto self = weak.lock()) self->linkLost();
  });
}

void Hub::linkLost() {
  // What crossed the link may be lost: every peer here starts again rather than miss or repeat a message.
  auto channels = std::move(channels_);
  // A moved-from map is valid but its contents are unspecified, so it is emptied explicitly. Peers
  // that reconnect then get new channels, and release ignores the old ones.
  channels_.clear();
  std::size_t n = 0;
  for (auto& [userID, ch] : channels) {
    n += ch->Peers().size();
    ch->Cut(CloseTryAgain, "the relay lost its link to the other nodes; reconnect");
    bus_->Close(userID, ch.get());
  }
  Logf(fmt::format("relay: the link to the other nodes is down; closed {} peers", n));
}

void Hub::AddRoutes(Router& r) {
  auto self = shared_from_this();
  r.AddUpgrade("/relay/", [self](const Request& q) { return self->upgrade(q); });
}

std::variant<Response, Upgrade> Hub::upgrade(const Request& r) {
  std::string userID = r.Path.substr(std::string_view("/relay/").size());
  if (userID.empty() || userID.find('/') != std::string::npos)
    return Response::Error(404, "not_found", "the relay path is /relay/<user id>");
  auto roleName = r.Param("role").value_or("");
  if (roleName != RoleAgent && roleName != RolePhone)
    return Response::Error(400, "bad_role", "role must be agent or phone");
  auto token = r.Param("token").value_or("");
  if (token.empty())
    return Response::Error(401, "unauthorized", "a token is required: sign in with `vorn login`");
  // The token has to match both the user in the path and the requested role, so a phone's token
  // cannot open an agent's connection.
  auto claims = tokens_->Verify(token, std::time(nullptr));
  if (!claims) return Response::Error(401, "unauthorized", "invalid or expired token: sign in again");
  if (claims->UserID != userID) return Response::Error(403, "forbidden", "this token is for another channel");
  if (claims->Role != roleName) return Response::Error(403, "forbidden", "this token is for another role");
  if (stopping_) return Response::Error(503, "unavailable", "the server is shutting down");
  auto versionName = r.Param("v").value_or("1");
  if (versionName != "1" && versionName != "2")
    return Response::Error(400, "bad_version", "v must be 1 or 2");
  int version = versionName == "2" ? 2 : 1;
  // Peer ids take their upper bits from the node number, which the bus has only once it is ready.
  if (bus_ && !bus_->Ready())
    return Response::Error(503, "unavailable", "the relay is reconnecting; try again");
  Role role = roleName == RoleAgent ? Role::Agent : Role::Phone;
  Upgrade up;
  up.ReadLimit = role == Role::Agent ? AgentMessageMax : PhoneMessageMax;
  up.Idle = 2 * opts_.PingInterval;
  // Runs after upgrade has returned, so it holds copies of the values and keeps the hub alive.
  up.Run = [self = shared_from_this(), userID, role, version](std::shared_ptr<WebSocket> ws) {
    return self->runPeer(userID, role, version, std::move(ws));
  };
  return up;
}

asio::awaitable<void> Hub::runPeer(std::string userID, Role role, int version,
                                   std::shared_ptr<WebSocket> ws) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  // The reference is used only until the wait on the bus; after that the entry may be gone, and ch
  // is what counts.
  auto& slot = channels_[userID];
  std::shared_ptr<Channel> ch = slot;
  if (!ch) {
    ch = slot = std::make_shared<Channel>(userID, this);
    if (bus_) {
      if (auto opened = co_await bus_->Open(userID, ch); !opened) {
        Logf(fmt::format("relay: cannot join the channel across nodes: {}", opened.error().Message()));
        // Others may have joined this channel while Open waited. They are told to reconnect, and
        // the emptied channel can then be released.
        ch->Cut(CloseTryAgain, "");
        release(userID, ch);
        co_await ws->Close(CloseTryAgain, "the relay is reconnecting; try again");
        co_return;
      }
    }
  }
  PeerID id = bus_ ? bus_->NextPeerID() : nextID_++;
  auto peer = std::make_shared<Peer>(
      id, role, ws, role == Role::Phone ? opts_.PhoneQueueBytes : opts_.AgentQueueBytes, ex, version);
  if (!co_await ch->Join(peer)) {
    co_await ws->Close(CloseAgentBusy, "another agent is connected for this user");
    release(userID, ch);
    co_return;
  }
  // Started only once Join has accepted the peer; what Join queued goes out first. A refused agent
  // has no WriteLoop, which is why its socket is closed directly above.
  asio::co_spawn(ex, peer->WriteLoop(), asio::detached);
  for (;;) {
    auto m = co_await ws->Read();
    if (!m) {
      if (m.error().Is(ErrPeerSilent))
        Logf(fmt::format("relay: closed a {} that stopped answering pings",
                         role == Role::Agent ? "agent" : "phone"));
      break;
    }
    ch->FromPeer(peer->ID(), std::move(*m));
    // Holds back the next Read while too much waits to be written to the bus, which slows this
    // sender instead of growing the backlog.
    if (bus_) co_await bus_->Drained();
  }
  // Has to come before release, which keeps a channel that still has peers.
  ch->Leave(peer->ID());
  // Ends WriteLoop, which would otherwise sleep on an empty queue and keep the peer alive.
  peer->CloseAfterQueue(1000, "");
  release(userID, ch);
}

void Hub::release(const std::string& userID, const std::shared_ptr<Channel>& ch) {
  auto it = channels_.find(userID);
  // A channel cut off with the link is no longer listed; a newer one of the same user stays.
  if (it == channels_.end() || it->second != ch || !ch->Empty()) return;
  channels_.erase(it);
  if (bus_) bus_->Close(userID, ch.get());
}

asio::awaitable<void> Hub::Shutdown() {
  auto self = shared_from_this();
  // Set before the first wait, so that upgrade turns new peers away while the present ones are
  // closed.
  stopping_ = true;
  auto ex = co_await asio::this_coro::executor;
  struct Pending {
    explicit Pending(const asio::any_io_executor& ex) : done(ex) {}
    int left = 0;
    asio::steady_timer done;
  };
  // Shared with the closing coroutines, since one that takes longer than 5 seconds still uses it
  // after Shutdown has returned.
  auto p = std::make_shared<Pending>(ex);
  p->done.expires_after(std::chrono::seconds(5));
  for (const auto& [id, ch] : channels_) {
    for (const auto& peer : ch->Peers()) {
      ++p->left;
      asio::co_spawn(
          ex,
          [peer, p]() -> asio::awaitable<void> {
            co_await peer->Socket()->Close(1001, "server shutting down");
            if (--p->left == 0) p->done.cancel();
          },
          asio::detached);
    }
  }
  // With no peers, or with the closes already finished, no cancel would follow and the wait would
  // last the full 5 seconds.
  if (p->left > 0) co_await p->done.async_wait(base::nothrow);
}

}  // namespace vorn::server
