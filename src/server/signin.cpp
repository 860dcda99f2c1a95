#include "server/signin.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vorn::server {

using Clock = std::chrono::steady_clock;

bool ValidEmail(std::string_view email) {
  if (email.empty() || email.size() > 254) return false;
  auto at = email.find('@');
  if (at == std::string_view::npos || at == 0 || email.find('@', at + 1) != std::string_view::npos) return false;
  auto local = email.substr(0, at), domain = email.substr(at + 1);
  if (local.size() > 64 || local.front() == '.' || local.back() == '.') return false;
  static constexpr std::string_view atext = "!#$%&'*+-/=?^_`{|}~.";
  for (unsigned char c : local)
    if (!std::isalnum(c) && atext.find(static_cast<char>(c)) == std::string_view::npos) return false;
  if (domain.empty() || domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos)
    return false;
  for (unsigned char c : domain)
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
  return true;
}

bool RateLimiter::Allow(const std::string& key, Clock::time_point now) {
  if (hits_.size() > 10000) {
    std::erase_if(hits_, [&](const auto& kv) { return kv.second.empty() || kv.second.back() + window_ <= now; });
  }
  auto& q = hits_[key];
  while (!q.empty() && q.front() + window_ <= now) q.pop_front();
  if (static_cast<int>(q.size()) >= limit_) return false;
  q.push_back(now);
  return true;
}

SignIn::SignIn(std::shared_ptr<const Tokens> tokens, std::shared_ptr<Mailer> mailer, SecretKey codeKey,
               const Options& opts)
    : tokens_(std::move(tokens)),
      mailer_(std::move(mailer)),
      codeKey_(codeKey),
      codeLifetime_(opts.CodeLifetime),
      byAddress_(opts.RequestsPerAddress, opts.RateWindow),
      byClient_(opts.RequestsPerClient, opts.RateWindow) {}

void SignIn::AddRoutes(Router& r) {
  auto self = shared_from_this();
  r.Add("POST", "/auth/otp/request", [self](const Request& q) { return self->RequestCode(q); });
  r.Add("POST", "/auth/otp/verify", [self](const Request& q) { return self->VerifyCode(q); });
}

SecretKey SignIn::codeHash(const std::string& sessionID, std::string_view code) const {
  std::string data = sessionID + ":" + std::string(code);
  return HMAC256(codeKey_, base::AsBytes(data));
}

void SignIn::sweep(Clock::time_point now) {
  std::erase_if(challenges_, [&](const auto& kv) { return kv.second.Expires <= now; });
}

namespace {

// A uniform 6-digit code: 32-bit draws above the last whole million are drawn again.
std::string newCode() {
  for (;;) {
    std::uint32_t v = 0;
    RandomBytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
    if (v >= 4294000000u) continue;
    return fmt::format("{:06}", v % 1000000);
  }
}

std::optional<nlohmann::json> jsonObject(const std::string& body) {
  try {
    auto j = nlohmann::json::parse(body);
    if (j.is_object()) return j;
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<base::Result<Response>> SignIn::RequestCode(const Request& r) {
  auto body = jsonObject(r.Body);
  if (!body || !body->contains("email") || !(*body)["email"].is_string())
    co_return Response::Error(400, "bad_request", "the body must be a JSON object with a string \"email\"");
  std::string email = (*body)["email"].get<std::string>();
  if (!ValidEmail(email)) co_return Response::Error(400, "invalid_email", "not a valid e-mail address");
  std::string lower = email;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });

  auto now = Clock::now();
  if (!byClient_.Allow(r.Client, now) || !byAddress_.Allow(lower, now))
    co_return Response::Error(429, "rate_limited", "too many code requests; try again later");
  if (challenges_.size() >= 100000) sweep(now);
  if (challenges_.size() >= 100000) co_return Response::Error(503, "busy", "too many sign-ins in progress");

  std::uint8_t raw[16];
  RandomBytes(raw, sizeof raw);
  std::string sessionID = Base64URL(base::ByteView(raw, sizeof raw));
  std::string code = newCode();
  challenges_[sessionID] = Challenge{email, codeHash(sessionID, code), now + codeLifetime_, CodeAttempts};

  auto sent = co_await mailer_->SendCode(email, code);
  if (!sent && !sent.error().Is(ErrMailPending)) {
    challenges_.erase(sessionID);
    co_return Response::Error(502, "mail_failed", "could not send the code e-mail; try again later");
  }
  co_return Response::JSON(200, nlohmann::json{{"sessionId", sessionID}}.dump());
}

asio::awaitable<base::Result<Response>> SignIn::VerifyCode(const Request& r) {
  auto body = jsonObject(r.Body);
  if (!body || !body->contains("code") || !(*body)["code"].is_string() || !body->contains("sessionId") ||
      !(*body)["sessionId"].is_string())
    co_return Response::Error(400, "bad_request", "the body must hold string members \"code\" and \"sessionId\"");
  std::string role(RoleAgent);
  if (body->contains("role")) {
    const auto& v = (*body)["role"];
    if (!v.is_string() || (v.get<std::string>() != RoleAgent && v.get<std::string>() != RolePhone))
      co_return Response::Error(400, "bad_role", "role must be \"agent\" or \"phone\"");
    role = v.get<std::string>();
  }
  std::string sessionID = (*body)["sessionId"].get<std::string>();
  std::string code = (*body)["code"].get<std::string>();

  auto now = Clock::now();
  auto it = challenges_.find(sessionID);
  if (it == challenges_.end())
    co_return Response::Error(400, "unknown_session", "no such sign-in; request a new code");
  auto& ch = it->second;
  if (ch.Expires <= now) {
    challenges_.erase(it);
    co_return Response::Error(400, "expired_code", "the code has expired; request a new one");
  }
  if (ch.AttemptsLeft <= 0)
    co_return Response::Error(429, "too_many_attempts", "too many wrong codes; request a new one");
  auto got = codeHash(sessionID, code);
  if (!SameBytes(got, ch.CodeHash)) {
    --ch.AttemptsLeft;
    nlohmann::json j = {{"error", "invalid_code"},
                        {"message", "wrong code"},
                        {"attemptsRemaining", ch.AttemptsLeft}};
    co_return Response::JSON(401, j.dump());
  }
  std::string userID = tokens_->UserID(ch.Email);
  challenges_.erase(it);
  std::string jwt = tokens_->Issue(userID, role, std::time(nullptr));
  co_return Response::JSON(200, nlohmann::json{{"jwt", jwt}, {"userId", userID}}.dump());
}

}  // namespace vorn::server
