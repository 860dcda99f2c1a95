/*
 * Hands browsers the server's public key, gives a signed-in phone a grant for its push endpoint,
 * and forwards the payloads an agent sends with that grant. A grant is an HMAC over user and
 * endpoint, so none is stored: Send computes it again for the user in the agent's token and
 * compares. Send checks the request first, then the in-flight cap, then the rate limits in allow,
 * and only then signs a VAPID token and posts. Limits are counted in Redis when redis_ is set,
 * otherwise in this node's memory. Push must be owned by a shared_ptr, since its routes and
 * coroutines hold on to it.
 */
#include "server/push.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <optional>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/url.hpp"

namespace vorn::server {

// The label sets this key apart from other uses of TokenKey. Changing either makes grants already
// handed out fail in Send.
SecretKey PushGrantKey(const Secrets& s) { return HMAC256(s.TokenKey, base::AsBytes("vorn push grant key")); }
// The same secrets give the same seed after a restart and on each node that shares them. Browsers
// bind a subscription to the public key it was made with, so a changed seed would cut off existing
// ones.
SecretKey VAPIDSeed(const Secrets& s) { return HMAC256(s.UserKey, base::AsBytes("vorn vapid seed")); }

std::string DefaultPushSubject(const std::string& publicURL) {
  // The VAPID subject is an https or a mailto URL, so a plain http address is turned into a
  // mailto. An IPv6 host needs brackets there: ::1 becomes [::1].
  if (publicURL.starts_with("https://")) return publicURL;
  auto host = base::HostOf(publicURL);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "mailto:noreply@" + (host.empty() ? std::string("localhost") : host);
}

namespace {

using Clock = std::chrono::steady_clock;

// The token of an Authorization: Bearer field; nothing when there is none.
std::optional<std::string_view> bearerToken(std::string_view field) {
  constexpr std::string_view scheme = "bearer ";
  // The scheme and its space are 7 characters, so a field of 7 or fewer holds no token. Only the
  // field is lowered in the compare below, so the constant must stay in lower case.
  if (field.size() <= scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(field[i])) != scheme[i]) return std::nullopt;
  field.remove_prefix(scheme.size());
  while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
  while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
  if (field.empty()) return std::nullopt;
  return field;
}

// The claims of a valid token of role, or the answer that refuses the request.
std::variant<Claims, Response> caller(const Tokens& tokens, const Request& r, std::string_view role) {
  auto token = bearerToken(r.Authorization);
  if (!token)
    return Response::Error(401, "unauthorized", "a token is required: Authorization: Bearer <token>");
  auto claims = tokens.Verify(*token, std::time(nullptr));
  if (!claims) return Response::Error(401, "unauthorized", "invalid or expired token: sign in again");
  // 401 tells the caller that signing in again can help; 403 that the token is good but belongs to
  // the other side, phone or agent.
  if (claims->Role != role) return Response::Error(403, "forbidden", "this token is for another role");
  return std::move(*claims);
}

std::optional<nlohmann::json> jsonObject(const std::string& body) {
  auto j = base::ParseJSON(body);
  // Valid JSON of another kind, such as [] or 1, counts as unreadable, so callers can look up
  // members without a type check.
  if (j && j->is_object()) return std::move(*j);
  return std::nullopt;
}

// A missing member and one that is no string both give nullptr. The pointer goes into j, which
// must outlive its use.
const std::string* stringMember(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool validTopic(const std::string& t) {
  // No space, comma or line break gets through, so the value can stand in the Topic header as it
  // is.
  return !t.empty() && t.size() <= 32 && std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_';
  });
}

Response badRequest(std::string_view message) { return Response::Error(400, "bad_request", message); }

// Both limits in one step, so that nodes racing cannot interleave; a push refused by one counts in
// neither. KEYS: the user's and the endpoint's sorted sets; ARGV: their limits and a unique member.
constexpr const char* RateScript = R"(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
for i = 1, 2 do
  redis.call('ZREMRANGEBYSCORE', KEYS[i], '-inf', now - 60000)
  if redis.call('ZCARD', KEYS[i]) >= tonumber(ARGV[i]) then return 0 end
end
for i = 1, 2 do
  redis.call('ZADD', KEYS[i], now, t[1] .. '.' .. t[2] .. '.' .. ARGV[3])
  redis.call('PEXPIRE', KEYS[i], 60000)
