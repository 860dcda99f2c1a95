/*
 * Signs users in with a mailed code, in two steps that meet in a stored challenge. The request
 * step checks the address, applies the rate limits, stores a keyed hash of a fresh code under a
 * random session id, and mails the code. The verify step looks the challenge up by that id, counts
 * the try, compares hashes, removes the challenge and issues a token. Each step has two forms:
 * with redis_ set, limits and challenges live in Redis and are changed by scripts, otherwise they
 * live in this object's maps. Clients get the same kinds of answer from both.
 */
#include "server/signin.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace vorn::server {

using Clock = std::chrono::steady_clock;

// Checks length first, then the position of the single '@', then each part's characters. Bytes are
// read as unsigned char because isalnum is undefined for negative values.
bool ValidEmail(std::string_view email) {
  if (email.empty() || email.size() > 254) return false;
  auto at = email.find('@');
  if (at == std::string_view::npos || at == 0 || email.find('@', at + 1) != std::string_view::npos)
    return false;
  auto local = email.substr(0, at), domain = email.substr(at + 1);
  // The local part can't be empty here, since an '@' at position 0 was refused above; front() and
  // back() need that.
  if (local.size() > 64 || local.front() == '.' || local.back() == '.') return false;
  static constexpr std::string_view atext = "!#$%&'*+-/=?^_`{|}~.";
  for (unsigned char c : local)
    if (!std::isalnum(c) && atext.find(static_cast<char>(c)) == std::string_view::npos) return false;
  // The empty test must come first, or front() would read from an empty view.
  if (domain.empty() || domain.front() == '.' || domain.back() == '.' ||
      domain.find("..") != std::string_view::npos)
    return false;
  for (unsigned char c : domain)
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
  return true;
}

// Keeps the times of allowed events per key, oldest first. A refused call isn't recorded, so
// retrying while blocked doesn't prolong the block.
bool RateLimiter::Allow(const std::string& key, Clock::time_point now) {
  // Keys are otherwise never removed, so past 10000 of them those whose newest event has left the
  // window are dropped.
  if (hits_.size() > 10000) {
    std::erase_if(hits_,
                  [&](const auto& kv) { return kv.second.empty() || kv.second.back() + window_ <= now; });
  }
  auto& q = hits_[key];
  while (!q.empty() && q.front() + window_ <= now) q.pop_front();
  // With a limit of 3, the fourth call within the window finds three entries and is refused until
  // the oldest one ages out.
  if (static_cast<int>(q.size()) >= limit_) return false;
  q.push_back(now);
  return true;
}

// The limits are handed to the in-memory limiters and also kept as plain values, which the Redis
// path passes to its script.
SignIn::SignIn(std::shared_ptr<const Tokens> tokens, std::shared_ptr<Mailer> mailer, SecretKey codeKey,
               const Options& opts)
    : tokens_(std::move(tokens)),
      mailer_(std::move(mailer)),
      codeKey_(codeKey),
      codeLifetime_(opts.CodeLifetime),
      byAddress_(opts.RequestsPerAddress, opts.RateWindow),
      byClient_(opts.RequestsPerClient, opts.RateWindow),
      requestsPerAddress_(opts.RequestsPerAddress),
      requestsPerClient_(opts.RequestsPerClient),
      rateWindow_(opts.RateWindow) {}

// The object must already be owned by a shared_ptr, or shared_from_this throws. The handlers then
// keep it alive as long as the routes exist.
void SignIn::AddRoutes(Router& r) {
  auto self = shared_from_this();
  r.Add("POST", "/auth/otp/request", [self](const Request& q) { return self->RequestCode(q); });
  r.Add("POST", "/auth/otp/verify", [self](const Request& q) { return self->VerifyCode(q); });
}

// The session id is part of the input, so equal codes in two sign-ins hash differently and a hash
// is of no use under another id. The key matters because a plain hash of six digits could be
// reversed by trying a million values.
SecretKey SignIn::codeHash(const std::string& sessionID, std::string_view code) const {
  std::string data = sessionID + ":" + std::string(code);
  return HMAC256(codeKey_, base::AsBytes(data));
}

// Walks the whole map, so it is called only when the map is full. An entry expires at the exact
// moment of Expires, as in VerifyCode.
void SignIn::sweep(Clock::time_point now) {
  std::erase_if(challenges_, [&](const auto& kv) { return kv.second.Expires <= now; });
}

