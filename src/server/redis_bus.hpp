#pragma once

// The relay's channels across nodes over Redis pub/sub: a node publishes what its peers send on the
// user's Redis channel and hands what other nodes published to its own peers. Pub/sub keeps nothing,
// so no session content rests in Redis; only the latest announce is kept, for a few seconds. Redis
// delivers one publisher's messages in order, and a node skips its own, so nothing arrives twice.
// Loop thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/redis.hpp"
#include "server/relay.hpp"

namespace vorn::server {

// How long a kept announce lasts: a few of the agent's announce periods.
inline constexpr std::chrono::milliseconds AnnounceKept{10000};

// Where `vorn-server revoke` tells every node of a revocation: "<user id> <unix seconds>".
inline constexpr char RevocationChannel[] = "vorn:revoked";

// An envelope on the wire between nodes: the peer's relay version (1 or 2), the sending node (8 bytes),
// the peer (8 bytes), its role (0 agent, 1 phone), the kind (0 binary, 1 text, 2 joined, 3 left), for
// version 2 the addressee (8 bytes, 0 for all), then the message.
std::string EncodeEnvelope(std::uint64_t node, const Envelope& e);
std::optional<std::pair<std::uint64_t, Envelope>> DecodeEnvelope(std::string_view wire);

class RedisBus : public Bus, public std::enable_shared_from_this<RedisBus> {
 public:
  // Takes over redis's callbacks; call Start once the hub holds the bus.
  explicit RedisBus(std::shared_ptr<Redis> redis);
  // Starts redis, and the bus's own tasks, in ctx.
  void Start(base::Context ctx);

  bool Ready() const override;
  void OnLost(std::function<void()> fn) override { lost_ = std::move(fn); }
  PeerID NextPeerID() override;
  asio::awaitable<base::Result<void>> Open(const std::string& userID, std::shared_ptr<Channel> ch) override;
  void Close(const std::string& userID, const Channel* ch) override;
  void Publish(const std::string& userID, const Envelope& e) override;
  asio::awaitable<void> Drained() override;
  void KeepAnnounce(const std::string& userID, const WebSocket::Message& m) override;
  void DropAnnounce(const std::string& userID) override;
  asio::awaitable<std::optional<WebSocket::Message>> Announce(const std::string& userID) override;
  void OnRevoked(std::function<void(const std::string&, std::int64_t)> fn) override {
    revoked_ = std::move(fn);
  }

 private:
  asio::awaitable<void> register_(std::uint64_t generation);
  void received(const std::string& channel, std::string payload);

  std::shared_ptr<Redis> redis_;
  base::Context ctx_;
  std::function<void()> lost_;
  std::function<void(const std::string&, std::int64_t)> revoked_;
  std::map<std::string, std::weak_ptr<Channel>> channels_;  // by user id, those open here
  // This node's number from Redis, drawn anew on each connection; names our envelopes and peer ids.
  std::uint64_t node_ = 0, nodeGeneration_ = 0;
  std::uint32_t nextPeer_ = 1;
};

}  // namespace vorn::server
