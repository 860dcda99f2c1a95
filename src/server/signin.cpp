/*
 * Signs users in with a six-digit code sent by e-mail. RequestCode stores a challenge under a
 * random session id and mails the code; VerifyCode takes the session id and the code and answers
 * with a JWT. Both first refuse foreign origins and bodies that are not JSON. With redis_ set the
 * state lives in Redis and changes through scripts, so several nodes can share it; otherwise it
 * lives in this object, where challenges_, expiries_ and the two pending counts describe the same
 * sign-ins and have to change together.
 */
#include "server/signin.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "server/address.hpp"

namespace vorn::server {

using Clock = std::chrono::steady_clock;

// Accepts a plain ASCII subset: one "@", at most 254 characters in all and 64 before the "@".
// Quoted local parts, spaces and line breaks are refused, while a domain without a dot, as in
// "a@host", passes.
bool ValidEmail(std::string_view email) {
  if (email.empty() || email.size() > 254) return false;
  auto at = email.find('@');
  // Refusing "@" at position 0 also guarantees a non-empty local part, which front() and back()
  // below depend on.
  if (at == std::string_view::npos || at == 0 || email.find('@', at + 1) != std::string_view::npos)
    return false;
  auto local = email.substr(0, at), domain = email.substr(at + 1);
  if (local.size() > 64 || local.front() == '.' || local.back() == '.') return false;
  static constexpr std::string_view atext = "!#$%&'*+-/=?^_`{|}~.";
  // The loop variable is unsigned because std::isalnum is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (unsigned char c : local)
    if (!std::isalnum(c) && atext.find(static_cast<char>(c)) == std::string_view::npos) return false;
  if (domain.empty() || domain.front() == '.' || domain.back() == '.' ||
      domain.find("..") != std::string_view::npos)
    return false;
  for (unsigned char c : domain)
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
  return true;
}

namespace {

// A mail that failed for the service's settings will fail for everyone until its operator acts:
// saying "try again later" would send users round in circles.
Response mailFailed(const base::Error& why) {
  if (why.Is(ErrMailSettings))
    return Response::Error(
        503, "mail_unavailable",
        "this service cannot send mail (its mail settings do not work); tell its operator");
  return Response::Error(502, "mail_failed", "could not send the code e-mail; try again later");
}

}  // namespace

// The per-source limits are kept twice: inside the three limiters for the in-memory path, and as
// plain numbers for the rate script and the caps on pending sign-ins.
SignIn::SignIn(std::shared_ptr<const Tokens> tokens, std::shared_ptr<Mailer> mailer, SecretKey codeKey,
               const Options& opts, std::vector<std::string> origins)
    : tokens_(std::move(tokens)),
      mailer_(std::move(mailer)),
      codeKey_(codeKey),
      codeLifetime_(opts.CodeLifetime),
      byAddress_(opts.RequestsPerAddress, opts.RateWindow),
      byClient_(opts.RequestsPerClient, opts.RateWindow),
      byNetwork_(opts.RequestsPerNetwork, opts.RateWindow),
      requestsPerAddress_(opts.RequestsPerAddress),
      requestsPerClient_(opts.RequestsPerClient),
      requestsPerNetwork_(opts.RequestsPerNetwork),
      maxPending_(opts.MaxPendingSignIns),
      rateWindow_(opts.RateWindow),
      origins_(std::move(origins)) {}

// The handlers hold a shared pointer, so the object lives as long as its routes. It must already
// be owned by a shared_ptr when this is called, or shared_from_this throws.
void SignIn::AddRoutes(Router& r) {
  auto self = shared_from_this();
  r.Add("POST", "/auth/otp/request", [self](const Request& q) { return self->RequestCode(q); });
  r.Add("POST", "/auth/otp/verify", [self](const Request& q) { return self->VerifyCode(q); });
}

// The session id is part of the hashed data, so the same code in two sign-ins gives two different
// hashes. The key matters because a six-digit code has just a million values, few enough to try
// them all against an unkeyed hash.
SecretKey SignIn::codeHash(const std::string& sessionID, std::string_view code) const {
  std::string data = sessionID + ":" + std::string(code);
  return HMAC256(codeKey_, base::AsBytes(data));
}

// Removes a challenge and takes it off its client's and its network's pending count. Needs a valid
// iterator; afterwards that iterator and references into the challenge are dead. The entry in
// expiries_ stays behind for expire to skip.
void SignIn::forget(std::unordered_map<std::string, Challenge>::iterator it) {
  for (auto [counts, key] : {std::pair{&pendingByClient_, &it->second.Client},
                             std::pair{&pendingByNetwork_, &it->second.Network}}) {
    // A count that reaches zero is erased, so the maps hold just the sources that have a sign-in
    // pending.
    auto c = counts->find(*key);
    if (c != counts->end() && --c->second <= 0) counts->erase(c);
  }
  // Has to come last: the keys used in the loop point into this entry.
  challenges_.erase(it);
}

// Runs at the start of an in-memory code request rather than on a timer, so an expired challenge
// can linger until then; VerifyCode therefore checks the expiry itself.
void SignIn::expire(Clock::time_point now) {
  // Every challenge lives as long as the others, so the queue is in expiry order; one already gone
  // (used, spent, or its mail failed) is skipped.
  while (!expiries_.empty() && expiries_.front().first <= now) {
    auto it = challenges_.find(expiries_.front().second);
    if (it != challenges_.end() && it->second.Expires <= now) forget(it);
    expiries_.pop_front();
  }
}

// Returns the refusal to send, or nullopt when the request may go on.
std::optional<Response> SignIn::refuseForeign(const Request& r) const {
  // A browser says which page sent a request; one from a page of another site is refused, so that no
  // web page can make its visitors mail codes to an address of its choosing. Clients that are not
  // browsers send no Origin.
  if (!r.Origin.empty()) {
    bool ours = std::find(origins_.begin(), origins_.end(), r.Origin) != origins_.end();
    auto sep = r.Origin.find("://");
    if (!ours && sep != std::string::npos && !r.Host.empty()) {
      std::string host = r.Host;
      std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
      ours = r.Origin.substr(sep + 3) == host;
    }
    if (!ours) return Response::Error(403, "forbidden_origin", "sign-in is not open to pages of that origin");
  }
  // Only a JSON body: a form or text/plain post is what a page of any origin can send without asking.
  std::string_view type = r.ContentType;
  // Drops parameters, so "application/json; charset=utf-8" is compared as "application/json".
  // Without a ";" find returns npos and substr keeps the whole string.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  std::string lower(type);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower != "application/json")
    return Response::Error(415, "unsupported_media_type", "the body must be sent as application/json");
  return std::nullopt;
}

namespace {

// A uniform 6-digit code: 32-bit draws above the last whole million are drawn again.
std::string newCode() {
  for (;;) {
    std::uint32_t v = 0;
    RandomBytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
    // 2^32 is 4294967296, so 4294 whole millions fit. Keeping the 967296 values above them would
    // make the codes 000000 to 967295 slightly more likely than the rest.
    if (v >= 4294000000u) continue;
    // Padding keeps leading zeros: a draw of 5000042 gives "000042".
    return fmt::format("{:06}", v % 1000000);
  }
}

// Gives nullopt both for text that does not parse and for valid JSON of another kind, such as an
// array, so callers may look up members without a further check.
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

// The key outlives the code by 60 s so that a late try is told "expired" instead of "unknown".
// With a lifetime of 600000 ms, a try at 630000 ms still finds the hash and TryScript answers {1};
// from 660000 ms on the key is gone and the answer is {0}.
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

// Growing waits after wrong codes (GuessDelay's table): {0} when a check may go now, else {ms to wait}.
constexpr const char* GateScript = R"(
local v = redis.call('HMGET', KEYS[1], 'wrong', 'last')
if not v[1] then return 0 end
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local wrong = tonumber(v[1])
local delay = 0
if wrong == 2 then delay = 60000 elseif wrong == 3 then delay = 300000 elseif wrong >= 4 then delay = 900000 end
local open = tonumber(v[2]) + delay
if open <= now then return 0 end
return open - now
)";

// Counts a wrong code and moves 'last' to now, from which GateScript measures the wait: the first
// wrong code brings no wait, the second 60 s, the third 300 s, later ones 900 s. The key's
// lifetime starts again each time, so the count is forgotten after a quiet spell of ARGV[1] ms.
constexpr const char* WrongScript = R"(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('HINCRBY', KEYS[1], 'wrong', 1)
redis.call('HSET', KEYS[1], 'last', now)
redis.call('PEXPIRE', KEYS[1], ARGV[1])
return 1
)";

