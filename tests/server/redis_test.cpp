// Nodes joined through Redis: the client against a real redis-server, and two vorn-server nodes sharing
// one Redis, with a real daemon as the agent on one node and a phone on the other.

#include "server/redis.hpp"

#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "relay/pairing.hpp"
#include "server/fixture.hpp"
#include "server/options.hpp"
#include "server/redis_bus.hpp"

namespace vorn::server {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::RedisServer;
using testing::ServerProc;

// A null err marks a URL that must parse; otherwise it is a part of the expected message. The
// first row shows the defaults, port 6379 and database 0, and the third that the brackets of an
// IPv6 host are dropped.
TEST(Redis, URLs) {
  struct Case { const char* url; const char* host; int port, db; const char* err; };
  const Case cases[] = {
      {"redis://10.0.0.5", "10.0.0.5", 6379, 0, nullptr},
      {"redis://cache.internal:6380/2", "cache.internal", 6380, 2, nullptr},
      {"redis://[::1]:7000", "::1", 7000, 0, nullptr},
      {"redis://h:0", nullptr, 0, 0, "bad port"},
      {"redis://h:99999", nullptr, 0, 0, "bad port"},
      {"redis://h:", nullptr, 0, 0, "bad port"},
      {"redis://h/x", nullptr, 0, 0, "database number"},
      {"redis://", nullptr, 0, 0, "no host"},
      {"redis://:secret@h", nullptr, 0, 0, "no password in the URL"},
      {"rediss://h", nullptr, 0, 0, "TLS is not supported"},
      {"http://h", nullptr, 0, 0, "want redis://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = ParseRedisURL(c.url);
    if (c.err != nullptr) {
      ASSERT_FALSE(a);
      EXPECT_NE(a.error().Message().find(c.err), std::string::npos) << a.error().Message();
      // The message must not repeat the password of the URL it refuses, since such messages end up
      // in logs and on terminals.
      EXPECT_EQ(a.error().Message().find("secret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->Host, c.host);
    EXPECT_EQ(a->Port, c.port);
    EXPECT_EQ(a->DB, c.db);
  }
}

TEST(Redis, TheSettingTakesThePasswordFromAFileOrTheEnvironmentNeverTheCommandLine) {
  testing::TempDir dir;
  // The file ends with a line break, as editors leave it; the password read from it must not.
  testing::WriteFile(dir / "pw", "s3cret\n");
  testing::WriteFile(dir / "bad.toml", "[redis]\nurl = \"redis://h\"\npassword = \"x\"\n");
  testing::WriteFile(dir / "good.toml",
                     "[redis]\nurl = \"redis://h:7000\"\npassword_file = \"" + dir / "pw" + "\"\n");
  // Takes its arguments by value: the pointers in argv lead into this copy, which lives until the
  // parse is done. The program name is put in first, before any pointer is taken.
  auto parse = [](std::vector<std::string> args) {
    args.insert(args.begin(), "vorn-server");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return ParseOptions(static_cast<int>(argv.size()), argv.data());
  };
  struct Case { std::vector<std::string> args; const char* err; };
  // Two ways of giving the password openly, on the command line and in the config file itself, one
  // inside the URL, and an address without its scheme. Each message must tell the user what to do
  // instead or what was wrong.
  const Case refused[] = {
      {{"--redis-password", "x"}, "never given on the command line"},
      {{"--redis", "redis://:x@h"}, "no password in the URL"},
      {{"--redis", "h:6379"}, "want redis://"},
      {{"--config", dir / "bad.toml"}, "use redis.password_file"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args[0]);
    auto o = parse(c.args);
    ASSERT_FALSE(o);
    EXPECT_NE(o.error().Message().find(c.err), std::string::npos) << o.error().Message();
  }
  auto fromFile = parse({"--config", dir / "good.toml"});
  ASSERT_TRUE(fromFile) << fromFile.error().Message();
  EXPECT_EQ(fromFile->Redis.URL, "redis://h:7000");
  EXPECT_EQ(fromFile->Redis.Password, "s3cret");
  ::setenv("VORN_REDIS_PASSWORD", "from-env", 1);
  // The variable is set around this one parse and removed at once, so it cannot reach other tests
  // in the process.
  auto fromEnv = parse({"--redis", "redis://h"});
  ::unsetenv("VORN_REDIS_PASSWORD");
  ASSERT_TRUE(fromEnv);
  EXPECT_EQ(fromEnv->Redis.Password, "from-env");
  EXPECT_TRUE(parse({})->Redis.URL.empty());  // alone, as before
}

TEST(Redis, BackoffDoublesUpToTwoSeconds) {
  std::chrono::milliseconds d{100};
  std::vector<long> seen;
  // The delay is stored before it is recorded, so the starting 100 ms does not appear. 1600 would
  // double to 3200 and is held at 2000, where it stays.
  for (int i = 0; i < 7; ++i) seen.push_back((d = NextRedisBackoff(d)).count());
  EXPECT_EQ(seen, (std::vector<long>{200, 400, 800, 1600, 2000, 2000, 2000}));
}

TEST(Redis, EnvelopesRoundTripAndGarbageIsRefused) {
  // The sender's id fills both halves of its 64 bits, so an encoding that kept 32 would give 3 and
  // fail the comparison.
  Envelope text{Envelope::Kind::Message, (7ull << 32) | 3, Role::Agent,
                {true, std::make_shared<const std::string>(R"({"type":"announce"})")}};
  // The length is passed because the data begins with a NUL, at which a plain C string would end.
  Envelope binary{
      Envelope::Kind::Message, 9, Role::Phone, {false, std::make_shared<const std::string>("\0\1\2", 3)}};
  Envelope joined{Envelope::Kind::Joined, 4, Role::Phone, {}};
  Envelope left{Envelope::Kind::Left, 5, Role::Agent, {}};
  // Version 2 and a receiver in To, again with a value above 32 bits; the envelopes before it
  // leave both at their defaults.
  Envelope addressed{Envelope::Kind::Message, 6, Role::Agent, binary.M, 2, (3ull << 32) | 8};
  Envelope joined2{Envelope::Kind::Joined, 7, Role::Phone, {}, 2};
  for (const auto* e : {&text, &binary, &joined, &left, &addressed, &joined2}) {
    auto back = DecodeEnvelope(EncodeEnvelope(42, *e));
    ASSERT_TRUE(back);
    // 42 is the number handed to the encoder beside the envelope, and it comes back as the first
    // of the pair.
    EXPECT_EQ(back->first, 42u);
    EXPECT_EQ(back->second.What, e->What);
    EXPECT_EQ(back->second.From, e->From);
    EXPECT_EQ(back->second.FromRole, e->FromRole);
    EXPECT_EQ(back->second.Version, e->Version);
    EXPECT_EQ(back->second.To, e->To);
    // The joined and left envelopes were built without a message, so there is no data to
    // dereference.
    if (e->What == Envelope::Kind::Message) {
      EXPECT_EQ(back->second.M.Text, e->M.Text);
      EXPECT_EQ(*back->second.M.Data, *e->M.Data);
    }
  }
  auto good = EncodeEnvelope(1, binary);
  // The list opens with std::string() rather than "" because a braced list in a range-for must
  // have one type throughout. The strings are an empty one, ones cut short, ones with byte 0, 17
  // or 18 changed to a value that is refused, and ones with bytes after the end.
  for (std::string bad :
       {std::string(), good.substr(0, 18), "\3" + good.substr(1), good.substr(0, 17) + "\5" + good.substr(18),
        good.substr(0, 18) + "\7" + good.substr(19), EncodeEnvelope(1, joined) + "x",
        EncodeEnvelope(1, addressed).substr(0, 26), EncodeEnvelope(1, joined2) + "x",
        "\2" + EncodeEnvelope(1, text).substr(1) + std::string(8, '\0')}) {
    // Shown in hex, as most of the bytes do not print.
    EXPECT_FALSE(DecodeEnvelope(bad)) << testing::Hex(base::AsBytes(bad));
  }
}

// The client on a loop of the test's own, against a real redis-server.
struct Loop {
  asio::io_context io;
  // Spawns the body and turns the loop in slices of 20 ms until the body has finished or the limit
  // has passed; false means it did not finish. The slices let WaitUntil look at the flag in
  // between.
  bool Run(const std::function<asio::awaitable<void>()>& body, std::chrono::milliseconds limit = 20s) {
    bool done = false;
    // Captures nothing and takes pointers instead: a coroutine copies its parameters into its
    // frame, while captures would stay in the lambda object.
    auto task = [](const std::function<asio::awaitable<void>()>* b, bool* d) -> asio::awaitable<void> {
      co_await (*b)();
      *d = true;
    };
    asio::co_spawn(io, task(&body, &done), asio::detached);
    testing::WaitUntil([&] {
      io.run_for(20ms);
      return done;
    }, limit);
    return done;
  }
  // The callbacks run inside run_for on the calling thread, so the predicate can read what they
  // changed without a lock.
  bool Until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    return testing::WaitUntil([&] {
      io.run_for(20ms);
      return pred();
    }, limit);
  }
};

TEST(Redis, CommandsKeepTheirOrderSubscriptionsDeliverAndTheClientComesBackAfterAnOutage) {
  RedisServer srv;
  Loop loop;
  auto addr = ParseRedisURL(srv.URL());
  ASSERT_TRUE(addr);
  auto r = std::make_shared<Redis>(loop.io.get_executor(), *addr, "");
  int ups = 0, downs = 0;
  std::vector<std::string> got;
  // Set before Start, so that the first connection is counted too; ups == 2 below relies on it.
  r->OnUp = [&] { ++ups; };
  r->OnDown = [&] { ++downs; };
  r->OnMessage = [&](const std::string& ch, std::string payload) { got.push_back(ch + "=" + payload); };
  base::Context ctx;
  r->Start(ctx);
  ASSERT_TRUE(loop.Until([&] { return r->Up(); }));

  using Args = std::vector<std::string>;
  ASSERT_TRUE(loop.Run([&]() -> asio::awaitable<void> {
    // Unawaited sends and awaited commands share one ordered pipe. (Commands are built before each
    // co_await: g++ 12 cannot keep a braced list of literals in a co_await expression.)
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(r->Send(Args{"RPUSH", "l", std::to_string(i)}));
    // LINDEX with 0 and -1 reads the first and the last element. INCR on a list is a type error in
    // Redis.
    Args llen{"LLEN", "l"}, first{"LINDEX", "l", "0"}, last{"LINDEX", "l", "-1"}, incr{"INCR", "l"};
    // 1000 is right only if the unawaited pushes before this command were all carried out first.
    auto n = co_await r->Command(llen);
    EXPECT_TRUE(n && n->Int == 1000);
    auto f = co_await r->Command(first);
    auto l = co_await r->Command(last);
    EXPECT_EQ(f->Str, "0");
    EXPECT_EQ(l->Str, "999");
    auto bad = co_await r->Command(incr);
    // The error belongs to this one command: the connection goes on serving the ones below.
    EXPECT_FALSE(bad);  // a Redis error is an error
    // 1 MiB that begins with a NUL, so both the length and the binary content must survive the way
    // there and back.
    std::string big(1 << 20, 'x');
    big[0] = '\0';
    Args set{"SET", "big", big}, get{"GET", "big"};
    EXPECT_TRUE(co_await r->Command(set));
    auto back = co_await r->Command(get);
    EXPECT_TRUE(back && back->Str == big);
    std::string ch = "ch";
    // Awaited before anything is published, as Redis keeps no message for a subscriber that comes
    // later.
    EXPECT_TRUE(co_await r->Subscribe(ch));
    Args one{"PUBLISH", "ch", "one"}, other{"PUBLISH", "other", "no"}, two{"PUBLISH", "ch", "two"};
    EXPECT_TRUE(co_await r->Command(one));
    // Published to a channel without a subscription, between two that must arrive; the exact
    // comparison below would show it.
    EXPECT_TRUE(co_await r->Command(other));
    EXPECT_TRUE(co_await r->Command(two));
  }));
  // The reply to PUBLISH does not wait for OnMessage, so the loop is turned until both messages
  // are in.
  ASSERT_TRUE(loop.Until([&] { return got.size() >= 2; }));
  EXPECT_EQ(got, (std::vector<std::string>{"ch=one", "ch=two"}));

  srv.Stop();
  ASSERT_TRUE(loop.Until([&] { return downs == 1; }));
  EXPECT_FALSE(r->Up());
  ASSERT_TRUE(loop.Run([&]() -> asio::awaitable<void> {
    Args ping{"PING"};
    // While the link is down a command comes back with ErrRedisDown and is not held until the
    // server returns.
    auto down = co_await r->Command(ping);
    EXPECT_TRUE(!down && down.error().Is(ErrRedisDown));
  }));
  srv.Start();
  // The first up was the connection at the start, the second the return after the outage, which
  // the client made without being started again.
  ASSERT_TRUE(loop.Until([&] { return ups == 2; }));
  ASSERT_TRUE(loop.Run([&]() -> asio::awaitable<void> {
    Args ping{"PING"};
    auto pong = co_await r->Command(ping);
    EXPECT_TRUE(pong && pong->Str == "PONG");
  }));
  EXPECT_EQ(downs, 1);
  // Cancelling only asks the client to end. The loop turns a little longer so that its coroutines
  // can finish while the counters and the list their callbacks refer to still exist.
  ctx.Cancel();
  loop.io.run_for(50ms);
}

TEST(Redis, AWrongPasswordKeepsTheClientDown) {
  RedisServer srv;
  // Set on the running server through redis-cli, which prints "OK" and a line break. Connections
  // made from now on must authenticate.
  ASSERT_EQ(srv.Cli({"CONFIG", "SET", "requirepass", "right"}), "OK\n");
  Loop loop;
  auto r = std::make_shared<Redis>(loop.io.get_executor(), *ParseRedisURL(srv.URL()), "wrong");
  base::Context wrong, right;
  r->Start(wrong);
  loop.io.run_for(500ms);  // a few tries of the backoff
  EXPECT_FALSE(r->Up());
  wrong.Cancel();
  // The same server takes a client with the right password, so it was the password that kept the
  // first one down and not the address.
  auto good = std::make_shared<Redis>(loop.io.get_executor(), *ParseRedisURL(srv.URL()), "right");
  good->Start(right);
  EXPECT_TRUE(loop.Until([&] { return good->Up(); }));
  right.Cancel();
  loop.io.run_for(50ms);
}

// Splits at line breaks and leaves out empty lines; text after the last break is dropped.
// "a\n\nb\n" gives "a" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    if (nl > start) out.push_back(text.substr(start, nl - start));
  return out;
}

testing::Env pyEnv() { return {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}}; }

// Runs a WebSocket client that prints what happens to it one line at a time: "open", then "text
// ..." or "binary ...", and "closed" with the code and reason. The second argument is the number
// of messages it sends, none by default.
std::unique_ptr<Child> tap(const std::string& url, int send = 0) {
  return std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", VORN_TEST_DATA "/server/tap.py",
                                                          url, std::to_string(send)},
                                 pyEnv());
}

