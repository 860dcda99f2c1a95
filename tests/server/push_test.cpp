// Web Push through the real vorn-server: grants, the forwarded POST as an independent push service on
// 127.0.0.1 sees it (tests/server/pushd.py checks the VAPID signature with Python's cryptography), and
// every refusal.

#include "server/push.hpp"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "server/fixture.hpp"

namespace vorn::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Child;
using testing::ServerProc;
using testing::TempDir;
using testing::TokenFor;

// Endpoints on 127.0.0.1 are allowed, and a push service that does not answer is given up on soon.
const std::string loopbackConfig = "[push]\nallow_http_loopback = true\ntimeout = 2\n";

// tests/server/pushd.py: answers by the path's first segment and prints every POST it got.
class PushService {
 public:
  // Starts the script and blocks up to 20 s for its first line, "port N", because the URLs are
  // built from that port. A missing line is recorded as a failure together with the script's log,
  // and port_ then stays empty. EXPECT is used since gtest's fatal assertions cannot stand in a
  // constructor.
  explicit PushService(bool tls = false) : tls_(tls) {
    std::vector<std::string> argv{"/usr/bin/python3", VORN_TEST_DATA "/server/pushd.py", dir_.Path()};
    if (tls) argv.push_back("--tls");
    proc_ = std::make_unique<Child>(argv, testing::Env{{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.Path()}},
                                    dir_ / "pushd.log");
    auto line = proc_->ReadLine(20s);
    EXPECT_TRUE(line && line->starts_with("port ")) << testing::ReadFile(dir_ / "pushd.log");
    // Five characters are skipped: "port 40123" leaves "40123".
    if (line && line->starts_with("port ")) port_ = line->substr(5);
  }
  std::string Origin() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + port_; }
  std::string URL(const std::string& path) const { return Origin() + path; }
  std::string CAFile() const { return dir_ / "ca.pem"; }
  // Takes the next printed POST in arrival order, or nullopt when none comes in time. A POST that
  // a test leaves unread stays ahead of later ones, so a test looking for a particular request has
  // to read past the earlier ones.
  std::optional<json> Next(std::chrono::milliseconds timeout = 20s) {
    auto line = proc_->ReadLine(timeout);
    if (!line) return std::nullopt;
    return json::parse(*line);
  }

 private:
  bool tls_;
  // Declared before proc_, so it is destroyed after it: the child's handle goes first, then the
  // directory holding its log and ca.pem.
  TempDir dir_;
  std::unique_ptr<Child> proc_;
  std::string port_;
};

struct Answer {
  int Status = 0;
  json Body;
  std::string Head;
};

// An empty token sends no Authorization header at all, which is how the "no token" case is made.
Answer call(const ServerProc& srv, const std::string& path, const std::string& token,
            const std::string& body) {
  std::string auth = token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
  auto raw = testing::PostFrom("127.0.0.1", testing::PortOf(srv.URL()), path, body, auth);
  // Parsing without exceptions turns a body that is not JSON into a discarded value, so the caller
  // can still compare the status and print the body.
  Answer a{raw.Status, json::parse(raw.Body, nullptr, false), raw.Head};
  return a;
}

// Does not stop the test on a refusal: the failure is recorded and an empty grant comes back, so
// the send that follows fails as well.
std::string grantFor(const ServerProc& srv, const std::string& phoneToken, const std::string& endpoint) {
  auto a = call(srv, "/push/grant", phoneToken, json{{"endpoint", endpoint}}.dump());
  EXPECT_EQ(a.Status, 200) << endpoint << " " << a.Body.dump();
  return a.Status == 200 ? a.Body["grant"].get<std::string>() : "";
}

std::string b64(const std::string& bytes) { return Base64URL(base::AsBytes(bytes)); }

// The payload is given as raw bytes and encoded here. The members of extra are merged last, so
// they can add to the three basic ones or replace them.
std::string sendBody(const std::string& endpoint, const std::string& grant, const std::string& payload,
                     json extra = json::object()) {
  json j = {{"endpoint", endpoint}, {"grant", grant}, {"payload", b64(payload)}};
  j.update(extra);
  return j.dump();
}