end
return 1
)";

// Counts a push in flight for as long as it lives.
struct InFlight {
  // Takes one slot; the destructor gives it back on every way out of Send, early returns included.
  // Copying is off because a copy would give back a slot it never took.
  explicit InFlight(std::size_t& n) : n_(n) { ++n_; }
  ~InFlight() { --n_; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  std::size_t& n_;
};

}  // namespace

// Both in-memory limiters span 60 seconds, the window RateScript writes as 60000 ms; a change to
// one belongs in the other.
Push::Push(std::shared_ptr<const Tokens> tokens, std::shared_ptr<const VAPIDKey> key, SecretKey grantKey,
           PushSettings settings, std::string subject)
    : tokens_(std::move(tokens)),
      key_(std::move(key)),
      grantKey_(grantKey),
      settings_(settings),
      subject_(std::move(subject)),
      perUser_(settings.PerUserPerMinute, std::chrono::seconds(60)),
      perEndpoint_(settings.PerEndpointPerMinute, std::chrono::seconds(60)) {}

std::string Push::GrantFor(const std::string& userID, const std::string& endpoint) const {
  // The newline marks where the user ends: without it "ab" with "c" and "a" with "bc" would share
  // a grant. The endpoint goes in as written, so another spelling of the same URL needs its own
  // grant.
  std::string data = userID + "\n" + endpoint;
  return Base64URL(HMAC256(grantKey_, base::AsBytes(data)));
}

void Push::AddRoutes(Router& r, const std::string& pageOrigin) {
  using Call = asio::awaitable<base::Result<Response>> (Push::*)(const Request&);
  // Each handler holds this pointer, which keeps Push alive while the router has the routes.
  auto self = shared_from_this();
  // A page served elsewhere reads the key and asks for grants from its own origin.
  auto allow = [pageOrigin](Response& res) {
    if (pageOrigin.empty()) return;
    res.Headers.emplace_back("Access-Control-Allow-Origin", pageOrigin);
    res.Headers.emplace_back("Vary", "Origin");
  };
  auto route = [self, allow](Call call) {
    return [self, allow, call](const Request& q) -> asio::awaitable<base::Result<Response>> {
      auto res = co_await ((*self).*call)(q);
      // Refusals such as 401 are Responses too and get the headers, so a page elsewhere can read
      // why it was turned down. A failed Result holds no Response to add them to.
      if (res) allow(*res);
      co_return res;
    };
  };
  r.Add("GET", "/push/key", route(&Push::PublicKey));
  r.Add("POST", "/push/grant", route(&Push::Grant));
  // Called by agents, not by a page, so it goes without the cross-origin headers.
  r.Add("POST", "/push/send", [self](const Request& q) { return self->Send(q); });
  if (pageOrigin.empty()) return;
  // Browsers send this preflight before a cross-origin POST that carries Authorization. GET
  // /push/key needs no such header and so has no OPTIONS route. The answer may be reused for 600
  // seconds.
  r.Add("OPTIONS", "/push/grant", [allow](const Request&) -> asio::awaitable<base::Result<Response>> {
    Response res;
    res.Status = 204;
    res.ContentType = "text/plain";
    allow(res);
    res.Headers.emplace_back("Access-Control-Allow-Methods", "POST");
    res.Headers.emplace_back("Access-Control-Allow-Headers", "Authorization, Content-Type");
    res.Headers.emplace_back("Access-Control-Max-Age", "600");
    co_return res;
  });
}