// Two nodes on one Redis, sharing their secrets by configuration.
struct Nodes {
  // Both nodes get the same Redis and the same secrets file, so either accepts the other's tokens.
  // The constructor returns once both have logged that they joined; a test that began earlier
  // could miss messages from the other node.
  explicit Nodes(const std::string& config = "") : redis() {
    std::vector<std::string> args = {"--redis", redis.URL(), "--secrets-file", shared / "secrets"};
    a = std::make_unique<ServerProc>(args, config);
    b = std::make_unique<ServerProc>(args, config);
    EXPECT_TRUE(a->WaitLog("relay: joined the other nodes") && b->WaitLog("relay: joined the other nodes"))
        << a->Log() << b->Log();
  }
  // The order matters: the nodes are declared last, so they are destroyed first, while Redis and
  // the directory with the secrets are still there.
  RedisServer redis;
  testing::TempDir shared;
  std::unique_ptr<ServerProc> a, b;
};

// The status is -1 when a request got no answer at all. The token and the user id are filled in
// only on 200.
struct SignedIn {
  std::string jwt, userID;
  int status = 0;
  std::string body;
};

// Asks `from` for a code and trades it on `to`.
SignedIn signIn(const ServerProc& from, const ServerProc& to, const std::string& email,
                const std::string& role, const std::string& code = "") {
  http::Client c(10s);
  auto log = from.Log();
  std::regex re("sign-in code for " + email + ":");
  // Counts the codes already logged for this address before asking for another, so that CodeFor
  // waits for the new one and does not return an older one.
  auto before = static_cast<std::size_t>(std::distance(std::sregex_iterator(log.begin(), log.end(), re), {}));
  auto req =
      c.Post(from.URL() + "/auth/otp/request", "application/json", nlohmann::json{{"email", email}}.dump());
  SignedIn out;
  // A refused request for a code ends here with its status; there is no session to verify.
  if (!req || req->Status != 200) {
    out.status = req ? static_cast<int>(req->Status) : -1;
    return out;
  }
  auto sid = nlohmann::json::parse(req->Body)["sessionId"].get<std::string>();
  auto real = from.CodeFor(email, before);
  // The code is checked on the second node, though the first one made it. A caller can pass a code
  // of its own in place of the real one.
  auto v =
      c.Post(to.URL() + "/auth/otp/verify", "application/json",
             nlohmann::json{{"code", code.empty() ? real : code}, {"sessionId", sid}, {"role", role}}.dump());
  out.status = v ? static_cast<int>(v->Status) : -1;
  out.body = v ? v->Body : "";
  if (out.status == 200) {
    auto j = nlohmann::json::parse(v->Body);
    out.jwt = j["jwt"];
    out.userID = j["userId"];
  }
  return out;
}