std::string hexOf(const std::string& s) { return HexOf(base::AsBytes(s)); }

// Gives an empty string when the request fails or is answered with anything but 200, as on a
// server that has no key.
std::string publicKey(const ServerProc& srv) {
  auto r = http::Client(10s).Get(srv.URL() + "/push/key");
  if (!r || r->Status != 200) return "";
  return json::parse(r->Body)["publicKey"].get<std::string>();
}

TEST(Push, TheSettingsAreReadFromTheConfigFileAndBadOnesStopTheStart) {
  TempDir dir;
  // Writes the text over the same file on each call and parses it as a command line would. The
  // argument strings are complete before pointers into them are taken, since growing the vector
  // afterwards could move them.
  auto parse = [&](const std::string& toml) {
    testing::WriteFile(dir / "c.toml", toml);
    std::vector<std::string> args = {"vorn-server", "--config", dir / "c.toml"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return ParseOptions(static_cast<int>(argv.size()), argv.data());
  };
  auto o = parse(
      "[push]\nsubject = \"mailto:ops@example.org\"\nallow_http_loopback = true\nper_user_per_minute = 7\n"
      "per_endpoint_per_minute = 3\ntimeout = 4\nmax_in_flight = 9\n");
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->Push.Subject, "mailto:ops@example.org");
  EXPECT_TRUE(o->Push.AllowHTTPLoopback);
  EXPECT_EQ(o->Push.PerUserPerMinute, 7);
  EXPECT_EQ(o->Push.PerEndpointPerMinute, 3);
  EXPECT_EQ(o->Push.Timeout, 4s);
  EXPECT_EQ(o->Push.MaxInFlight, 9u);
  // An empty file is valid and shows the defaults: loopback over http is off and the time limit is
  // 10 s.
  auto defaults = parse("");
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->Push.AllowHTTPLoopback);
  EXPECT_EQ(defaults->Push.Timeout, 10s);
  // One fault in each: a subject with no scheme, a subject that is neither mailto: nor https:, a
  // string where a boolean belongs, a time limit of zero and a negative rate.
  for (const char* bad : {"[push]\nsubject = \"ops@example.org\"\n", "[push]\nsubject = \"http://x\"\n",
                          "[push]\nallow_http_loopback = \"yes\"\n", "[push]\ntimeout = 0\n",
                          "[push]\nper_user_per_minute = -1\n"})
    EXPECT_FALSE(parse(bad)) << bad;
  // An https URL of the server serves as the subject unchanged. For a plain http one a mailto:
  // address is made from the host, with the port dropped.
  EXPECT_EQ(DefaultPushSubject("https://vorn.example.org"), "https://vorn.example.org");
  EXPECT_EQ(DefaultPushSubject("http://127.0.0.1:8080"), "mailto:noreply@127.0.0.1");
}