// Three outcomes: true when the push may go, false when a limit is reached, and an error when
// Redis could not be asked.
asio::awaitable<base::Result<bool>> Push::allow(const std::string& userID, const std::string& endpoint) {
  auto self = shared_from_this();
  // Keyed hashes: endpoints name subscriptions, and are not written anywhere.
  auto keyOf = [&](std::string_view kind, const std::string& v) {
    // The kind keeps a user and an endpoint with equal text apart. 16 bytes of the hash give a
    // 32-digit key.
    std::string data = std::string(kind) + "\n" + v;
    return HexOf(base::ByteView(HMAC256(grantKey_, base::AsBytes(data)).data(), 16));
  };
  std::string user = keyOf("user", userID), ep = keyOf("endpoint", endpoint);
  if (redis_) {
    // Members of a sorted set are unique, so two pushes in the same microsecond would count as one
    // without this nonce.
    std::uint8_t nonce[8];
    RandomBytes(nonce, sizeof nonce);
    std::vector<std::string> cmd{"EVAL",
                                 RateScript,
                                 "2",
                                 "vorn:rate:push-user:" + user,
                                 "vorn:rate:push-endpoint:" + ep,
                                 std::to_string(settings_.PerUserPerMinute),
                                 std::to_string(settings_.PerEndpointPerMinute),
                                 HexOf(base::ByteView(nonce, sizeof nonce))};
    auto r = co_await redis_->Command(std::move(cmd));
    if (!r) co_return base::Fail(r.error());
    // The script returns 1 for allowed and 0 for refused; a reply of any other type is taken as
    // refused.
    co_return r->Kind == RedisReply::Type::Integer && r->Int == 1;
  }
  auto now = Clock::now();
  // Both limits are looked at before either is counted: with the defaults, a push stopped by the
  // endpoint's 20 does not use up one of the user's 120.
  if (perUser_.Full(user, now) || perEndpoint_.Full(ep, now)) co_return false;
  perUser_.Allow(user, now);
  perEndpoint_.Allow(ep, now);
  co_return true;
}

// Asks for no token: this is the public half of the key, which a browser needs to subscribe.
asio::awaitable<base::Result<Response>> Push::PublicKey(const Request&) {
  co_return Response::JSON(200, nlohmann::json{{"publicKey", key_->PublicKeyText()}}.dump());
}

asio::awaitable<base::Result<Response>> Push::Grant(const Request& r) {
  auto who = caller(*tokens_, r, RolePhone);
  if (auto* refused = std::get_if<Response>(&who)) co_return std::move(*refused);
  const auto& claims = std::get<Claims>(who);
  auto body = jsonObject(r.Body);
  const std::string* endpoint = body ? stringMember(*body, "endpoint") : nullptr;
  if (endpoint == nullptr) co_return badRequest("the body must be a JSON object with a string \"endpoint\"");
  // Parsed only to refuse an endpoint Send would not take either. The grant covers the text as
  // received, since Send computes it over the text it receives.
  if (auto ep = ParseEndpoint(*endpoint, settings_.AllowHTTPLoopback); !ep)
    co_return Response::Error(400, "bad_endpoint", ep.error().Message());
  co_return Response::JSON(200, nlohmann::json{{"grant", GrantFor(claims.UserID, *endpoint)}}.dump());
}

