#pragma once

// Sign-in by e-mail code: POST /auth/otp/request {email} mails a 6-digit code and answers a sign-in id;
// POST /auth/otp/verify {code, sessionId[, role]} trades the code for a token of that role ("agent"
// unless "phone" is asked for). A code is kept only as a keyed hash, lasts 10 minutes and allows 5
// tries; wrong codes from one network for one address make the next check wait (GuessDelay). Code
// requests are limited per address, per client and per client network, and so are the sign-ins pending
// at once, so that no one source fills what every user shares. Loop thread only. With Redis, challenges
// and counters live there instead, so that every node sees the same ones.

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/asio.hpp"
#include "server/http.hpp"
#include "server/limits.hpp"
#include "server/mail.hpp"
#include "server/options.hpp"
#include "server/redis.hpp"
#include "server/tokens.hpp"

namespace vorn::server {

inline constexpr int CodeAttempts = 5;

// A well-formed address: one '@', a local part of atext and dots, a domain of letters, digits, hyphens
// and dots; no white space or control characters (a CR or LF could add mail headers).
bool ValidEmail(std::string_view email);

class SignIn : public std::enable_shared_from_this<SignIn> {
 public:
  // Pages from origins (the service's own public URL, a page served elsewhere) may call the routes
  // from a browser; so may a page from the host a request names itself.
  SignIn(std::shared_ptr<const Tokens> tokens, std::shared_ptr<Mailer> mailer, SecretKey codeKey,
         const Options& opts, std::vector<std::string> origins = {});
  void AddRoutes(Router& r);
  // Keeps challenges and rate counters in Redis from now on.
  void UseRedis(std::shared_ptr<Redis> redis) { redis_ = std::move(redis); }

  asio::awaitable<base::Result<Response>> RequestCode(const Request& r);
  asio::awaitable<base::Result<Response>> VerifyCode(const Request& r);

 private:
  struct Challenge {
    std::string Email;  // as typed; its lower-case form keys the limits
    SecretKey CodeHash{};
    std::chrono::steady_clock::time_point Expires;
    int AttemptsLeft = CodeAttempts;
    std::string Client, Network;  // who asked, for the pending counts
  };
  SecretKey codeHash(const std::string& sessionID, std::string_view code) const;
  // Forgets the challenges that have expired, oldest first.
  void expire(std::chrono::steady_clock::time_point now);
  void forget(std::unordered_map<std::string, Challenge>::iterator it);
  // Refuses a request whose Origin is a page we do not serve, or whose body is not declared JSON.
  std::optional<Response> refuseForeign(const Request& r) const;
  asio::awaitable<base::Result<bool>> allowShared(std::string_view kind, const std::string& key, int limit,
                                                  std::chrono::seconds window);
  asio::awaitable<base::Result<Response>> requestShared(std::string email, std::string lower,
                                                        std::string client);
  asio::awaitable<base::Result<Response>> verifyShared(const std::string& sessionID, const std::string& code,
                                                       const std::string& role, std::string network);

  std::shared_ptr<const Tokens> tokens_;
  std::shared_ptr<Mailer> mailer_;
  SecretKey codeKey_;
  std::chrono::seconds codeLifetime_;
  RateLimiter byAddress_, byClient_, byNetwork_;
  GuessGate guesses_;
  std::unordered_map<std::string, Challenge> challenges_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> expiries_;  // oldest first
  std::unordered_map<std::string, int> pendingByClient_, pendingByNetwork_;
  std::shared_ptr<Redis> redis_;
  int requestsPerAddress_, requestsPerClient_, requestsPerNetwork_;
  std::size_t maxPending_;
  std::chrono::seconds rateWindow_;
  std::vector<std::string> origins_;  // origins whose pages may call us, beside a request's own host
};

}  // namespace vorn::server
