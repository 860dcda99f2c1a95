#include "server/relay.hpp"

#include <ctime>

#include <boost/asio/detached.hpp>
#include <fmt/format.h>

namespace vorn::server {

using Clock = std::chrono::steady_clock;

Peer::Peer(PeerID id, Role role, std::shared_ptr<WebSocket> ws, std::size_t queueLimit, asio::any_io_executor ex)
    : id_(id), role_(role), ws_(std::move(ws)), queueLimit_(queueLimit), wake_(ex) {
  wake_.expires_at(Clock::time_point::max());
}

bool Peer::Send(WebSocket::Message m) {
  if (gone_ || close_) return false;
  if (queued_ + m.Data->size() > queueLimit_) {
    // Behind by more than the bound: drop it rather than hold up the sender or grow without end.
    Logf(fmt::format("relay: dropped a {} that fell {} bytes behind", role_ == Role::Phone ? "phone" : "agent",
                     queued_));
    gone_ = true;
    queue_.clear();
    queued_ = 0;
    ws_->Drop();
    wake_.cancel();
    return false;
  }
  queued_ += m.Data->size();
  queue_.push_back(std::move(m));
  wake_.cancel();
  return true;
}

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
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(base::nothrow);
      continue;
    }
    auto m = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= m.Data->size();
    if (auto r = co_await ws_->Write(std::move(m)); !r) {
      gone_ = true;
      ws_->Drop();
    }
  }
}

asio::awaitable<bool> Peer::Alive(std::chrono::milliseconds limit) {
  auto self = shared_from_this();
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

std::vector<PeerID> Channel::peersOf(Role role) const {
  std::vector<PeerID> ids;
  for (const auto& [id, p] : peers_)
    if (p->GetRole() == role) ids.push_back(id);
  return ids;
}

std::vector<std::shared_ptr<Peer>> Channel::Peers() const {
  std::vector<std::shared_ptr<Peer>> out;
  for (const auto& [id, p] : peers_) out.push_back(p);
  return out;
}

asio::awaitable<bool> Channel::Join(std::shared_ptr<Peer> peer) {
  auto self = shared_from_this();
  if (peer->GetRole() == Role::Phone) {
    // One key per connection in today's format: two phones cannot share the agent, the newer one wins.
    for (auto id : peersOf(Role::Phone)) {
      peers_[id]->CloseAfterQueue(ClosePhoneReplaced, "another phone connected to this channel");
      peers_.erase(id);
    }
    peers_[peer->ID()] = peer;
    if (announce_) peer->Send(*announce_);
    co_return true;
  }
  // A second machine must not take turns with the first: it is refused while the first one answers.
  for (;;) {
    auto agents = peersOf(Role::Agent);
    if (agents.empty()) break;
    auto old = peers_[agents.front()];
    if (co_await old->Alive(hub_->opts_.AgentProbe)) co_return false;
    Logf(fmt::format("relay: an agent that stopped answering was replaced"));
    old->Socket()->Drop();
    peers_.erase(old->ID());
  }
  peers_[peer->ID()] = peer;
  co_return true;
}

void Channel::Leave(PeerID id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  if (it->second->GetRole() == Role::Agent) announce_.reset();
  peers_.erase(it);
}

void Channel::FromPeer(PeerID from, WebSocket::Message m) {
  auto it = peers_.find(from);
  if (it == peers_.end()) return;  // replaced meanwhile: its late messages go nowhere
  if (it->second->GetRole() == Role::Agent) {
    // The agent's announces are its only text messages; the latest one is kept for a phone that joins.
    if (m.Text && m.Data->starts_with(R"({"type":"announce")")) announce_ = m;
    deliver(peersOf(Role::Phone), m);
  } else {
    deliver(peersOf(Role::Agent), m);
  }
}

void Channel::deliver(const std::vector<PeerID>& to, const WebSocket::Message& m) {
  for (auto id : to) {
    auto it = peers_.find(id);
    if (it == peers_.end()) continue;
    if (!it->second->Send(m)) peers_.erase(it);
  }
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
  auto claims = tokens_->Verify(token, std::time(nullptr));
  if (!claims) return Response::Error(401, "unauthorized", "invalid or expired token: sign in again");
  if (claims->UserID != userID) return Response::Error(403, "forbidden", "this token is for another channel");
  if (claims->Role != roleName) return Response::Error(403, "forbidden", "this token is for another role");
  if (stopping_) return Response::Error(503, "unavailable", "the server is shutting down");
  Role role = roleName == RoleAgent ? Role::Agent : Role::Phone;
  Upgrade up;
  up.ReadLimit = role == Role::Agent ? AgentMessageMax : PhoneMessageMax;
  up.Idle = 2 * opts_.PingInterval;
  up.Run = [self = shared_from_this(), userID, role](std::shared_ptr<WebSocket> ws) {
    return self->runPeer(userID, role, std::move(ws));
  };
  return up;
}

asio::awaitable<void> Hub::runPeer(std::string userID, Role role, std::shared_ptr<WebSocket> ws) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto& slot = channels_[userID];
  if (!slot) slot = std::make_shared<Channel>(userID, this);
  auto ch = slot;
  auto peer = std::make_shared<Peer>(nextID_++, role, ws,
                                     role == Role::Phone ? opts_.PhoneQueueBytes : opts_.AgentQueueBytes, ex);
  if (!co_await ch->Join(peer)) {
    co_await ws->Close(CloseAgentBusy, "another agent is connected for this user");
    release(userID);
    co_return;
  }
  asio::co_spawn(ex, peer->WriteLoop(), asio::detached);
  for (;;) {
    auto m = co_await ws->Read();
    if (!m) {
      if (m.error().Is(ErrPeerSilent))
        Logf(fmt::format("relay: closed a {} that stopped answering pings", role == Role::Agent ? "agent" : "phone"));
      break;
    }
    ch->FromPeer(peer->ID(), std::move(*m));
  }
  ch->Leave(peer->ID());
  peer->CloseAfterQueue(1000, "");
  release(userID);
}

void Hub::release(const std::string& userID) {
  auto it = channels_.find(userID);
  if (it != channels_.end() && it->second->Empty()) channels_.erase(it);
}

asio::awaitable<void> Hub::Shutdown() {
  auto self = shared_from_this();
  stopping_ = true;
  auto ex = co_await asio::this_coro::executor;
  struct Pending {
    explicit Pending(const asio::any_io_executor& ex) : done(ex) {}
    int left = 0;
    asio::steady_timer done;
  };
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
  if (p->left > 0) co_await p->done.async_wait(base::nothrow);
}

}  // namespace vorn::server