// The kind goes into both the key name and the hashed data, so equal strings of different kinds
// never share a limit.
constexpr std::string_view KindClient = "client", KindAddress = "address", KindNetwork = "network";

std::string challengeKey(const std::string& sessionID) { return "vorn:signin:" + sessionID; }

// Wrong codes came before: the next one is checked only after the wait, and this one is not counted.
Response waitBeforeRetrying(std::chrono::seconds wait) {
  // The wait is given in the body for the client's own use and in the standard Retry-After header
  // for generic HTTP clients.
  nlohmann::json j = {{"error", "retry_later"},
                      {"message", fmt::format("too many wrong codes; try again in {} s", wait.count())},
                      {"retryAfter", wait.count()}};
  auto res = Response::JSON(429, j.dump());
  res.Headers.emplace_back("Retry-After", std::to_string(wait.count()));
  return res;
}

Response unavailable() {
  return Response::Error(503, "unavailable", "sign-in is unavailable for a moment; try again");
}

}  // namespace

// A sliding window: RateScript drops entries older than the window, refuses if limit entries
// remain and otherwise adds this request. Refused requests are not added, so they do not prolong
// the block. An error means Redis could not be asked, which callers must tell apart from false.
asio::awaitable<base::Result<bool>> SignIn::allowShared(std::string_view kind, const std::string& key,
                                                        int limit, std::chrono::seconds window) {
  // Keyed hashes: neither addresses nor client IPs are written to Redis.
  std::string data = std::string(kind) + ":" + key;
  std::string name = fmt::format("vorn:rate:{}:{}", kind, HexOf(HMAC256(codeKey_, base::AsBytes(data))));
  // Makes the set member unique. Two requests in the same microsecond would otherwise be one
  // member and count once.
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
  // Anything but the integer 1 counts as a refusal.
  co_return r->Kind == RedisReply::Type::Integer && r->Int == 1;
}

