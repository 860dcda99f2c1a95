#include "server/relay.hpp"

#include <ctime>
#include <exception>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <fmt/format.h>

#include "server/routing.hpp"

namespace vorn::server {

using Clock = std::chrono::steady_clock;

namespace {

std::size_t costOf(const WebSocket::Message& m) { return m.Data->capacity() + MessageOverhead; }

}  // namespace

Peer::Peer(PeerID id, Role role, std::shared_ptr<WebSocket> ws, std::size_t queueLimit,
           asio::any_io_executor ex, int version, std::int64_t issuedAt, std::chrono::seconds closeWait)
    : id_(id),
      role_(role),
      version_(version),
      ws_(std::move(ws)),
      queueLimit_(queueLimit),
      issuedAt_(issuedAt),
      closeWait_(closeWait),
      ex_(std::move(ex)) {}

bool Peer::Send(WebSocket::Message m) {
  if (gone_ || close_) return false;
  auto cost = costOf(m);
  if (queued_ + cost > queueLimit_) {
    // Behind by more than the bound: drop it rather than hold up the sender or grow without end.
    Logf(fmt::format("relay: dropped a {} that fell {} bytes behind",
                     role_ == Role::Phone ? "phone" : "agent", queued_));
    CloseNow(CloseTooSlow, "too slow: fell too far behind");
    return false;
  }
  // A keystroke to an idle socket goes out here and now: no task, no hop through the loop.
  if (started_ && !writing_ && queue_.empty() && ws_->TryWrite(m)) return true;
  queued_ += cost;
  queue_.push_back(std::move(m));
  wake();
  return true;
}

void Peer::CloseAfterQueue(std::uint16_t code, std::string reason) {
  if (gone_ || close_) return;
  close_.emplace(code, std::move(reason));
  wake();
}

void Peer::GoingAway(std::uint16_t code, std::string reason) {
  if (gone_) return;
  queue_.clear();
  queued_ = 0;
  if (!close_) close_.emplace(code, std::move(reason));
  wake();
}

void Peer::CloseNow(std::uint16_t code, std::string reason) {
  if (gone_) return;
  decltype(queue_)().swap(queue_);  // its memory goes now, not at the next message
  queued_ = 0;
  close_.emplace(code, std::move(reason));
  wake();
  // The close goes out behind the write under way; a peer that takes nothing more never gets it.
  if (!giveUp_) giveUp_ = std::make_unique<asio::steady_timer>(ex_);
  giveUp_->expires_after(closeWait_);
  giveUp_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (auto self = weak.lock(); self && !ec) self->ws_->Drop();
  });
}

void Peer::Start() {
  started_ = true;
  wake();
}

void Peer::wake() {
  if (!started_ || writing_ || gone_ || (queue_.empty() && !close_)) return;
  writing_ = true;
  // The writer takes no cancellation (it ends with its queue), so it needs no task slot of the
  // context: that is a frame, a signal and a callback less for every busy peer.
  asio::co_spawn(ex_, writeLoop(), [](const std::exception_ptr& e) { LogIfThrew(e, "a peer's writer"); });
}

asio::awaitable<void> Peer::writeLoop() {
  auto self = shared_from_this();
  // It ends with its queue, never mid-frame (a cancelled write would leave the socket unable to close).
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  std::vector<WebSocket::Message> batch;  // taken off the queue, on the wire
  while (!gone_) {
    if (queue_.empty()) {
      if (close_) {
        gone_ = true;
        co_await ws_->Close(close_->first, close_->second);
        if (giveUp_) giveUp_->cancel();
        break;
      }
      queue_.shrink_to_fit();  // a burst's block map goes while the peer idles
      break;
    }
    // What waits goes out in one write: a system call and a wake-up per batch, not per message.
    std::size_t bytes = 0;
    while (!queue_.empty() && batch.size() < WriteBatchMessages && bytes < WriteBatchBytes) {
      auto& m = queue_.front();
      bytes += m.Data->size();
      queued_ -= costOf(m);
      batch.push_back(std::move(m));
      queue_.pop_front();
    }
    auto r = co_await ws_->Write(batch);
    batch.clear();
    if (!r) {
      gone_ = true;
      ws_->Drop();
    }
  }
  writing_ = false;
}

asio::awaitable<bool> Peer::Alive(std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  auto start = Clock::now();
  if (gone_ || !(co_await ws_->Ping())) co_return false;
  bool heard = co_await ws_->HeardAfter(start, limit);
  co_return heard && !gone_;
}

namespace {

// The relay versions this hub speaks: the one place a version is chosen, for a peer by its ?v= and
// for an envelope from another node by the number it carries.
struct Version {
  std::string_view Name;
  int Number;
  std::unique_ptr<Routing> (*Make)(Channel&);
};
constexpr Version versions[] = {{"1", 1, v1::NewRouting}, {"2", 2, v2::NewRouting}};

const Version* versionNamed(std::string_view name) {
  for (const auto& v : versions)
    if (v.Name == name) return &v;
  return nullptr;
}

}  // namespace