TEST(RedisNodes, ACodeFromOneNodeIsGoodOnTheOtherOnceAndTriesAndLimitsAreShared) {
  Nodes n("[signin]\nrequests_per_address = 3\n");
  auto ok = signIn(*n.a, *n.b, "me@x.io", "phone");
  ASSERT_EQ(ok.status, 200) << ok.body << n.b->Log();
  // The token and the user id are the same whichever node made them.
  auto onA = signIn(*n.a, *n.a, "ME@x.io", "phone");
  // The address was written in other capitals and still leads to the same user.
  EXPECT_EQ(onA.userID, ok.userID);
  // 426 asks for a WebSocket upgrade, which a plain GET lacks. It shows that node B accepted the
  // token made on A; a refused one gets 401.
  EXPECT_EQ(
      http::Client(10s).Get(n.b->URL() + "/relay/" + ok.userID + "?role=phone&token=" + onA.jwt)->Status,
      426u);

  // Wrong codes count down on whichever node they arrive (each from a network of its own, which the
  // wait after wrong codes does not hold up); the sixth try is refused even with the code.
  http::Client c(10s);
  auto req = c.Post(n.a->URL() + "/auth/otp/request", "application/json", R"({"email":"t@x.io"})");
  ASSERT_EQ(req->Status, 200u);
  auto sid = nlohmann::json::parse(req->Body)["sessionId"].get<std::string>();
  auto code = n.a->CodeFor("t@x.io");
  // Picked to differ from the real code, which might by chance be 000000.
  std::string wrong = code == "000000" ? "000001" : "000000";
  auto verifyFrom = [&](const std::string& from, const ServerProc& node, const std::string& id, const std::string& c) {
    return testing::PostFrom(from, testing::PortOf(node.URL()), "/auth/otp/verify",
                             nlohmann::json{{"code", c}, {"sessionId", id}}.dump());
  };
  for (int i = 0; i < 5; ++i) {
    auto v = verifyFrom("127.0." + std::to_string(20 + i) + ".1", i % 2 ? *n.a : *n.b, sid, wrong);
    EXPECT_EQ(v.Status, 401);
    EXPECT_EQ(nlohmann::json::parse(v.Body)["attemptsRemaining"], 4 - i);
  }
  auto last = c.Post(n.b->URL() + "/auth/otp/verify", "application/json",
                     nlohmann::json{{"code", code}, {"sessionId", sid}}.dump());
  EXPECT_EQ(last->Status, 429u) << last->Body;

  // Wrong codes from one network make its next check wait, on every node.
  auto req2 = c.Post(n.b->URL() + "/auth/otp/request", "application/json", R"({"email":"t@x.io"})");
  ASSERT_EQ(req2->Status, 200u);
  auto sid2 = nlohmann::json::parse(req2->Body)["sessionId"].get<std::string>();
  // Three hosts in one network, 127.0.40.x. Two wrong codes, one on each node, are answered as
  // wrong; the third is put off before its code is judged, hence "retry_later" and not a count of
  // tries.
  EXPECT_EQ(verifyFrom("127.0.40.1", *n.a, sid2, wrong).Status, 401);
  EXPECT_EQ(verifyFrom("127.0.40.2", *n.b, sid2, wrong).Status, 401);
  auto held = verifyFrom("127.0.40.3", *n.a, sid2, wrong);
  EXPECT_EQ(held.Status, 429) << held.Body;
  EXPECT_EQ(nlohmann::json::parse(held.Body)["error"], "retry_later");

  // A used code is gone on both nodes.
  auto again = signIn(*n.a, *n.b, "u@x.io", "agent");
  ASSERT_EQ(again.status, 200);

  // Three requests per address across both nodes (two were on A), then no more on either.
  EXPECT_EQ(c.Post(n.b->URL() + "/auth/otp/request", "application/json", R"({"email":"me@x.io"})")->Status,
            200u);
  EXPECT_EQ(c.Post(n.a->URL() + "/auth/otp/request", "application/json", R"({"email":"Me@x.io"})")->Status,
            429u);
  EXPECT_EQ(c.Post(n.b->URL() + "/auth/otp/request", "application/json", R"({"email":"me@x.io"})")->Status,
            429u);

  // Redis holds no address, code or token, in its keys or its values.
  std::string dump;
  // The command to read a value depends on its type, since Redis refuses GET on a hash or a sorted
  // set; so the type is asked for first.
  for (const auto& key : lines(n.redis.Cli({"KEYS", "*"}))) {
    dump += key + "\n";
    auto type = n.redis.Cli({"TYPE", key});
    if (type == "hash\n") dump += n.redis.Cli({"HGETALL", key});
    if (type == "zset\n") dump += n.redis.Cli({"ZRANGE", key, "0", "-1"});
    if (type == "string\n") dump += n.redis.Cli({"GET", key});
  }
  // Makes sure the dump did hold the counters, so that the searches below had something to look
  // through.
  EXPECT_NE(dump.find("vorn:rate:address:"), std::string::npos) << dump;
  // The addresses used in this test share the ending x.io, so one search covers them.
  for (const auto& secret : {std::string("x.io"), code, ok.jwt, onA.jwt})
    EXPECT_EQ(dump.find(secret), std::string::npos) << dump;
}