// The cheap checks on form come before any limit is touched. In the in-memory path the limit tests
// stop at the first refusal, so a client or network over its limit does not reach the limiter of
// the address it asks for.
asio::awaitable<base::Result<Response>> SignIn::RequestCode(const Request& r) {
  if (auto refused = refuseForeign(r)) co_return std::move(*refused);
  auto body = jsonObject(r.Body);
  if (!body || !body->contains("email") || !(*body)["email"].is_string())
    co_return Response::Error(400, "bad_request", "the body must be a JSON object with a string \"email\"");
  std::string email = (*body)["email"].get<std::string>();
  if (!ValidEmail(email)) co_return Response::Error(400, "invalid_email", "not a valid e-mail address");
  std::string lower = email;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });

  if (redis_) co_return co_await requestShared(email, lower, r.Client);

  auto now = Clock::now();
  // Has to precede the limit checks, or sign-ins that have run out would still count as pending.
  expire(now);
  std::string network = NetworkOf(r.Client);
  // Uses find because operator[] would add a zero entry for every source asked about.
  auto pending = [](const std::unordered_map<std::string, int>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  };
  // A source's own pending sign-ins are bounded like its requests, whatever the code lifetime.
  if (pending(pendingByClient_, r.Client) >= requestsPerClient_ ||
      pending(pendingByNetwork_, network) >= requestsPerNetwork_ || !byClient_.Allow(r.Client, now) ||
      !byNetwork_.Allow(network, now) || !byAddress_.Allow(lower, now))
    co_return Response::Error(429, "rate_limited", "too many code requests; try again later");
  // The cap over all sources, which bounds memory even when many clients each stay within their
  // own limits.
  if (challenges_.size() >= maxPending_)
    co_return Response::Error(503, "busy", "too many sign-ins in progress");

  std::uint8_t raw[16];
  RandomBytes(raw, sizeof raw);
  std::string sessionID = Base64URL(base::ByteView(raw, sizeof raw));
  std::string code = newCode();
  // Everything is recorded before the mail is awaited, so requests handled during that wait
  // already see this sign-in in the counts and the code can be verified as soon as it arrives.
  challenges_[sessionID] =
      Challenge{email, codeHash(sessionID, code), now + codeLifetime_, CodeAttempts, r.Client, network};
  // Appending keeps the queue in expiry order because codeLifetime_ is the same for each
  // challenge.
  expiries_.emplace_back(now + codeLifetime_, sessionID);
  ++pendingByClient_[r.Client];
  ++pendingByNetwork_[network];

  auto self = shared_from_this();
  auto sent = co_await mailer_->SendCode(email, code);
  // ErrMailPending is not treated as a failure: the challenge stays and the client gets its
  // session id.
  if (!sent && !sent.error().Is(ErrMailPending)) {
    // Looked up again by id, since the challenge may have gone during the wait and an insertion
    // may have rehashed the map, which invalidates iterators.
    if (auto it = challenges_.find(sessionID); it != challenges_.end()) forget(it);
    co_return mailFailed(sent.error());
  }
  co_return Response::JSON(200, nlohmann::json{{"sessionId", sessionID}}.dump());
}