namespace {

// A uniform 6-digit code: 32-bit draws above the last whole million are drawn again.
std::string newCode() {
  for (;;) {
    std::uint32_t v = 0;
    RandomBytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
    // 4294000000 is 4294 whole millions. Without the redraw, the remainders 0 to 967295 would come
    // up slightly more often than the rest.
    if (v >= 4294000000u) continue;
    // Zero-padded: a draw of 4293000042 gives "000042".
    return fmt::format("{:06}", v % 1000000);
  }
}

// Malformed JSON and valid JSON that isn't an object both give nullopt, so callers can look up
// members without checking the type again.
std::optional<nlohmann::json> jsonObject(const std::string& body) {
  auto j = base::ParseJSON(body);
  if (j && j->is_object()) return std::move(*j);
  return std::nullopt;
}

// Shared state, each step one script so that nodes racing on the same key cannot interleave. Times
// are Redis's own clock, the one all nodes share.
constexpr const char* RateScript = R"(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - tonumber(ARGV[2]))
if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[1]) then return 0 end
redis.call('ZADD', KEYS[1], now, t[1] .. '.' .. t[2] .. '.' .. ARGV[3])
redis.call('PEXPIRE', KEYS[1], ARGV[2])
return 1
)";

// The key outlives the code by a minute, so a late try is told the code has expired rather than
// that the sign-in is unknown. A code of 600000 ms has a key of 660000 ms.
constexpr const char* PutScript = R"(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('HSET', KEYS[1], 'user', ARGV[1], 'hash', ARGV[2], 'tries', ARGV[3],
           'exp', now + tonumber(ARGV[4]))
redis.call('PEXPIRE', KEYS[1], tonumber(ARGV[4]) + 60000)
return 1
)";

// {0}: no such sign-in; {1}: expired (and removed); {2, user, hash, tries left after this one}.
constexpr const char* TryScript = R"(
local v = redis.call('HMGET', KEYS[1], 'user', 'hash', 'exp')
if not v[1] then return {0} end
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
if now >= tonumber(v[3]) then redis.call('DEL', KEYS[1]) return {1} end
return {2, v[1], v[2], redis.call('HINCRBY', KEYS[1], 'tries', -1)}
)";

// The kind goes into both the key name and the hashed data, so a client and an address with the
// same text are counted apart.
constexpr std::string_view KindClient = "client", KindAddress = "address";

std::string challengeKey(const std::string& sessionID) { return "vorn:signin:" + sessionID; }

// The answer when Redis fails: sign-in stops for the moment and does not fall back to the
// in-memory maps, which other nodes don't see.
Response unavailable() {
  return Response::Error(503, "unavailable", "sign-in is unavailable for a moment; try again");
}

}  // namespace

// An error means Redis could not be asked, false means the limit is reached; the caller answers
// 503 to the first and 429 to the second.
asio::awaitable<base::Result<bool>> SignIn::allowShared(std::string_view kind, const std::string& key,
                                                        int limit, std::chrono::seconds window) {
  // Keyed hashes: neither addresses nor client IPs are written to Redis.
  std::string data = std::string(kind) + ":" + key;
  std::string name = fmt::format("vorn:rate:{}:{}", kind, HexOf(HMAC256(codeKey_, base::AsBytes(data))));
  // Makes each sorted-set member unique. Two requests in the same microsecond would otherwise be
  // one member and count once.
  std::uint8_t nonce[8];
  RandomBytes(nonce, sizeof nonce);
  std::vector<std::string> cmd{"EVAL",
                               RateScript,
                               "1",
                               name,
                               std::to_string(limit),
                               std::to_string(std::chrono::milliseconds(window).count()),
                               HexOf(base::ByteView(nonce, sizeof nonce))};
  auto r = co_await redis_->Command(std::move(cmd));
  if (!r) co_return base::Fail(r.error());
  // Only an integer 1 allows the request; any other reply refuses it.
  co_return r->Kind == RedisReply::Type::Integer && r->Int == 1;
}