TEST(RedisNodes, AnAgentOnOneNodeAndAPhoneOnTheOtherAndAnotherUserSeesNothing) {
  Nodes n;
  testing::URLSandbox box(n.a->URL());
  auto uid = testing::SignInWithCLI(box, *n.a, "me@x.io");
  testing::DaemonProcess daemon(box.env);
  // 101 is the answer to a WebSocket upgrade, so this line tells that the daemon's agent has
  // joined node A.
  ASSERT_TRUE(n.a->WaitLog("GET /relay/" + uid + " 101", 20s)) << n.a->Log();
  ASSERT_EQ(testing::RunVorn({"new", "work"}, box.env).status, 0);

  // Another user's agent on node A and phone on node B, listening.
  auto otherAgent = signIn(*n.b, *n.a, "other@x.io", "agent");
  auto otherPhone = signIn(*n.b, *n.a, "other@x.io", "phone");
  ASSERT_EQ(otherPhone.status, 200);
  auto otherOnA = tap(testing::RelayURL(*n.a, otherAgent.userID, "agent", otherAgent.jwt));
  auto otherOnB = tap(testing::RelayURL(*n.b, otherPhone.userID, "phone", otherPhone.jwt));
  ASSERT_EQ(otherOnA->ReadLine(), "open");
  ASSERT_EQ(otherOnB->ReadLine(), "open");

  auto phone = signIn(*n.a, *n.b, "me@x.io", "phone");
  ASSERT_EQ(phone.status, 200);
  ASSERT_EQ(phone.userID, uid);
  // A listener on node B gets the agent's announce from node A at once, from what Redis keeps.
  auto listener = tap(testing::RelayURL(*n.b, uid, "phone", phone.jwt));
  ASSERT_EQ(listener->ReadLine(), "open");
  // The short limit matters: the announce has to come from what is stored, not from a later one by
  // the agent.
  auto first = listener->ReadLine(2s);
  ASSERT_TRUE(first && first->starts_with("text ")) << (first ? *first : "nothing");
  // The phone on node B replaces it, as on one node.
  auto r = testing::Run({"/usr/bin/python3", testing::PhoneScript(), "drive",
                         testing::RelayURL(*n.b, uid, "phone", phone.jwt), "echo hi-$((6*7))\r", "hi-42"},
                        pyEnv(), "", 60s);
  // The shell turns $((6*7)) into 42, so "hi-42" cannot be the echo of the typed text: it proves
  // that the command ran and its output came back across the nodes.
  EXPECT_EQ(r.out, "seen\n") << r.err << n.a->Log() << n.b->Log();
  std::optional<std::string> line;
  // Reads past the announces and output that came before the close. If nothing arrives for 10 s
  // the line is empty and the comparison below fails.
  while ((line = listener->ReadLine(10s)) && !line->starts_with("closed")) {
  }
  EXPECT_EQ(line, "closed 4000 another phone connected to this channel");

  // Not a byte of the first channel reached the second user's, on either node.
  EXPECT_EQ(otherOnA->ReadLine(1s), std::nullopt);
  EXPECT_EQ(otherOnB->ReadLine(1s), std::nullopt);
  // Pub/sub keeps nothing: Redis holds the node count, the announce and rate counters, no output.
  auto keys = n.redis.Cli({"KEYS", "*"});
  for (std::string_view k : {"vorn:relay:", "vorn:signin:"})
    EXPECT_EQ(keys.find(k), std::string::npos) << keys;
  // What the terminal printed passed through both nodes and may not show up in either log.
  for (const auto& a : {n.a.get(), n.b.get()}) EXPECT_EQ(a->Log().find("hi-42"), std::string::npos);
}