TEST(Push, AMessageReachesThePushServiceSignedWithTheServicesKeyAndByteForByte) {
  PushService ps;
  ServerProc srv({}, loopbackConfig);
  std::string key = publicKey(srv);
  // An uncompressed P-256 point has 65 bytes, or 520 bits. At 6 bits a character, without padding,
  // that makes 87 characters.
  EXPECT_EQ(key.size(), 87u);
  auto config = http::Client(10s).Get(srv.URL() + "/config.json");
  ASSERT_TRUE(config);
  EXPECT_EQ(json::parse(config->Body)["vapidPublicKey"], key);

  std::string phone = TokenFor(srv, "me@example.org", "phone"),
              agent = TokenFor(srv, "me@example.org", "agent");
  std::string endpoint = ps.URL("/ok/sub-1?x=1");
  std::string grant = grantFor(srv, phone, endpoint);
  // 32 bytes take 43 characters in unpadded base64url: 256 / 6, rounded up.
  EXPECT_EQ(grant.size(), 43u);
  std::string payload;
  // Since 7 is odd, each run of 256 bytes holds every byte value once, NUL and line ends included.
  // The i / 256 term shifts each run by one, so byte 0 is 0 and byte 256 is 1; a lost or swapped
  // block would show.
  for (std::size_t i = 0; i < MaxPushPayload; ++i) payload += static_cast<char>((i * 7 + i / 256) & 0xff);

  // The payload is at its largest allowed size. Its 4096 bytes become 5462 characters in the JSON,
  // still well under the separate limit on the whole body.
  auto sent =
      call(srv, "/push/send", agent,
           sendBody(endpoint, grant, payload, {{"ttl", 60}, {"urgency", "high"}, {"topic", "tab-7"}}));
  EXPECT_EQ(sent.Status, 201) << sent.Body.dump();
  EXPECT_EQ(sent.Body, json({{"status", 201}}));
  auto got = ps.Next();
  // A fatal check, because the lines below dereference the result; the server's log explains a
  // POST that did not arrive.
  ASSERT_TRUE(got) << srv.Log();
  EXPECT_EQ((*got)["path"], "/ok/sub-1?x=1");
  EXPECT_EQ((*got)["body"], hexOf(payload));
  auto& h = (*got)["headers"];
  EXPECT_EQ(h["content-encoding"], "aes128gcm");
  EXPECT_EQ(h["content-type"], "application/octet-stream");
  EXPECT_EQ(h["content-length"], "4096");
  EXPECT_EQ(h["ttl"], "60");
  EXPECT_EQ(h["urgency"], "high");
  EXPECT_EQ(h["topic"], "tab-7");
  auto& v = (*got)["vapid"];
  // pushd.py reports here whether the signature verified. The claims below mean little without
  // that, so the test stops if it did not.
  ASSERT_TRUE(v["ok"].get<bool>()) << v.dump();
  EXPECT_EQ(v["k"], key);
  EXPECT_EQ(v["header"]["alg"], "ES256");
  // The audience is the endpoint's origin alone, scheme, host and port, without the path or the
  // query.
  EXPECT_EQ(v["claims"]["aud"], ps.Origin());
  // The config sets no subject, so this is the default derived from the server's own loopback
  // address.
  EXPECT_EQ(v["claims"]["sub"], "mailto:noreply@127.0.0.1");
  // The time is the push service's own reading, taken with the request. The token must have over a
  // minute left and may not outlast the 24 hours that the VAPID standard allows.
  double now = (*got)["now"].get<double>();
  auto exp = v["claims"]["exp"].get<std::int64_t>();
  EXPECT_GT(exp, now + 60);
  EXPECT_LE(exp, now + 24 * 3600);

  // The optional members left out: the default TTL, no Urgency or Topic.
  sent = call(srv, "/push/send", agent, sendBody(endpoint, grant, "x"));
  EXPECT_EQ(sent.Status, 201) << sent.Body.dump();
  got = ps.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["headers"]["ttl"], "86400");
  EXPECT_FALSE((*got)["headers"].contains("urgency"));
  EXPECT_FALSE((*got)["headers"].contains("topic"));
  EXPECT_EQ((*got)["body"], hexOf("x"));
  // Searched after both sends, so the log lines of a full request and a bare one are covered.
  EXPECT_EQ(srv.Log().find(grant), std::string::npos) << "a grant reached the log";
  EXPECT_EQ(srv.Log().find("sub-1"), std::string::npos) << "an endpoint reached the log";
}

