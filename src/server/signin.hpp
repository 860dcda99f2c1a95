#pragma once

// Sign-in by e-mail code: POST /auth/otp/request {email} mails a 6-digit code and answers a sign-in id;
// POST /auth/otp/verify {code, sessionId[, role]} trades the code for a token of that role ("agent"
// unless "phone" is asked for). A code is kept only as a keyed hash, lasts 10 minutes and allows 5
// tries. Requests are rate-limited per address and per client. Loop thread only.

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/asio.hpp"
#include "server/http.hpp"
#include "server/mail.hpp"
#include "server/options.hpp"
#include "server/tokens.hpp"

namespace vorn::server {

inline constexpr int CodeAttempts = 5;

// A well-formed address: one '@', a local part of atext and dots, a domain of letters, digits, hyphens
// and dots; no white space or control characters (a CR or LF could add mail headers).
bool ValidEmail(std::string_view email);

// At most Limit events per key within Window, counted over a sliding window.
class RateLimiter {
 public:
  RateLimiter(int limit, std::chrono::seconds window) : limit_(limit), window_(window) {}
  bool Allow(const std::string& key, std::chrono::steady_clock::time_point now);

 private:
  int limit_;
  std::chrono::seconds window_;
  std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> hits_;
};

class SignIn : public std::enable_shared_from_this<SignIn> {
 public:
  SignIn(std::shared_ptr<const Tokens> tokens, std::shared_ptr<Mailer> mailer, SecretKey codeKey,
         const Options& opts);
  void AddRoutes(Router& r);

  asio::awaitable<base::Result<Response>> RequestCode(const Request& r);
  asio::awaitable<base::Result<Response>> VerifyCode(const Request& r);

 private:
  struct Challenge {
    std::string Email;
    SecretKey CodeHash{};
    std::chrono::steady_clock::time_point Expires;
    int AttemptsLeft = CodeAttempts;
  };
  SecretKey codeHash(const std::string& sessionID, std::string_view code) const;
  void sweep(std::chrono::steady_clock::time_point now);

  std::shared_ptr<const Tokens> tokens_;
  std::shared_ptr<Mailer> mailer_;
  SecretKey codeKey_;
  std::chrono::seconds codeLifetime_;
  RateLimiter byAddress_, byClient_;
  std::unordered_map<std::string, Challenge> challenges_;
};

}  // namespace vorn::server
