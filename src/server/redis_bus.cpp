/*
 * Carries relay envelopes between a node's channels and Redis. Once a connection is up, the bus
 * draws a node number and subscribes to revocations; only then does it report ready. Opening a
 * channel lists it under its user and subscribes, publishing encodes an envelope stamped with the
 * node number, and an incoming payload is matched to its channel by name, decoded and handed over.
 * Losing the connection empties the channel list and notifies the hub, so registration and
 * channels start afresh.
 */
#include "server/redis_bus.hpp"

#include <sstream>

#include <fmt/format.h>

namespace vorn::server {

namespace {

constexpr char ChannelPrefix[] = "vorn:relay:";
constexpr char AnnouncePrefix[] = "vorn:announce:";

void putU64(std::string& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads eight bytes, highest first, as putU64 wrote them, so the caller must have checked the
// length. The unsigned cast keeps bytes from 0x80 up from sign-extending over the higher ones.
std::uint64_t getU64(std::string_view in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

std::string EncodeEnvelope(std::uint64_t node, const Envelope& e) {
  std::string out;
  std::size_t size = e.M.Data ? e.M.Data->size() : 0;
  // Version 2's head is 1 + 8 + 8 + 1 + 1 + 8 = 27 bytes; version 1 has no addressee and ends at
  // 19.
  out.reserve(27 + size);
  out.push_back(static_cast<char>(e.Version == 2 ? 2 : 1));
  putU64(out, node);
  putU64(out, e.From);
  out.push_back(e.FromRole == Role::Agent ? 0 : 1);
  out.push_back(e.What == Envelope::Kind::Joined ? 2 : e.What == Envelope::Kind::Left ? 3 : e.M.Text ? 1 : 0);
  if (e.Version == 2) putU64(out, e.To);
  if (e.What == Envelope::Kind::Message && e.M.Data) out += *e.M.Data;
  return out;
}

std::optional<std::pair<std::uint64_t, Envelope>> DecodeEnvelope(std::string_view wire) {
  if (wire.empty() || (wire[0] != 1 && wire[0] != 2)) return std::nullopt;
  Envelope e;
  e.Version = wire[0];
  const std::size_t head = e.Version == 2 ? 27 : 19;
  // Every fixed offset read below lies within the head, so this check must come before them.
  if (wire.size() < head) return std::nullopt;
  std::uint64_t node = getU64(wire.substr(1));
  e.From = getU64(wire.substr(9));
  if (wire[17] != 0 && wire[17] != 1) return std::nullopt;
  e.FromRole = wire[17] == 0 ? Role::Agent : Role::Phone;
  if (e.Version == 2) e.To = getU64(wire.substr(19));
  switch (wire[18]) {
    case 0:
    case 1:
      // Version 2 speaks in binary messages only.
      if (e.Version == 2 && wire[18] == 1) return std::nullopt;
      e.What = Envelope::Kind::Message;
      e.M.Text = wire[18] == 1;
      // Copies the body, because the message may sit in a peer's queue after the wire buffer is
      // gone.
      e.M.Data = std::make_shared<const std::string>(wire.substr(head));
      break;
    case 2:
    case 3:
      if (wire.size() != head) return std::nullopt;
      e.What = wire[18] == 2 ? Envelope::Kind::Joined : Envelope::Kind::Left;
      break;
    default: return std::nullopt;
  }
  return std::pair{node, std::move(e)};
}

RedisBus::RedisBus(std::shared_ptr<Redis> redis) : redis_(std::move(redis)) {}

// The callbacks are set before redis starts so no event is missed. They hold the bus weakly:
// redis_ belongs to the bus, and a strong capture would form a cycle.
void RedisBus::Start(base::Context ctx) {
  ctx_ = ctx;
  std::weak_ptr<RedisBus> weak = shared_from_this();
  redis_->OnUp = [weak] {
    if (auto self = weak.lock())
      self->ctx_.Spawn(self->redis_->Executor(), self->register_(self->redis_->Generation()));
  };
  redis_->OnDown = [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before lost_ runs: the hub then calls Close for each channel, which finds nothing
    // listed and sends no unsubscribe.
    self->channels_.clear();  // the subscriptions went with the connection
    if (self->lost_) self->lost_();
  };
  redis_->OnMessage = [weak](const std::string& channel, std::string payload) {
    if (auto self = weak.lock()) self->received(channel, std::move(payload));
  };
  redis_->Start(std::move(ctx));
}

// Each wait may outlast the connection, so the generation is compared again after it.
// nodeGeneration_ is set only at the end, which keeps Ready false until the revocation
// subscription stands.
asio::awaitable<void> RedisBus::register_(std::uint64_t generation) {
  auto self = shared_from_this();
  std::vector<std::string> incr{"INCR", "vorn:nodes"};
  auto n = co_await redis_->Command(std::move(incr));
  if (!n || n->Kind != RedisReply::Type::Integer || redis_->Generation() != generation) co_return;
  // Revocations come over the link that this node is on; one missed while it was down is in the list
  // every node reads at the door (the peers it would have closed were closed with the link).
  if (auto sub = co_await redis_->Subscribe(RevocationChannel); !sub || redis_->Generation() != generation)
    co_return;
  node_ = static_cast<std::uint64_t>(n->Int);
  nodeGeneration_ = generation;
  nextPeer_ = 1;
  Logf(fmt::format("relay: joined the other nodes through redis as node {}", node_));
}

bool RedisBus::Ready() const { return redis_->Up() && nodeGeneration_ == redis_->Generation(); }

PeerID RedisBus::NextPeerID() {
  // Node number in the upper bits: unique across nodes, and within 53 bits so a page reads it exactly.
  return ((node_ & 0x1fffff) << 32) | nextPeer_++;
}

asio::awaitable<base::Result<void>> RedisBus::Open(const std::string& userID, std::shared_ptr<Channel> ch) {
  auto self = shared_from_this();
  // Listed before subscribing, so an envelope that arrives ahead of this coroutine's resumption
  // still finds its channel.
  channels_[userID] = ch;
  std::string channel = ChannelPrefix + userID;
  auto r = co_await redis_->Subscribe(channel);
  if (!r) {
    Close(userID, ch.get());
    co_return base::Fail(r.error());
  }
  co_return base::Result<void>{};
}

void RedisBus::Close(const std::string& userID, const Channel* ch) {
  auto it = channels_.find(userID);
  if (it == channels_.end()) return;
  auto open = it->second.lock();
  if (open && open.get() != ch) return;  // a newer channel of the same user
  // Reached for the caller's own channel or one already destroyed.
  channels_.erase(it);
  redis_->Unsubscribe(ChannelPrefix + userID);
}

void RedisBus::Publish(const std::string& userID, const Envelope& e) {
  if (!Ready()) return;
  redis_->Send({"PUBLISH", ChannelPrefix + userID, EncodeEnvelope(node_, e)});
}

asio::awaitable<void> RedisBus::Drained() {
  auto self = shared_from_this();
  co_await redis_->Drained(4 << 20);
}

void RedisBus::KeepAnnounce(const std::string& userID, const WebSocket::Message& m) {
  if (!Ready()) return;
  // Each SET replaces the previous announce and restarts its expiry; PX counts in milliseconds.
  redis_->Send({"SET", AnnouncePrefix + userID, *m.Data, "PX", std::to_string(AnnounceKept.count())});
}

void RedisBus::DropAnnounce(const std::string& userID) {
  if (Ready()) redis_->Send({"DEL", AnnouncePrefix + userID});
}

asio::awaitable<std::optional<WebSocket::Message>> RedisBus::Announce(const std::string& userID) {
  auto self = shared_from_this();
  std::vector<std::string> get{"GET", AnnouncePrefix + userID};
  auto r = co_await redis_->Command(std::move(get));
  // An expired or missing key yields no string reply, so it ends here just as a failed command
  // does.
  if (!r || r->Kind != RedisReply::Type::String) co_return std::nullopt;
  co_return WebSocket::Message{true, std::make_shared<const std::string>(std::move(r->Str))};
}

void RedisBus::received(const std::string& channel, std::string payload) {
  if (channel == RevocationChannel) {
    std::istringstream in(payload);
    std::string userID;
    std::int64_t at = 0;
    if (in >> userID >> at && revoked_) revoked_(userID, at);
    return;
  }
  if (!channel.starts_with(ChannelPrefix)) return;
  // sizeof counts the terminating null: 12 - 1 skips the prefix's 11 characters.
  auto userID = channel.substr(sizeof ChannelPrefix - 1);
  auto it = channels_.find(userID);
  if (it == channels_.end()) return;
  auto ch = it->second.lock();
  if (!ch) return;
  auto e = DecodeEnvelope(payload);
  if (!e) {
    Logf("relay: dropped an unreadable message from another node");
    return;
  }
  if (e->first == node_) return;  // our own, already delivered here
  ch->FromNode(e->second);
}

}  // namespace vorn::server
