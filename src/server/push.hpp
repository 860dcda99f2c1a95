#pragma once

// Web Push forwarding: a phone gets a grant that ties its push endpoint to its user (POST /push/grant),
// and a daemon of that user hands the service a message it has already encrypted for the phone, with
// that grant (POST /push/send); the service signs it with its VAPID key and posts it to the endpoint.
// Grants are HMACs, so any node checks them without state; sends are limited per user and per endpoint,
// by each node, or with Redis by all of them together. Loop thread only.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/asio.hpp"
#include "server/http.hpp"
#include "server/limits.hpp"
#include "server/options.hpp"
#include "server/redis.hpp"
#include "server/push_client.hpp"
#include "server/tokens.hpp"
#include "server/vapid.hpp"

namespace vorn::server {

inline constexpr std::size_t MaxPushPayload = 4096;  // the decoded aes128gcm body
inline constexpr std::size_t MaxPushBody = 16 << 10;
inline constexpr std::int64_t DefaultPushTTL = 86400, MaxPushTTL = 28 * 86400;

class Push : public std::enable_shared_from_this<Push> {
 public:
  // subject is the VAPID token's sub, already settled (a mailto: or https URL).
  Push(std::shared_ptr<const Tokens> tokens, std::shared_ptr<const VAPIDKey> key, SecretKey grantKey,
       PushSettings settings, std::string subject);
  // The routes, and with pageOrigin their CORS twins for a page served there.
  void AddRoutes(Router& r, const std::string& pageOrigin);
  // Counts the limits in Redis from now on, so that they hold across the nodes.
  void UseRedis(std::shared_ptr<Redis> redis) { redis_ = std::move(redis); }

  asio::awaitable<base::Result<Response>> PublicKey(const Request& r);
  asio::awaitable<base::Result<Response>> Grant(const Request& r);
  asio::awaitable<base::Result<Response>> Send(const Request& r);

  // The grant of userID for endpoint, as Grant answers it.
  std::string GrantFor(const std::string& userID, const std::string& endpoint) const;

 private:
  // Whether one more push fits both limits, counting it in both when it does.
  asio::awaitable<base::Result<bool>> allow(const std::string& userID, const std::string& endpoint);

  std::shared_ptr<const Tokens> tokens_;
  std::shared_ptr<const VAPIDKey> key_;
  SecretKey grantKey_;
  PushSettings settings_;
  std::string subject_;
  PushClient client_;
  RateLimiter perUser_, perEndpoint_;
  std::size_t inFlight_ = 0;  // on this node: each holds a descriptor
  std::shared_ptr<Redis> redis_;
};

// The grant key and the VAPID key's seed, each derived from the secrets file for its one use.
SecretKey PushGrantKey(const Secrets& s);
SecretKey VAPIDSeed(const Secrets& s);

// The VAPID token's sub when push.subject is not set: the public URL when it is https, else a mailto:
// address at its host.
std::string DefaultPushSubject(const std::string& publicURL);

}  // namespace vorn::server