TEST(Push, RefusedRequestsAndPushServicesThatFail) {
  PushService ps;
  // The added line falls under the [push] table that loopbackConfig opens. The strict server has
  // no push settings, so it shows the defaults, and its tokens come from another service.
  ServerProc srv({}, loopbackConfig + "max_in_flight = 1\n"), strict;
  std::string aPhone = TokenFor(srv, "a@example.org", "phone"),
              aAgent = TokenFor(srv, "a@example.org", "agent");
  std::string bPhone = TokenFor(srv, "b@example.org", "phone");
  std::string strictPhone = TokenFor(strict, "a@example.org", "phone");
  std::string ok = ps.URL("/ok/a"), other = ps.URL("/ok/other");
  // Both users get a grant for the same endpoint. A grant is tied to the user as well as to the
  // endpoint, which the two "not_yours" cases check from either side.
  std::string grantA = grantFor(srv, aPhone, ok), grantB = grantFor(srv, bPhone, ok);
  std::string named = "https://localhost:" + std::to_string(testing::PortOf(ps.Origin())) + "/ok/a";
  std::string nobody = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/ok/a";
  // Asks for a fresh grant for the endpoint, so that a refusal in these cases comes from the push
  // itself and not from a missing grant.
  auto to = [&](const std::string& endpoint, json extra = json::object()) {
    return sendBody(endpoint, grantFor(srv, aPhone, endpoint), "sealed", extra);
  };
  std::string send = "/push/send", grant = "/push/grant";

  struct Case {
    const char* name;
    const ServerProc* srv;
    std::string path, token, body;
    int status;
    const char* error;
  };
  // The grants inside these rows are requested while the table is built, before the first case
  // runs. An empty error stands for success. The push service's 404 and 410 both come back as 410
  // "gone", since either means the subscription has ended; other failures become 502. The padded
  // body breaks the limit on the whole request although its payload is one byte, and the endless
  // answer counts as sent because its status already decides.
  const Case cases[] = {
      {"no token", &srv, send, "", sendBody(ok, grantA, "p"), 401, "unauthorized"},
      {"a forged token", &srv, send, aAgent + "x", sendBody(ok, grantA, "p"), 401, "unauthorized"},
      {"another service's token", &srv, grant, strictPhone, json{{"endpoint", ok}}.dump(), 401,
       "unauthorized"},
      {"a phone token sending", &srv, send, aPhone, sendBody(ok, grantA, "p"), 403, "forbidden"},
      {"an agent token asking for a grant", &srv, grant, aAgent, json{{"endpoint", ok}}.dump(), 403,
       "forbidden"},
      {"another user's grant", &srv, send, aAgent, sendBody(ok, grantB, "p"), 403, "not_yours"},
      {"a grant for another endpoint", &srv, send, aAgent, sendBody(other, grantA, "p"), 403, "not_yours"},
      {"http without the setting", &strict, grant, strictPhone, json{{"endpoint", ok}}.dump(), 400,
       "bad_endpoint"},
      {"loopback https without the setting", &strict, grant, strictPhone,
       json{{"endpoint", "https://127.0.0.1/p"}}.dump(), 400, "bad_endpoint"},
      {"a private address", &srv, grant, aPhone, json{{"endpoint", "https://10.0.0.1/p"}}.dump(), 400,
       "bad_endpoint"},
      {"a link-local address", &srv, grant, aPhone, json{{"endpoint", "https://[fe80::1]/p"}}.dump(), 400,
       "bad_endpoint"},
      {"a name that resolves to loopback", &srv, send, aAgent, to(named), 400, "bad_endpoint"},
      {"no endpoint", &srv, grant, aPhone, "{}", 400, "bad_request"},
      {"a payload over 4096 bytes", &srv, send, aAgent, sendBody(ok, grantA, std::string(4097, 'p')), 413,
       "too_large"},
      {"a body over 16 KiB", &srv, send, aAgent,
       sendBody(ok, grantA, "p", {{"pad", std::string(MaxPushBody, ' ')}}), 413, "too_large"},
      {"a payload that is not base64url", &srv, send, aAgent,
       json{{"endpoint", ok}, {"grant", grantA}, {"payload", "a+b/"}}.dump(), 400, "bad_request"},
      {"a negative ttl", &srv, send, aAgent, sendBody(ok, grantA, "p", {{"ttl", -1}}), 400, "bad_request"},
      {"an unknown urgency", &srv, send, aAgent, sendBody(ok, grantA, "p", {{"urgency", "now"}}), 400,
       "bad_request"},
      {"a topic with a space", &srv, send, aAgent, sendBody(ok, grantA, "p", {{"topic", "a b"}}), 400,
       "bad_request"},
      {"the push service says 410", &srv, send, aAgent, to(ps.URL("/gone/a")), 410, "gone"},
      {"the push service says 404", &srv, send, aAgent, to(ps.URL("/missing/a")), 410, "gone"},
      {"the push service fails", &srv, send, aAgent, to(ps.URL("/fail/a")), 502, "push_failed"},
      {"nothing listens there", &srv, send, aAgent, to(nobody), 502, "push_failed"},
      {"an answer whose body never ends", &srv, send, aAgent, to(ps.URL("/endless/a")), 201, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases run one after another, so the limit of one push in flight is not reached here; a
    // slot that was not given back would make the next send answer 503.
    auto a = call(*c.srv, c.path, c.token, c.body);
    EXPECT_EQ(a.Status, c.status) << a.Body.dump();
    EXPECT_EQ(a.Body.value("error", ""), c.error) << a.Body.dump();
  }
  // Our own status is 502, and the body carries the status the push service gave, 500.
  auto failed = call(srv, send, aAgent, to(ps.URL("/fail/b")));
  EXPECT_EQ(failed.Body["status"], 500);

  // A push service that takes the request and never answers is given up on at the time limit; meanwhile
  // the node, allowed one push in flight, turns the next away.
  std::string hangBody = to(ps.URL("/hang/a")), nextBody = to(ps.URL("/ok/next"));
  Answer hung;
  auto start = std::chrono::steady_clock::now();
  // The thread writes hung, which is read again only after the join.
  std::thread waiting([&] { hung = call(srv, send, aAgent, hangBody); });
  // POSTs from the cases above are still queued, so they are read past. Seeing /hang/a proves that
  // the first push has reached the service and holds the one slot; sending the second any earlier
  // could let it take the slot instead.
  for (auto got = ps.Next(); got; got = ps.Next())
    if ((*got)["path"] == "/hang/a") break;
  auto busy = call(srv, send, aAgent, nextBody);
  waiting.join();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(busy.Status, 503) << busy.Body.dump();
  EXPECT_EQ(busy.Body.value("error", ""), "busy");
  EXPECT_EQ(hung.Status, 502) << hung.Body.dump();
  EXPECT_EQ(hung.Body.value("error", ""), "push_failed");
  // The configured limit is 2 s, with a little slack for timers. Staying under 9 s shows that the
  // default of 10 s was not the one applied.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 9s);
}

TEST(Push, PushesAreLimitedPerEndpointAndPerUser) {
  PushService ps;
  ServerProc srv({}, loopbackConfig + "per_endpoint_per_minute = 2\nper_user_per_minute = 3\n");
  std::string phone = TokenFor(srv, "a@example.org", "phone"),
              agent = TokenFor(srv, "a@example.org", "agent");
  std::string otherPhone = TokenFor(srv, "b@example.org", "phone"),
              otherAgent = TokenFor(srv, "b@example.org", "agent");
  // Asks for a new grant before each send. The counts below come out right only because asking for
  // a grant does not use up the limits on pushes.
  auto push = [&](const std::string& who, const std::string& phoneToken, const std::string& path) {
    std::string ep = ps.URL(path);
    return call(srv, "/push/send", who, sendBody(ep, grantFor(srv, phoneToken, ep), "p"));
  };
  EXPECT_EQ(push(agent, phone, "/ok/1").Status, 201);
  EXPECT_EQ(push(agent, phone, "/ok/1").Status, 201);
  // The third push to one endpoint within the minute: the endpoint's limit of two refuses it while
  // the user has made only two of three.
  auto refused = push(agent, phone, "/ok/1");
  EXPECT_EQ(refused.Status, 429);
  EXPECT_EQ(refused.Body.value("error", ""), "rate_limited");
  EXPECT_NE(refused.Head.find("Retry-After: 60"), std::string::npos) << refused.Head;
  // The refused push counted for nobody: the user has one left.
  EXPECT_EQ(push(agent, phone, "/ok/2").Status, 201);
  // A new endpoint, so this refusal comes from the user's limit: two pushes to /ok/1 and one to
  // /ok/2 make three.
  EXPECT_EQ(push(agent, phone, "/ok/3").Status, 429);
  // Another user has a count of their own.
  EXPECT_EQ(push(otherAgent, otherPhone, "/ok/4").Status, 201);
}

TEST(Push, NodesJoinedThroughRedisShareTheKeyTheGrantsAndTheLimits) {
  PushService ps;
  testing::RedisServer redis;
  TempDir shared;
  std::vector<std::string> args = {"--redis", redis.URL(), "--secrets-file", shared / "secrets"};
  std::string config = loopbackConfig + "per_endpoint_per_minute = 2\n";
  ServerProc a(args, config), b(args, config);
  // Requests wait until both nodes have joined, since the shared counts checked below depend on
  // the link.
  ASSERT_TRUE(a.WaitLog("relay: joined the other nodes") && b.WaitLog("relay: joined the other nodes"))
      << a.Log() << b.Log();
  EXPECT_EQ(publicKey(a), publicKey(b));
  std::string endpoint = ps.URL("/ok/shared");
  std::string grant = grantFor(a, TokenFor(a, "me@example.org", "phone"), endpoint);
  std::string agent = TokenFor(b, "me@example.org", "agent");
  // The pushes go to b, a and b again, with a token made on b and a grant made on a. By the third,
  // neither node has passed more than one itself, so the refusal can come only from a shared
  // count.
  EXPECT_EQ(call(b, "/push/send", agent, sendBody(endpoint, grant, "1")).Status, 201);
  EXPECT_EQ(call(a, "/push/send", agent, sendBody(endpoint, grant, "2")).Status, 201);
  auto refused = call(b, "/push/send", agent, sendBody(endpoint, grant, "3"));
  EXPECT_EQ(refused.Status, 429) << refused.Body.dump();
  // "shared" is the last part of the endpoint's path. It must not appear in a key, while the
  // second check makes sure that counters for endpoints were there to be searched.
  auto keys = redis.Cli({"--scan", "--pattern", "vorn:rate:push-*"});
  EXPECT_EQ(keys.find("shared"), std::string::npos) << "an endpoint was written to redis: " << keys;
  EXPECT_NE(keys.find("vorn:rate:push-endpoint:"), std::string::npos) << keys;
}

TEST(Push, TheKeyAndGrantsOutliveARestartAndTheKeyIsKeptPrivate) {
  PushService ps;
  TempDir dir;
  std::string secrets = dir / "secrets";
  std::string key, phone, agent, grant, endpoint = ps.URL("/ok/kept");
  {
    ServerProc first({"--secrets-file", secrets}, loopbackConfig);
    key = publicKey(first);
    phone = TokenFor(first, "me@example.org", "phone");
    agent = TokenFor(first, "me@example.org", "agent");
    grant = grantFor(first, phone, endpoint);
    // Stopped before the second server opens the same secrets file.
    first.Stop();
  }
  struct stat st {};
  ASSERT_EQ(::stat(secrets.c_str(), &st), 0);
  // Masked to the permission bits: the owner may read and write, others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ServerProc second({"--secrets-file", secrets}, loopbackConfig);
  EXPECT_EQ(publicKey(second), key);
  // The token and the grant were both made by the first process and are not asked for again.
  auto sent = call(second, "/push/send", agent, sendBody(endpoint, grant, "p"));
  EXPECT_EQ(sent.Status, 201) << sent.Body.dump();
  auto got = ps.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["vapid"]["k"], key);

  // Without the secrets file a server makes a key of its own, so the equality above does come from
  // the file.
  ServerProc another({}, loopbackConfig);
  EXPECT_NE(publicKey(another), key);
}