TEST(RedisNodes, MessagesCrossWholeInOrderAndOnce) {
  Nodes n;
  auto agent = signIn(*n.a, *n.a, "me@x.io", "agent");
  auto phone = signIn(*n.a, *n.b, "me@x.io", "phone");
  ASSERT_EQ(phone.status, 200);
  // The phone on the other node, then on the agent's own, where Redis echoes what the node published.
  for (auto* node : {n.b.get(), n.a.get()}) {
    SCOPED_TRACE(node == n.b.get() ? "phone on the other node" : "phone on the agent's node");
    // The phone opens first: the agent begins to send once it is connected, and a phone that
    // joined later would miss the start.
    auto onPhone = tap(testing::RelayURL(*node, phone.userID, "phone", phone.jwt));
    ASSERT_EQ(onPhone->ReadLine(), "open");
    constexpr int count = 200;  // about 100 MiB in messages up to 1 MiB
    auto onA = tap(testing::RelayURL(*n.a, agent.userID, "agent", agent.jwt), count);
    ASSERT_EQ(onA->ReadLine(), "open");
    for (int i = 0; i < count; ++i) {
      auto line = onPhone->ReadLine(30s);
      // Each size is worked out from its index and the script's line must match: message 0 has 37
      // bytes, message 1 has 104766, and message 11 wraps around to 103480. A message that was
      // cut, lost or out of order changes the line.
      ASSERT_EQ(line, fmt::format("binary {} {}", 37 + (i * 104729) % (1 << 20), i));
    }
    EXPECT_EQ(onPhone->ReadLine(1s), std::nullopt);  // and nothing twice
  }
}