// The in-memory path has no co_await between finding the challenge and removing it, so no other
// coroutine on this thread can invalidate ch or slip in between the check and the count. Adding
// one there would break both.
asio::awaitable<base::Result<Response>> SignIn::VerifyCode(const Request& r) {
  if (auto refused = refuseForeign(r)) co_return std::move(*refused);
  auto body = jsonObject(r.Body);
  if (!body || !body->contains("code") || !(*body)["code"].is_string() || !body->contains("sessionId") ||
      !(*body)["sessionId"].is_string())
    co_return Response::Error(400, "bad_request",
                              "the body must hold string members \"code\" and \"sessionId\"");
  // A missing role means agent; a role that is present must be one of the two known values.
  std::string role(RoleAgent);
  if (body->contains("role")) {
    const auto& v = (*body)["role"];
    if (!v.is_string() || (v.get<std::string>() != RoleAgent && v.get<std::string>() != RolePhone))
      co_return Response::Error(400, "bad_role", "role must be \"agent\" or \"phone\"");
    role = v.get<std::string>();
  }
  std::string sessionID = (*body)["sessionId"].get<std::string>();
  std::string code = (*body)["code"].get<std::string>();
  std::string network = NetworkOf(r.Client);
  if (redis_) co_return co_await verifyShared(sessionID, code, role, network);

  auto now = Clock::now();
  auto it = challenges_.find(sessionID);
  if (it == challenges_.end())
    co_return Response::Error(400, "unknown_session", "no such sign-in; request a new code");
  auto& ch = it->second;
  if (ch.Expires <= now) {
    forget(it);
    co_return Response::Error(400, "expired_code", "the code has expired; request a new one");
  }
  // A spent challenge is kept until it expires, so further tries get this answer rather than
  // "unknown session".
  if (ch.AttemptsLeft <= 0)
    co_return Response::Error(429, "too_many_attempts", "too many wrong codes; request a new one");
  std::string lower = ch.Email;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Waits apply per address and network, so wrong codes from one network do not delay the same
  // address on another. ValidEmail admits no space, which keeps the joined key unambiguous.
  std::string gate = lower + " " + network;
  // Comes before the comparison: during a wait even the right code is not checked, and no attempt
  // is used up.
  if (auto wait = guesses_.Wait(gate, now); wait.count() > 0) co_return waitBeforeRetrying(wait);
  auto got = codeHash(sessionID, code);
  if (!SameBytes(got, ch.CodeHash)) {
    guesses_.Wrong(gate, now);
    --ch.AttemptsLeft;
    nlohmann::json j = {
        {"error", "invalid_code"}, {"message", "wrong code"}, {"attemptsRemaining", ch.AttemptsLeft}};
    co_return Response::JSON(401, j.dump());
  }
  std::string userID = tokens_->UserID(ch.Email);
  guesses_.Right(gate);
  // Makes the code single-use. ch dangles from here on, so the user id is computed above.
  forget(it);
  std::string jwt = tokens_->Issue(userID, role, std::time(nullptr));
  co_return Response::JSON(200, nlohmann::json{{"jwt", jwt}, {"userId", userID}}.dump());
}

}  // namespace vorn::server