TEST(Push, AnHTTPSPushServiceMustHaveACertificateTheTrustStoreVouchesFor) {
  PushService ps(true);
  // env sets the variable from which OpenSSL takes its file of trusted certificates, for this
  // server alone. One gets the push service's own CA, the other an empty file.
  ServerProc trusting({}, loopbackConfig, {"/usr/bin/env", "SSL_CERT_FILE=" + ps.CAFile()});
  ServerProc doubting({}, loopbackConfig, {"/usr/bin/env", "SSL_CERT_FILE=/dev/null"});
  std::string endpoint = ps.URL("/ok/tls");
  for (auto* srv : {&trusting, &doubting}) {
    bool trusts = srv == &trusting;
    SCOPED_TRACE(trusts ? "trusted" : "not trusted");
    std::string phone = TokenFor(*srv, "me@example.org", "phone"),
                agent = TokenFor(*srv, "me@example.org", "agent");
    auto sent =
        call(*srv, "/push/send", agent, sendBody(endpoint, grantFor(*srv, phone, endpoint), "sealed"));
    EXPECT_EQ(sent.Status, trusts ? 201 : 502) << sent.Body.dump();
    // The push fails during the TLS handshake, so no POST is printed and the loop goes on without
    // waiting for one.
    if (!trusts) {
      EXPECT_NE(sent.Body.value("message", "").find("certificate verify failed"), std::string::npos)
          << sent.Body.dump();
      continue;
    }
    auto got = ps.Next();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["body"], hexOf("sealed"));
    EXPECT_EQ((*got)["vapid"]["claims"]["aud"], ps.Origin());
  }
}