TEST(RedisNodes, ARevocationEndsTheUsersLinksOnEveryNode) {
  Nodes n;
  // Tokens are made on one node and used on the other, and the two links sit on different nodes,
  // so the revocation has to reach both.
  auto phone = signIn(*n.a, *n.a, "rv@x.io", "phone");
  auto agent = signIn(*n.b, *n.b, "rv@x.io", "agent");
  ASSERT_EQ(phone.status, 200);
  auto onB = tap(testing::RelayURL(*n.b, phone.userID, "phone", phone.jwt));
  auto onA = tap(testing::RelayURL(*n.a, agent.userID, "agent", agent.jwt));
  ASSERT_EQ(onB->ReadLine(), "open");
  ASSERT_EQ(onA->ReadLine(), "open");
  // Revoked through node A's list alone; node B hears of it through Redis.
  auto rv = testing::Run({testing::ServerBinary(), "revoke", "--state-dir", n.a->Dir() / "state", "--redis",
                          n.redis.URL(), phone.userID},
                         pyEnv());
  ASSERT_EQ(rv.status, 0) << rv.err;
  // The command reports on stderr that the news went out through Redis, and not just into node A's
  // list.
  EXPECT_NE(rv.err.find("told the nodes joined through redis"), std::string::npos) << rv.err;
  // 1008 is the WebSocket code for a policy violation. The reason tells the user to sign in again,
  // as reconnecting with the same token would be refused.
  EXPECT_EQ(onB->ReadLine(20s), "closed 1008 the token was revoked: sign in again") << n.b->Log();
  EXPECT_EQ(onA->ReadLine(20s), "closed 1008 the token was revoked: sign in again") << n.a->Log();
  // And B refuses the token at the door from now on.
  EXPECT_EQ(http::Client(10s).Get(n.b->URL() + "/relay/" + phone.userID + "?role=phone&token=" + phone.jwt)->Status,
            401u);
}