void Routing::Leave(PeerID id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  auto peer = std::move(it->second);
  peers_.erase(it);
  left(*peer);
}

void Routing::FromPeer(PeerID from, WebSocket::Message m) {
  auto it = peers_.find(from);
  if (it == peers_.end()) return;  // replaced meanwhile: its late messages go nowhere
  auto peer = it->second;
  fromPeer(*peer, std::move(m));
}

void Routing::Cut(std::uint16_t code, const std::string& reason) {
  for (auto& [id, p] : peers_) p->CloseAfterQueue(code, reason);
  peers_.clear();
}

void Routing::AppendPeers(std::vector<std::shared_ptr<Peer>>& out) const {
  for (const auto& [id, p] : peers_) out.push_back(p);
}

std::vector<PeerID> Routing::peersOf(Role role) const {
  std::vector<PeerID> ids;
  for (const auto& [id, p] : peers_)
    if (p->GetRole() == role) ids.push_back(id);
  return ids;
}

void Routing::deliver(const std::vector<PeerID>& to, const WebSocket::Message& m) {
  for (auto id : to) {
    auto it = peers_.find(id);
    if (it == peers_.end()) continue;
    if (it->second->Send(m)) continue;
    // Dropped as too slow (or closing): it has left, and the other side is told as for any peer.
    auto peer = std::move(it->second);
    peers_.erase(it);
    left(*peer);
  }
}

Channel::Channel(std::string userID, Hub* hub) : userID_(std::move(userID)), hub_(hub) {}
Channel::~Channel() = default;

Bus* Channel::GetBus() const { return hub_->bus_.get(); }
const RelayOptions& Channel::Options() const { return hub_->opts_; }

Routing* Channel::routing(int version) {
  if (auto it = routes_.find(version); it != routes_.end()) return it->second.get();
  for (const auto& v : versions)
    if (v.Number == version) return (routes_[version] = v.Make(*this)).get();
  return nullptr;
}

asio::awaitable<bool> Channel::Join(std::shared_ptr<Peer> peer) {
  auto self = shared_from_this();
  auto* r = routing(peer->Version());
  co_return r&& co_await r->Join(std::move(peer));
}

void Channel::Leave(const Peer& peer) {
  if (auto* r = routing(peer.Version())) r->Leave(peer.ID());
}

void Channel::FromPeer(const Peer& from, WebSocket::Message m) {
  if (auto* r = routing(from.Version())) r->FromPeer(from.ID(), std::move(m));
}

void Channel::FromNode(const Envelope& e) {
  if (auto* r = routing(e.Version)) r->FromNode(e);
}

void Channel::Cut(std::uint16_t code, const std::string& reason) {
  for (auto& [version, r] : routes_) r->Cut(code, reason);
}

bool Channel::Empty() const {
  for (const auto& [version, r] : routes_)
    if (!r->Empty()) return false;
  return true;
}

std::vector<std::shared_ptr<Peer>> Channel::Peers() const {
  std::vector<std::shared_ptr<Peer>> out;
  for (const auto& [version, r] : routes_) r->AppendPeers(out);
  return out;
}

void Hub::SetBus(std::shared_ptr<Bus> bus) {
  bus_ = std::move(bus);
  std::weak_ptr<Hub> weak = shared_from_this();
  bus_->OnLost([weak] {
    if (auto self = weak.lock()) self->linkLost();
  });
  bus_->OnRevoked([weak](const std::string& userID, std::int64_t at) {
    if (auto self = weak.lock()) self->revokedElsewhere(userID, at);
  });
}

void Hub::revokedElsewhere(const std::string& userID, std::int64_t at) {
  // Nodes may keep lists of their own: this one refuses those tokens at the door from now on too.
  if (tokens_->RevokedAt(userID) < at) {
    if (auto r = Revoke(tokens_->RevokedFile(), userID, at); !r)
      Logf(fmt::format("relay: cannot record a revocation: {}", r.error().Message()));
  }
  Revoked(userID, at);
}

void Hub::Revoked(const std::string& userID, std::int64_t at) {
  auto it = channels_.find(userID);
  if (it == channels_.end()) return;
  auto ch = it->second;
  std::size_t n = 0;
  for (const auto& peer : ch->Peers()) {
    if (peer->IssuedAt() > at) continue;
    ch->Leave(*peer);
    peer->CloseNow(CloseRevoked, "the token was revoked: sign in again");
    ++n;
  }
  if (n > 0) Logf(fmt::format("relay: closed {} connections whose token was revoked", n));
}