asio::awaitable<base::Result<Response>> SignIn::RequestCode(const Request& r) {
  auto body = jsonObject(r.Body);
  if (!body || !body->contains("email") || !(*body)["email"].is_string())
    co_return Response::Error(400, "bad_request", "the body must be a JSON object with a string \"email\"");
  std::string email = (*body)["email"].get<std::string>();
  if (!ValidEmail(email)) co_return Response::Error(400, "invalid_email", "not a valid e-mail address");
  std::string lower = email;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });

  if (redis_) co_return co_await requestShared(email, lower, r.Client);

  auto now = Clock::now();
  // The client is checked first, so a blocked client doesn't use up the address's allowance. A
  // request refused for its address has still cost the client one.
  if (!byClient_.Allow(r.Client, now) || !byAddress_.Allow(lower, now))
    co_return Response::Error(429, "rate_limited", "too many code requests; try again later");
  // Expired challenges are cleared only at the cap; if that frees nothing, new sign-ins are
  // refused so that memory stays bounded.
  if (challenges_.size() >= 100000) sweep(now);
  if (challenges_.size() >= 100000) co_return Response::Error(503, "busy", "too many sign-ins in progress");

  std::uint8_t raw[16];
  RandomBytes(raw, sizeof raw);
  std::string sessionID = Base64URL(base::ByteView(raw, sizeof raw));
  std::string code = newCode();
  // Stored before the mail goes out, because other requests can run during the wait below and the
  // code may come back before it ends.
  challenges_[sessionID] = Challenge{email, codeHash(sessionID, code), now + codeLifetime_, CodeAttempts};

  auto sent = co_await mailer_->SendCode(email, code);
  // A pending mail may still arrive, so its challenge stays and the client gets its session id as
  // usual.
  if (!sent && !sent.error().Is(ErrMailPending)) {
    // Erased by key: an iterator taken before the wait could have been invalidated by other
    // requests.
    challenges_.erase(sessionID);
    co_return Response::Error(502, "mail_failed", "could not send the code e-mail; try again later");
  }
  co_return Response::JSON(200, nlohmann::json{{"sessionId", sessionID}}.dump());
}

asio::awaitable<base::Result<Response>> SignIn::VerifyCode(const Request& r) {
  auto body = jsonObject(r.Body);
  if (!body || !body->contains("code") || !(*body)["code"].is_string() || !body->contains("sessionId") ||
      !(*body)["sessionId"].is_string())
    co_return Response::Error(400, "bad_request",
                              "the body must hold string members \"code\" and \"sessionId\"");
  // The role is settled before the code is looked at, so a bad role doesn't cost a try.
  std::string role(RoleAgent);
  if (body->contains("role")) {
    const auto& v = (*body)["role"];
    if (!v.is_string() || (v.get<std::string>() != RoleAgent && v.get<std::string>() != RolePhone))
      co_return Response::Error(400, "bad_role", "role must be \"agent\" or \"phone\"");
    role = v.get<std::string>();
  }
  std::string sessionID = (*body)["sessionId"].get<std::string>();
  std::string code = (*body)["code"].get<std::string>();
  if (redis_) co_return co_await verifyShared(sessionID, code, role);

  auto now = Clock::now();
  auto it = challenges_.find(sessionID);
  if (it == challenges_.end())
    co_return Response::Error(400, "unknown_session", "no such sign-in; request a new code");
  // From here on the in-memory path never suspends, so the reference and iterator stay valid on
  // the loop thread.
  auto& ch = it->second;
  if (ch.Expires <= now) {
    challenges_.erase(it);
    co_return Response::Error(400, "expired_code", "the code has expired; request a new one");
  }
  // A used-up challenge stays in the map until it expires, so further tries, even with the right
  // code, get this answer.
  if (ch.AttemptsLeft <= 0)
    co_return Response::Error(429, "too_many_attempts", "too many wrong codes; request a new one");
  auto got = codeHash(sessionID, code);
  if (!SameBytes(got, ch.CodeHash)) {
    --ch.AttemptsLeft;
    nlohmann::json j = {
        {"error", "invalid_code"}, {"message", "wrong code"}, {"attemptsRemaining", ch.AttemptsLeft}};
    co_return Response::JSON(401, j.dump());
  }
  // Must come before the erase, which destroys the challenge that ch refers to. Erasing it makes
  // the code work once.
  std::string userID = tokens_->UserID(ch.Email);
  challenges_.erase(it);
  std::string jwt = tokens_->Issue(userID, role, std::time(nullptr));
  co_return Response::JSON(200, nlohmann::json{{"jwt", jwt}, {"userId", userID}}.dump());
}

}  // namespace vorn::server