namespace vorn::server {

// The Redis counterpart of VerifyCode's second half. Other nodes may act between any two awaits,
// so it relies on TryScript and the final DEL being atomic, not on what an earlier reply said.
asio::awaitable<base::Result<Response>> SignIn::verifyShared(const std::string& sessionID,
                                                             const std::string& code, const std::string& role,
                                                             std::string network) {
  auto self = shared_from_this();
  // The wait is looked up before the try is spent, so a check that must wait costs the sign-in nothing.
  // Its key needs the challenge's user, which only the challenge knows.
  std::vector<std::string> who{"HGET", challengeKey(sessionID), "user"};
  auto user = co_await redis_->Command(std::move(who));
  if (!user) {
    Logf(fmt::format("sign-in: {}", user.error().Message()));
    co_return unavailable();
  }
  // Stays empty when the sign-in does not exist; TryScript then gives the answer, and the steps
  // that use the gate are skipped.
  std::string gate;
  if (user->Kind == RedisReply::Type::String) {
    std::string data = user->Str + " " + network;
    gate = "vorn:guess:" + HexOf(HMAC256(codeKey_, base::AsBytes(data)));
    std::vector<std::string> check{"EVAL", GateScript, "1", gate};
    auto wait = co_await redis_->Command(std::move(check));
    if (!wait) {
      Logf(fmt::format("sign-in: {}", wait.error().Message()));
      co_return unavailable();
    }
    // Rounds up to whole seconds so that a client is not told to come back too early: 1 ms becomes
    // 1 s and 1500 ms becomes 2 s.
    if (wait->Kind == RedisReply::Type::Integer && wait->Int > 0)
      co_return waitBeforeRetrying(std::chrono::seconds((wait->Int + 999) / 1000));
  }
  // Spends the try before the code is compared, so guesses sent in parallel to several nodes each
  // use one up.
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
  // left already excludes this try. With one try remaining it is 0 and the code is still compared;
  // the next call gets -1 and is refused here.
  if (left < 0)
    co_return Response::Error(429, "too_many_attempts", "too many wrong codes; request a new one");
  std::string got = HexOf(codeHash(sessionID, code));
  if (e[2].Str.size() != got.size() || !SameBytes(base::AsBytes(got), base::AsBytes(e[2].Str))) {
    // Not awaited, so the answer does not wait for Redis to record the wrong code.
    if (!gate.empty())
      redis_->Send({"EVAL", WrongScript, "1", gate,
                    std::to_string(std::chrono::milliseconds(GuessGate::Memory).count())});
    nlohmann::json j = {{"error", "invalid_code"}, {"message", "wrong code"}, {"attemptsRemaining", left}};
    co_return Response::JSON(401, j.dump());
  }
  // Whoever deletes the challenge signs in; a second node verifying the same code at once does not.
  std::vector<std::string> del1{"DEL", challengeKey(sessionID)};
  auto del = co_await redis_->Command(std::move(del1));
  if (!del) co_return unavailable();
  // DEL returns the number of keys it removed: 1 for the node that came first, 0 for one that came
  // second or after the key ran out.
  if (del->Int != 1) co_return Response::Error(400, "unknown_session", "no such sign-in; request a new code");
  // A right code clears the count of wrong ones, so the next sign-in starts without a wait.
  if (!gate.empty()) redis_->Send({"DEL", gate});
  std::string jwt = tokens_->Issue(userID, role, std::time(nullptr));
  co_return Response::JSON(200, nlohmann::json{{"jwt", jwt}, {"userId", userID}}.dump());
}

}  // namespace vorn::server

namespace vorn::server {

// Takes its strings by value, so the coroutine owns them across its waits.
asio::awaitable<base::Result<Response>> SignIn::requestShared(std::string email, std::string lower,
                                                              std::string client) {
  auto self = shared_from_this();
  // The limits are asked in turn and the first refusal ends the chain, so a blocked client does
  // not use up the allowance of the address. Requests allowed here but refused by a later limit
  // still count in this one.
  auto allowed = co_await allowShared(KindClient, client, requestsPerClient_, rateWindow_);
  if (allowed && *allowed)
    allowed = co_await allowShared(KindNetwork, NetworkOf(client), requestsPerNetwork_, rateWindow_);
  if (allowed && *allowed)
    allowed = co_await allowShared(KindAddress, lower, requestsPerAddress_, rateWindow_);
  // Two different tests: !allowed means Redis failed and gives 503, while !*allowed below means a
  // limit was reached and gives 429.
  if (!allowed) {
    Logf(fmt::format("sign-in: {}", allowed.error().Message()));
    co_return unavailable();
  }
  if (!*allowed) co_return Response::Error(429, "rate_limited", "too many code requests; try again later");
  std::uint8_t raw[16];
  RandomBytes(raw, sizeof raw);
  std::string sessionID = Base64URL(base::ByteView(raw, sizeof raw));
  std::string code = newCode();
  // Stored before the mail goes out, so that whichever node gets the verification finds it. The
  // user id is stored instead of the address, and verifyShared needs nothing more to issue the
  // token.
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
  // The mail goes to the address as typed; the lower-case form serves the limit and the user id.
  auto sent = co_await mailer_->SendCode(email, code);
  if (!sent && !sent.error().Is(ErrMailPending)) {
    // The code never went out, so the challenge is removed rather than left to run out.
    redis_->Send({"DEL", challengeKey(sessionID)});
    co_return mailFailed(sent.error());
  }
  co_return Response::JSON(200, nlohmann::json{{"sessionId", sessionID}}.dump());
}

}  // namespace vorn::server