void Hub::trimSoon(const asio::any_io_executor& ex) {
  if (trimPending_) return;
  trimPending_ = true;
  ctx_.Spawn(ex, [](std::shared_ptr<Hub> self) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(2));
    co_await t.async_wait(base::nothrow);
    self->trimPending_ = false;
#ifdef __GLIBC__
    // glibc keeps freed small blocks for reuse; a flood's worth of them would stay with the process.
    ::malloc_trim(0);
#endif
  }(shared_from_this()));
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
  auto claims = tokens_->Verify(token, std::time(nullptr));
  if (!claims) return Response::Error(401, "unauthorized", "invalid or expired token: sign in again");
  if (claims->UserID != userID) return Response::Error(403, "forbidden", "this token is for another channel");
  if (claims->Role != roleName) return Response::Error(403, "forbidden", "this token is for another role");
  if (stopping_) return Response::Error(503, "unavailable", "the server is shutting down");
  const auto* v = versionNamed(r.Param("v").value_or("1"));
  if (!v) return Response::Error(400, "bad_version", "v must be 1 or 2");
  int version = v->Number;
  if (bus_ && !bus_->Ready())
    return Response::Error(503, "unavailable", "the relay is reconnecting; try again");
  Role role = roleName == RoleAgent ? Role::Agent : Role::Phone;
  Upgrade up;
  up.ReadLimit = role == Role::Agent ? AgentMessageMax : PhoneMessageMax;
  up.Idle = 2 * opts_.PingInterval;
  up.Run = [self = shared_from_this(), userID, role, version,
            iat = claims->IssuedAt](std::shared_ptr<WebSocket> ws) {
    return self->runPeer(userID, role, version, iat, std::move(ws));
  };
  return up;
}

asio::awaitable<void> Hub::runPeer(std::string userID, Role role, int version, std::int64_t issuedAt,
                                   std::shared_ptr<WebSocket> ws) {
  auto self = shared_from_this();
  // The peer ends by its socket, which the hub closes when the service stops.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  auto ex = co_await asio::this_coro::executor;
  auto& slot = channels_[userID];
  std::shared_ptr<Channel> ch = slot;
  if (!ch) {
    ch = slot = std::make_shared<Channel>(userID, this);
    if (bus_) {
      if (auto opened = co_await bus_->Open(userID, ch); !opened) {
        Logf(fmt::format("relay: cannot join the channel across nodes: {}", opened.error().Message()));
        ch->Cut(CloseTryAgain, "");
        release(userID, ch);
        co_await ws->Close(CloseTryAgain, "the relay is reconnecting; try again");
        co_return;
      }
    }
  }
  PeerID id = bus_ ? bus_->NextPeerID() : nextID_++;
  auto peer = std::make_shared<Peer>(id, role, ws,
                                     role == Role::Phone ? opts_.PhoneQueueBytes : opts_.AgentQueueBytes, ex,
                                     version, issuedAt, 2 * opts_.PingInterval);
  live_[id] = peer;
  if (stopping_) peer->GoingAway(CloseGoingAway, ShuttingDown);
  if (!co_await ch->Join(peer)) {
    co_await ws->Close(CloseAgentBusy, "another agent is connected for this user");
    release(userID, ch);
    unlist(id);
    co_return;
  }
  peer->Start();
  trimSoon(ex);  // a crowd joining at once (a restart's reconnections) leaves its handshakes' memory behind
  for (;;) {
    auto m = co_await ws->Read();
    if (!m) {
      if (m.error().Is(ErrPeerSilent))
        Logf(fmt::format("relay: closed a {} that stopped answering pings",
                         role == Role::Agent ? "agent" : "phone"));
      break;
    }
    ch->FromPeer(*peer, std::move(*m));
    if (bus_) co_await bus_->Drained();
  }
  // The read side is over, and with it the socket: a close the peer sent was answered by the read.
  ch->Leave(*peer);
  peer->CloseAfterQueue(1000, "");
  ws->Drop();
  release(userID, ch);
  unlist(id);
  trimSoon(ex);
}

void Hub::release(const std::string& userID, const std::shared_ptr<Channel>& ch) {
  auto it = channels_.find(userID);
  // A channel cut off with the link is no longer listed; a newer one of the same user stays.
  if (it == channels_.end() || it->second != ch || !ch->Empty()) return;
  channels_.erase(it);
  if (bus_) bus_->Close(userID, ch.get());
}

void Hub::unlist(PeerID id) {
  live_.erase(id);
  if (live_.empty() && allGone_) allGone_->cancel();
}

void Hub::Start(const asio::any_io_executor& ex, base::Context ctx) {
  ctx_ = ctx;
  ctx.Spawn(ex, stopWhenDone(ctx));
}

asio::awaitable<void> Hub::stopWhenDone(base::Context ctx) {
  auto self = shared_from_this();
  // The end of ctx is seen through AsyncWait; the wait for the closes after it must not be cut short.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await ctx.AsyncWait();
  stopping_ = true;
  allGone_ =
      std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::seconds(5));
  for (const auto& [id, peer] : live_) peer->GoingAway(CloseGoingAway, ShuttingDown);
  if (!live_.empty()) co_await allGone_->async_wait(base::nothrow);
  // What is left has not taken its close in time (a peer that stopped reading): its socket goes.
  for (const auto& [id, peer] : live_) peer->Socket()->Drop();
}

}  // namespace vorn::server