// A paired daemon's agent on node A; two phones, written from the protocol document alone, one on each
// node, drive a tab each through version 2 at once.
TEST(RedisNodes, PairedPhonesOnEitherNodeDriveTabsThroughVersion2) {
  Nodes n;
  testing::URLSandbox box(n.a->URL());
  auto uid = testing::SignInWithCLI(box, *n.a, "me@x.io");
  // The identity and the pairings are put in place before the daemon starts, so that it begins
  // with them. The phones need its public key to recognise it.
  auto daemonID = relay::LoadOrCreateIdentity(box.StateDir());
  ASSERT_TRUE(daemonID) << daemonID.error().Message();
  // 64 hex digits make a seed of 32 bytes.
  const std::string seedA(64, 'a'), seedB(64, 'b');
  // Reads the seed two digits at a time, "aa" giving 170, and derives the public key from it. The
  // phone script gets the same seed in hex, so both sides agree on the key.
  auto keyOf = [](const std::string& seedHex) {
    base::Bytes seed;
    for (std::size_t i = 0; i < seedHex.size(); i += 2)
      seed.push_back(static_cast<std::uint8_t>(std::stoi(seedHex.substr(i, 2), nullptr, 16)));
    return relay::v2::Identity::FromSeed(seed)->Public();
  };
  ASSERT_TRUE(relay::SavePairing(box.StateDir(), {true, {{"a", keyOf(seedA), 1}, {"b", keyOf(seedB), 2}}}));
  testing::DaemonProcess daemon(box.env);
  ASSERT_TRUE(n.a->WaitLog("GET /relay/" + uid + " 101", 20s)) << n.a->Log();
  for (const char* tab : {"work", "play"}) ASSERT_EQ(testing::RunVorn({"new", tab}, box.env).status, 0);
  auto phone = signIn(*n.a, *n.b, "me@x.io", "phone");
  ASSERT_EQ(phone.status, 200);
  const std::string script = VORN_TEST_DATA "/relay/phone2.py", daemonHex = testing::Hex(daemonID->Public());
  // Returns a running child without waiting for it, which lets the two phones be at work at the
  // same time.
  auto drive = [&](const std::string& seed, const ServerProc& node, const char* tab, const char* type,
                   const char* await) {
    return std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", script, "drive", seed, daemonHex,
                                                            testing::RelayURL(node, uid, "phone", phone.jwt),
                                                            tab, type, await},
                                   pyEnv());
  };
  // The phones open different tabs and wait for different results, 42 and 48, so output sent to
  // the wrong phone would not satisfy it.
  auto onB = drive(seedA, *n.b, "work", "echo on-$((6*7))\r", "on-42");
  auto onA = drive(seedB, *n.a, "play", "echo tw-$((6*8))\r", "tw-48");
  EXPECT_EQ(onB->ReadLine(60s).value_or("(nothing)"), "seen") << n.a->Log() << n.b->Log();
  EXPECT_EQ(onA->ReadLine(60s).value_or("(nothing)"), "seen") << n.a->Log() << n.b->Log();
  // Neither the terminal's output nor the token, which is part of the URL the phone connects with,
  // may be written to a log.
  for (const auto* node : {n.a.get(), n.b.get()}) {
    EXPECT_EQ(node->Log().find("on-42"), std::string::npos);
    EXPECT_EQ(node->Log().find(phone.jwt), std::string::npos);
  }
}