namespace vorn::server {

// The script takes a try off before the hashes are compared here, so guesses sent to several nodes
// at once each cost one. The reference parameters live in VerifyCode's frame, which waits for this
// coroutine.
asio::awaitable<base::Result<Response>> SignIn::verifyShared(const std::string& sessionID,
                                                             const std::string& code,
                                                             const std::string& role) {
  auto self = shared_from_this();
  std::vector<std::string> cmd{"EVAL", TryScript, "1", challengeKey(sessionID)};
  auto r = co_await redis_->Command(std::move(cmd));
  if (!r) {
    Logf(fmt::format("sign-in: {}", r.error().Message()));
    co_return unavailable();
  }
  const auto& e = r->Elements;
  if (r->Kind != RedisReply::Type::Array || e.empty() || e[0].Int == 0)
    co_return Response::Error(400, "unknown_session", "no such sign-in; request a new code");
  if (e[0].Int == 1)
    co_return Response::Error(400, "expired_code", "the code has expired; request a new one");
  if (e.size() != 4) co_return unavailable();
  const std::string& userID = e[1].Str;
  long long left = e[3].Int;
  // The count already includes this try: starting from 5, the fifth gets 0 and may still succeed,
  // the sixth gets -1 and is refused.
  if (left < 0)
    co_return Response::Error(429, "too_many_attempts", "too many wrong codes; request a new one");
  std::string got = HexOf(codeHash(sessionID, code));
  // requestShared stored the hash as hex, so hex is compared, and the sizes are checked before the
  // bytes.
  if (e[2].Str.size() != got.size() || !SameBytes(base::AsBytes(got), base::AsBytes(e[2].Str))) {
    nlohmann::json j = {{"error", "invalid_code"}, {"message", "wrong code"}, {"attemptsRemaining", left}};
    co_return Response::JSON(401, j.dump());
  }
  // Whoever deletes the challenge signs in; a second node verifying the same code at once does not.
  std::vector<std::string> del1{"DEL", challengeKey(sessionID)};
  auto del = co_await redis_->Command(std::move(del1));
  if (!del) co_return unavailable();
  // DEL answers with the number of keys removed, so the slower of two correct tries gets 0 and no
  // token.
  if (del->Int != 1) co_return Response::Error(400, "unknown_session", "no such sign-in; request a new code");
  std::string jwt = tokens_->Issue(userID, role, std::time(nullptr));
  co_return Response::JSON(200, nlohmann::json{{"jwt", jwt}, {"userId", userID}}.dump());
}

}  // namespace vorn::server

namespace vorn::server {

// Takes its strings by value, so they belong to this coroutine's frame and last across its waits.
asio::awaitable<base::Result<Response>> SignIn::requestShared(std::string email, std::string lower,
                                                              std::string client) {
  auto self = shared_from_this();
  auto allowed = co_await allowShared(KindClient, client, requestsPerClient_, rateWindow_);
  // As in the in-memory path, the address is counted only once the client has passed.
  if (allowed && *allowed)
    allowed = co_await allowShared(KindAddress, lower, requestsPerAddress_, rateWindow_);
  if (!allowed) {
    Logf(fmt::format("sign-in: {}", allowed.error().Message()));
    co_return unavailable();
  }
  if (!*allowed) co_return Response::Error(429, "rate_limited", "too many code requests; try again later");
  std::uint8_t raw[16];
  RandomBytes(raw, sizeof raw);
  std::string sessionID = Base64URL(base::ByteView(raw, sizeof raw));
  std::string code = newCode();
  // Redis receives the user id instead of the address, so verifyShared can issue the token without
  // knowing the e-mail.
  std::vector<std::string> cmd{"EVAL",
                               PutScript,
                               "1",
                               challengeKey(sessionID),
                               tokens_->UserID(lower),
                               HexOf(codeHash(sessionID, code)),
                               std::to_string(CodeAttempts),
                               std::to_string(std::chrono::milliseconds(codeLifetime_).count())};
  auto put = co_await redis_->Command(std::move(cmd));
  if (!put) {
    Logf(fmt::format("sign-in: {}", put.error().Message()));
    co_return unavailable();
  }
  auto sent = co_await mailer_->SendCode(email, code);
  if (!sent && !sent.error().Is(ErrMailPending)) {
    // The reply isn't waited for; if the delete is lost, the key still goes when its lifetime
    // ends.
    redis_->Send({"DEL", challengeKey(sessionID)});
    co_return Response::Error(502, "mail_failed", "could not send the code e-mail; try again later");
  }
  co_return Response::JSON(200, nlohmann::json{{"sessionId", sessionID}}.dump());
}

}  // namespace vorn::server