asio::awaitable<base::Result<Response>> Push::Send(const Request& r) {
  auto self = shared_from_this();
  auto who = caller(*tokens_, r, RoleAgent);
  if (auto* refused = std::get_if<Response>(&who)) co_return std::move(*refused);
  const std::string userID = std::get<Claims>(who).UserID;
  // Checked before parsing, so an oversized body costs no JSON work.
  if (r.Body.size() > MaxPushBody)
    co_return Response::Error(413, "too_large", "the request body is too large");

  auto body = jsonObject(r.Body);
  if (!body) co_return badRequest("the body must be a JSON object");
  const std::string* endpoint = stringMember(*body, "endpoint");
  const std::string* grant = stringMember(*body, "grant");
  const std::string* payloadText = stringMember(*body, "payload");
  if (endpoint == nullptr || grant == nullptr || payloadText == nullptr)
    co_return badRequest("the body must hold string members \"endpoint\", \"grant\" and \"payload\"");
  std::int64_t ttl = DefaultPushTTL;
  if (auto it = body->find("ttl"); it != body->end()) {
    // The parser keeps every integer of 0 or more unsigned; a negative one, or a fraction, is refused.
    if (!it->is_number_unsigned()) co_return badRequest("ttl must be a whole number of seconds, 0 or more");
    // The minimum is taken while still unsigned: 18446744073709551615 becomes MaxPushTTL, where
    // casting first would make it -1.
    ttl = static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), MaxPushTTL));
  }
  std::optional<std::string> urgency, topic;
  // contains tells an absent member, which is fine, from one of the wrong type, which is refused
  // rather than ignored.
  if (body->contains("urgency")) {
    const std::string* u = stringMember(*body, "urgency");
    if (u == nullptr || (*u != "very-low" && *u != "low" && *u != "normal" && *u != "high"))
      co_return badRequest("urgency must be \"very-low\", \"low\", \"normal\" or \"high\"");
    urgency = *u;
  }
  if (body->contains("topic")) {
    const std::string* t = stringMember(*body, "topic");
    if (t == nullptr || !validTopic(*t))
      co_return badRequest("topic must be 1 to 32 characters of the base64url alphabet");
    topic = *t;
  }
  auto ep = ParseEndpoint(*endpoint, settings_.AllowHTTPLoopback);
  if (!ep) co_return Response::Error(400, "bad_endpoint", ep.error().Message());
  // userID comes from the verified token, not the body, so an agent reaches only endpoints granted
  // to a phone of its own user.
  if (!SameBytes(base::AsBytes(*grant), base::AsBytes(GrantFor(userID, *endpoint))))
    co_return Response::Error(403, "not_yours", "this grant is not for your user and this endpoint");
  auto payload = DecodeBase64URL(*payloadText);
  if (!payload) co_return badRequest("payload must be base64url");
  if (payload->size() > MaxPushPayload)
    co_return Response::Error(413, "too_large", "the payload is over 4096 bytes");

  // Nothing suspends between this check and the count below, so no other coroutine on this thread
  // can take the last slot in between.
  if (inFlight_ >= settings_.MaxInFlight) {
    auto res = Response::Error(503, "busy", "too many pushes in progress; try again shortly");
    res.Headers.emplace_back("Retry-After", "1");
    co_return res;
  }
  InFlight counted(inFlight_);  // from here, since the shared count below waits
  auto allowed = co_await allow(userID, *endpoint);
  // An error here means the limits could not be counted; the push is refused rather than let
  // through uncounted.
  if (!allowed) {
    Logf(fmt::format("push: {}", allowed.error().Message()));
    co_return Response::Error(503, "unavailable", "push is unavailable for a moment; try again");
  }
  if (!*allowed) {
    auto res = Response::Error(429, "rate_limited", "too many pushes; try again later");
    res.Headers.emplace_back("Retry-After", "60");
    co_return res;
  }

  // Well inside the 24 hours push services accept.
  auto jwt = key_->Token(ep->Origin, subject_, std::time(nullptr) + 12 * 3600);
  if (!jwt) co_return base::Fail(jwt.error());
  HeaderList headers = {{"TTL", std::to_string(ttl)},
                        {"Authorization", fmt::format("vapid t={}, k={}", *jwt, key_->PublicKeyText())}};
  // A push without a payload has no body, so it must not name an encoding. Otherwise the bytes go
  // out as the daemon encrypted them.
  if (!payload->empty()) {
    headers.emplace_back("Content-Encoding", "aes128gcm");
    headers.emplace_back("Content-Type", "application/octet-stream");
  }
  if (urgency) headers.emplace_back("Urgency", *urgency);
  if (topic) headers.emplace_back("Topic", *topic);
  // Copied first, because ep is moved into Post and the log lines below still need the origin.
  std::string origin = ep->Origin;
  auto got = co_await client_.Post(std::move(*ep), std::move(headers),
                                   std::string(payload->begin(), payload->end()), settings_.Timeout);
  if (!got) {
    // Post can refuse the endpoint itself; that is the caller's mistake and gets 400, while other
    // failures count as the push service's and get 502.
    if (got.error().Is(ErrBadEndpoint)) co_return Response::Error(400, "bad_endpoint", got.error().Message());
    // The origin only: the endpoint's path names the subscription.
    Logf(fmt::format("push to {}: {}", origin, got.error().Message()));
    co_return Response::Error(502, "push_failed",
                              "the push service could not be reached: " + got.error().Message());
  }
  unsigned status = *got;
  if (status >= 200 && status < 300) co_return Response::JSON(201, nlohmann::json{{"status", status}}.dump());
  // Both answers mean the subscription is no more, so the agent sees a single 410 for them.
  if (status == 404 || status == 410)
    co_return Response::Error(410, "gone", "the push service says this subscription has ended");
  Logf(fmt::format("push to {}: the push service answered {}", origin, status));
  // The service's own status travels in the body: its 429 arrives as a 502 with "status": 429, and
  // is not mistaken for the limit applied here.
  nlohmann::json j = {{"error", "push_failed"},
                      {"message", fmt::format("the push service answered {}", status)},
                      {"status", status}};
  co_return Response::JSON(502, j.dump());
}

}  // namespace vorn::server