TEST(RedisNodes, LosingRedisClosesPeersCleanlyAndTheNodesRecover) {
  Nodes n;
  testing::URLSandbox box(n.a->URL());
  auto uid = testing::SignInWithCLI(box, *n.a, "me@x.io");
  testing::DaemonProcess daemon(box.env);
  ASSERT_TRUE(n.a->WaitLog("GET /relay/" + uid + " 101", 20s)) << n.a->Log();
  ASSERT_EQ(testing::RunVorn({"new", "work"}, box.env).status, 0);
  auto phone = signIn(*n.a, *n.b, "me@x.io", "phone");
  ASSERT_EQ(phone.status, 200);
  auto url = testing::RelayURL(*n.b, uid, "phone", phone.jwt);

  // A listener on node B is taking the agent's announces from node A when Redis goes.
  auto listener = tap(url);
  ASSERT_EQ(listener->ReadLine(), "open");
  // The first announce shows that the path through Redis works before it is cut.
  ASSERT_TRUE(listener->ReadLine(10s));
  n.redis.Stop();
  std::optional<std::string> line;
  while ((line = listener->ReadLine(20s)) && !line->starts_with("closed")) {
  }
  // 1013 means "try again later", so a client knows that reconnecting makes sense, unlike after a
  // revocation.
  EXPECT_EQ(line, "closed 1013 the relay lost its link to the other nodes; reconnect");
  // The one peer on node A is the daemon's agent.
  EXPECT_TRUE(n.a->WaitLog("relay: the link to the other nodes is down; closed 1 peers")) << n.a->Log();
  // While Redis is away no peer is taken in, and sign-in says it is unavailable rather than failing.
  EXPECT_EQ(http::Client(10s).Get("http" + url.substr(2))->Status, 503u);
  EXPECT_EQ(http::Client(10s).Post(n.a->URL() + "/auth/otp/request", "application/json",
                                   R"({"email":"me@x.io"})")->Status, 503u);

  n.redis.Start();
  // Counts in the whole log: the first join is from before the outage, so two mean that the daemon
  // came back by itself.
  auto agentJoins = [&] {
    auto log = n.a->Log();
    std::regex re("GET /relay/" + uid + " 101");
    return std::distance(std::sregex_iterator(log.begin(), log.end(), re), {}) >= 2;
  };
  ASSERT_TRUE(testing::WaitUntil(agentJoins, 60s)) << n.a->Log();
  // Uses the URL from before the outage: the token is still good, and so is the tab, as the shell
  // behind it ran on in the daemon.
  auto r = testing::Run({"/usr/bin/python3", testing::PhoneScript(), "drive", url, "echo back-$((6*7))\r",
                         "back-42"}, pyEnv(), "", 60s);
  EXPECT_EQ(r.out, "seen\n") << r.err << n.a->Log() << n.b->Log();
}

}  // namespace
}  // namespace vorn::server