TEST(Push, APageServedElsewhereMayReadTheKeyAndAskForGrantsButNotSend) {
  ServerProc service({"--serve", "service", "--page-origin", "https://page.example"});
  ServerProc page({"--serve", "page", "--page-service", service.URL()});
  int port = testing::PortOf(service.URL());
  // Adds the page's origin and the blank line that ends the headers, so head must itself end with
  // a line break.
  auto request = [&](const std::string& head) {
    return testing::RawRequest(
        "127.0.0.1", port,
        head + "Host: 127.0.0.1\r\nOrigin: https://page.example\r\nConnection: close\r\n\r\n");
  };
  auto preflight = request(
      "OPTIONS /push/grant HTTP/1.1\r\nAccess-Control-Request-Method: POST\r\n"
      "Access-Control-Request-Headers: authorization, content-type\r\n");
  EXPECT_EQ(preflight.Status, 204);
  EXPECT_NE(preflight.Head.find("Access-Control-Allow-Origin: https://page.example"), std::string::npos);
  EXPECT_NE(preflight.Head.find("Access-Control-Allow-Headers: Authorization, Content-Type"),
            std::string::npos);
  auto key = request("GET /push/key HTTP/1.1\r\n");
  EXPECT_EQ(key.Status, 200);
  EXPECT_NE(key.Head.find("Access-Control-Allow-Origin: https://page.example"), std::string::npos);
  EXPECT_EQ(json::parse(key.Body)["publicKey"], publicKey(service));
  // Even the refusal carries the CORS header; without it a browser would hide the 401 from the
  // page's script.
  auto refused =
      testing::PostFrom("127.0.0.1", port, "/push/grant", "{}", "Origin: https://page.example\r\n");
  EXPECT_EQ(refused.Status, 401);
  EXPECT_NE(refused.Head.find("Access-Control-Allow-Origin: https://page.example"), std::string::npos);
  // Sending gets no preflight answer, so a browser will not let the page make that request with an
  // Authorization header.
  EXPECT_EQ(request("OPTIONS /push/send HTTP/1.1\r\n").Status, 405);

  // The page alone knows no key: it asks its service.
  auto config = http::Client(10s).Get(page.URL() + "/config.json");
  ASSERT_TRUE(config);
  EXPECT_FALSE(json::parse(config->Body).contains("vapidPublicKey"));
  EXPECT_EQ(http::Client(10s).Get(page.URL() + "/push/key")->Status, 404);
}

}  // namespace
}  // namespace vorn::server
