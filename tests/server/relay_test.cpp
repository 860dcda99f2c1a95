// The relay: a real `vorn daemon` as the agent and a phone written in Python from the wire format,
// through vorn-server on 127.0.0.1.

#include "server/relay.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "relay/pairing.hpp"
#include "server/fixture.hpp"

namespace vorn::server {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::DaemonProcess;
using testing::PhoneScript;
using testing::RelayURL;
using testing::RunVorn;
using testing::ServerProc;

testing::Env pyEnv() { return {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}}; }

std::unique_ptr<Child> phone2(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3"};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Child>(argv, pyEnv());
}

std::unique_ptr<Child> phone(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", PhoneScript()};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Child>(argv, pyEnv());
}

// A signed-in daemon whose agent has joined its channel, with one tab.
struct Signed {
  ServerProc& srv;
  testing::URLSandbox box;
  std::string uid;
  std::unique_ptr<DaemonProcess> daemon;
  Signed(ServerProc& s, const std::string& email) : srv(s), box(s.URL()) {
    uid = testing::SignInWithCLI(box, srv, email);
    daemon = std::make_unique<DaemonProcess>(box.env);
    EXPECT_TRUE(srv.WaitLog("GET /relay/" + uid + " 101", 20s)) << srv.Log() << daemon->WaitLines(3, 1s);
    auto r = RunVorn({"new", "work"}, box.env);
    EXPECT_EQ(r.status, 0) << r.err;
  }
};

TEST(Relay, APhoneDrivesATabOfASignedInDaemonSealedEndToEnd) {
  ServerProc srv;
  Signed agent(srv, "me@x.io");
  auto token = testing::TokenFor(srv, "me@x.io", "phone");
  ASSERT_FALSE(token.empty());
  auto r = testing::Run({"/usr/bin/python3", PhoneScript(), "drive", RelayURL(srv, agent.uid, "phone", token),
                "echo hi-$((6*7))\r", "hi-42"},
               pyEnv(), "", 60s);
  EXPECT_EQ(r.out, "seen\n") << r.err << srv.Log();
  auto log = srv.Log();
  EXPECT_EQ(log.find("token="), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find("hi-42"), std::string::npos);
}

// A paired daemon through vorn-server: two phones, each written apart from our code from the protocol
// document, drive two tabs at once through version 2, and the server's log holds none of it.
TEST(Relay, PairedPhonesDriveTwoTabsThroughVersion2) {
  ServerProc srv;
  testing::URLSandbox box(srv.URL());
  auto uid = testing::SignInWithCLI(box, srv, "me@x.io");
  auto daemonID = relay::LoadOrCreateIdentity(box.StateDir());
  ASSERT_TRUE(daemonID) << daemonID.error().Message();
  const std::string seedA(64, 'a'), seedB(64, 'b');
  auto keyOf = [](const std::string& seedHex) {
    base::Bytes seed;
    for (std::size_t i = 0; i < seedHex.size(); i += 2) seed.push_back(std::stoi(seedHex.substr(i, 2), nullptr, 16));
    return relay::v2::Identity::FromSeed(seed)->Public();
  };
  ASSERT_TRUE(relay::SavePairing(box.StateDir(), {true, {{"a", keyOf(seedA), 1}, {"b", keyOf(seedB), 2}}}));
  DaemonProcess daemon(box.env);
  ASSERT_TRUE(srv.WaitLog("GET /relay/" + uid + " 101", 20s)) << srv.Log();
  for (const char* tab : {"work", "play"}) {
    auto r = RunVorn({"new", tab}, box.env);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  auto token = testing::TokenFor(srv, "me@x.io", "phone");
  const std::string script = VORN_TEST_DATA "/relay/phone2.py", daemonHex = testing::Hex(daemonID->Public());
  std::vector<std::unique_ptr<Child>> phones;
  phones.push_back(phone2({script, "drive", seedA, daemonHex, RelayURL(srv, uid, "phone", token), "work",
                           "echo on-$((6*7))\r", "on-42"}));
  phones.push_back(phone2({script, "drive", seedB, daemonHex, RelayURL(srv, uid, "phone", token), "play",
                           "echo tw-$((6*8))\r", "tw-48"}));
  for (auto& p : phones) EXPECT_EQ(p->ReadLine(60s).value_or("(nothing)"), "seen") << srv.Log();
  auto log = srv.Log();
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find("on-42"), std::string::npos);
}

// Tabs made, renamed and closed from a phone written from the protocol document show in `vorn list` as
// each answer comes; a watch-only phone's requests change nothing.
TEST(Relay, PhonesMakeRenameAndCloseTabsAndAWatchOnlyPhoneCannot) {
  ServerProc srv;
  testing::URLSandbox box(srv.URL());
  auto uid = testing::SignInWithCLI(box, srv, "me@x.io");
  auto daemonID = relay::LoadOrCreateIdentity(box.StateDir());
  ASSERT_TRUE(daemonID) << daemonID.error().Message();
  const std::string seedA(64, 'a'), seedW(64, 'c');
  auto keyOf = [](const std::string& seedHex) {
    base::Bytes seed;
    for (std::size_t i = 0; i < seedHex.size(); i += 2) seed.push_back(std::stoi(seedHex.substr(i, 2), nullptr, 16));
    return relay::v2::Identity::FromSeed(seed)->Public();
  };
  ASSERT_TRUE(relay::SavePairing(box.StateDir(),
                                 {true, {{"a", keyOf(seedA), 1}, {"w", keyOf(seedW), 2, true}}}));
  DaemonProcess daemon(box.env);
  ASSERT_TRUE(srv.WaitLog("GET /relay/" + uid + " 101", 20s)) << srv.Log();
  ASSERT_EQ(RunVorn({"new", "work"}, box.env).status, 0);
  auto phones = RunVorn({"phones"}, box.env);
  EXPECT_NE(phones.out.find("watch-only"), std::string::npos) << phones.out;
  auto names = [&] {
    auto r = RunVorn({"list", "--json"}, box.env);
    std::set<std::string> out;
    for (const auto& t : nlohmann::json::parse(r.out, nullptr, false))
      if (!t.value("ended", false)) out.insert(t.value("name", ""));
    return out;
  };
  auto token = testing::TokenFor(srv, "me@x.io", "phone");
  const std::string script = VORN_TEST_DATA "/relay/phone2.py", daemonHex = testing::Hex(daemonID->Public());

  // One request per run of the phone, so `vorn list` is read between the answers.
  auto ask = [&](const std::string& seed, const std::string& request, bool watchOnly = false) {
    auto p = phone2({script, "tabs", seed, daemonHex, RelayURL(srv, uid, "phone", token), request});
    EXPECT_EQ(p->ReadLine(30s).value_or(""), fmt::format(R"(state {{"maxFile":20971520,"sizes":[],"watchOnly":{}}})", watchOnly))
        << srv.Log();
    auto line = p->ReadLine(30s).value_or("state null");
    EXPECT_TRUE(p->ReadLine(30s).has_value());  // the listing that follows
    return nlohmann::json::parse(line.substr(6), nullptr, false);
  };
  for (const char* request : {"make:peek", "close:work"})
    EXPECT_EQ(ask(seedW, request, true).value("error", ""), "this phone may only watch") << request;
  EXPECT_EQ(names(), (std::set<std::string>{"work"}));

  auto made = ask(seedA, "make:fresh");
  EXPECT_EQ(made.value("request", ""), "make");
  EXPECT_FALSE(made.contains("error")) << made.dump();
  EXPECT_EQ(names(), (std::set<std::string>{"work", "fresh"}));
  EXPECT_NE(ask(seedA, "make:fresh").value("error", "").find("name already in use"), std::string::npos);
  EXPECT_FALSE(ask(seedA, "rename:fresh:re named").contains("error"));
  EXPECT_EQ(names(), (std::set<std::string>{"work", "re named"}));
  EXPECT_FALSE(ask(seedA, "close:work").contains("error"));
  EXPECT_EQ(names(), (std::set<std::string>{"re named"}));

  // "Fit to this phone": the phone hears that it sizes the tab, the announce that a phone does.
  auto p = phone2({script, "tabs", seedA, daemonHex, RelayURL(srv, uid, "phone", token), "fit:re named:70x21"});
  ASSERT_TRUE(p->ReadLine(30s).has_value());
  EXPECT_EQ(p->ReadLine(30s).value_or(""), R"(sized {"cols": 70, "phones": 1, "rows": 21, "sizedBy": "phone"})");
}

TEST(Relay, TokensAreCheckedBeforeAnyUpgrade) {
  ServerProc srv;
  auto meAgent = testing::TokenFor(srv, "me@x.io", "agent");
  auto mePhone = testing::TokenFor(srv, "me@x.io", "phone");
  auto youAgent = testing::TokenFor(srv, "you@x.io", "agent");
  auto revoked = testing::TokenFor(srv, "gone@x.io", "agent");
  ASSERT_FALSE(meAgent.empty());
  // The user id the service gives me@x.io.
  std::string me;
  {
    testing::URLSandbox box(srv.URL());
    me = testing::SignInWithCLI(box, srv, "me@x.io");
  }
  std::string gone;
  {
    testing::URLSandbox box(srv.URL());
    gone = testing::SignInWithCLI(box, srv, "gone@x.io");
  }
  auto rv = testing::Run({testing::ServerBinary(), "revoke", "--state-dir", srv.Dir() / "state", "gone@x.io"}, pyEnv());
  ASSERT_EQ(rv.status, 0) << rv.err;
  struct Case { const char* name; std::string url; int status; };
  auto httpURL = [&](const std::string& uid, const std::string& role, const std::string& token) {
    return srv.URL() + "/relay/" + uid + "?role=" + role + "&token=" + token;
  };
  const Case cases[] = {
      {"no token", httpURL(me, "agent", ""), 401},
      {"garbage", httpURL(me, "agent", "a.b.c"), 401},
      {"another user's channel", httpURL(me, "agent", youAgent), 403},
      {"phone token as agent", httpURL(me, "agent", mePhone), 403},
      {"revoked", httpURL(gone, "agent", revoked), 401},
      {"no role", srv.URL() + "/relay/" + me + "?token=" + meAgent, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http::Client(10s).Get(c.url);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, c.status) << r->Body;
  }
  // The right token without an upgrade asks for one.
  EXPECT_EQ(http::Client(10s).Get(httpURL(me, "agent", meAgent))->Status, 426);
}

TEST(Relay, ANewerPhoneReplacesTheOlderWhichIsToldWhy) {
  ServerProc srv;
  auto tok = testing::TokenFor(srv, "p@x.io", "phone");
  std::string uid;
  {
    testing::URLSandbox box(srv.URL());
    uid = testing::SignInWithCLI(box, srv, "p@x.io");
  }
  auto first = phone({"hold", RelayURL(srv, uid, "phone", tok)});
  ASSERT_EQ(first->ReadLine(), "open");
  auto second = phone({"hold", RelayURL(srv, uid, "phone", tok)});
  ASSERT_EQ(second->ReadLine(), "open");
  EXPECT_EQ(first->ReadLine(), "closed 4000 another phone connected to this channel");
  EXPECT_EQ(second->ReadLine(1s), std::nullopt);  // still connected
}

TEST(Relay, ASecondAgentIsRefusedWhileTheFirstAnswersAndAnOversizedPhoneMessageCloses) {
  ServerProc srv;
  Signed agent(srv, "two@x.io");
  auto agentTok = testing::TokenFor(srv, "two@x.io", "agent");
  auto second = phone({"hold", RelayURL(srv, agent.uid, "agent", agentTok)});
  EXPECT_EQ(second->ReadLine(), "open");
  EXPECT_EQ(second->ReadLine(), "closed 4001 another agent is connected for this user");

  auto phoneTok = testing::TokenFor(srv, "two@x.io", "phone");
  auto big = testing::Run({"/usr/bin/python3", PhoneScript(), "big", RelayURL(srv, agent.uid, "phone", phoneTok), "32769"},
                 pyEnv(), "", 30s);
  EXPECT_EQ(big.out, "closed 1009 \n") << big.err;
}

TEST(Relay, AnAgentThatDoesNotAnswerThePingIsReplacedAtTheDeadline) {
  ServerProc srv;
  auto tok = testing::TokenFor(srv, "gone@x.io", "agent");
  std::string uid;
  {
    testing::URLSandbox box(srv.URL());
    uid = testing::SignInWithCLI(box, srv, "gone@x.io");
  }
  auto silent = phone({"mute", RelayURL(srv, uid, "agent", tok)});
  ASSERT_EQ(silent->ReadLine(), "open");
  auto next = phone({"hold", RelayURL(srv, uid, "agent", tok)});
  ASSERT_EQ(next->ReadLine(), "open");
  EXPECT_TRUE(srv.WaitLog("relay: an agent that stopped answering was replaced", 20s)) << srv.Log();
  EXPECT_EQ(next->ReadLine(1s), std::nullopt);  // joined, not refused
}

TEST(Relay, AStalledPhoneIsDroppedAndTheAgentGoesOn) {
  ServerProc srv({}, "[relay]\nphone_queue_bytes = 2097152\n");  // above a resync: 1 MiB scrollback
  Signed agent(srv, "slow@x.io");
  auto tok = testing::TokenFor(srv, "slow@x.io", "phone");
  // The tab floods until the test has seen the drop, however fast this machine runs it.
  const std::string stop = agent.box.dir / "stop";
  auto stalled = phone({"stall", RelayURL(srv, agent.uid, "phone", tok),
                        "while [ ! -e " + stop + " ]; do seq 1 20000; done; echo flood-over\r"});
  ASSERT_EQ(stalled->ReadLine(), "stalled");
  EXPECT_TRUE(srv.WaitLog("relay: dropped a phone", 120s)) << srv.Log();
  testing::WriteFile(stop, "");
  // The agent is still joined: a phone that reads gets the tab and drives it.
  auto r = testing::Run({"/usr/bin/python3", PhoneScript(), "drive", RelayURL(srv, agent.uid, "phone", tok),
                         "echo done-$((6*7))\r", "done-42"},
                        pyEnv(), "", 60s);
  EXPECT_EQ(r.out, "seen\n") << r.err;
}

// A token of role for email and the user id it is for, signed in over HTTP.
std::pair<std::string, std::string> tokenAndUser(const ServerProc& srv, const std::string& email,
                                                 const std::string& role) {
  auto jwt = testing::TokenFor(srv, email, role);
  // The user id is the token's subject.
  auto payload = jwt.substr(jwt.find('.') + 1, jwt.rfind('.') - jwt.find('.') - 1);
  auto claims = DecodeBase64URL(payload);
  if (!claims) return {jwt, ""};
  return {jwt, nlohmann::json::parse(base::AsText(*claims))["sub"].get<std::string>()};
}

std::unique_ptr<Child> flood(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", VORN_TEST_DATA "/server/flood.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Child>(argv, pyEnv());
}

std::unique_ptr<Child> tap(const std::string& url) {
  return std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", VORN_TEST_DATA "/server/tap.py", url},
                                 pyEnv());
}

// AddressSanitizer's quarantine and shadow grow the resident size by design: memory is not measured there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool measuresMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool measuresMemory = false;
#else
constexpr bool measuresMemory = true;
#endif
#else
constexpr bool measuresMemory = true;
#endif

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
long memoryKiB(int pid, const std::string& field) {
  auto status = testing::ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find(field + ":");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size() + 1));
}

TEST(Relay, MessagesNoVersionCouldSendGoNowhere) {
  ServerProc srv;
  auto [agentTok, uid] = tokenAndUser(srv, "short@x.io", "agent");
  auto phoneTok = testing::TokenFor(srv, "short@x.io", "phone");
  struct Case { const char* version; std::vector<int> dropped; int shortest; };
  // Version 1: a frame is a kind, an id, a nonce and a tag at least. Version 2: a peer id, a kind and
  // a byte.
  const Case cases[] = {{"1", {0, 1, 9, 36}, 37}, {"2", {0, 8, 9}, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("version ") + c.version);
    std::string v = std::string("&v=") + c.version;
    auto phone = tap(RelayURL(srv, uid, "phone", phoneTok) + v);
    ASSERT_EQ(phone->ReadLine(), "open");
    for (int size : c.dropped) {
      auto agent = flood({"send", RelayURL(srv, uid, "agent", agentTok) + v, "1000", std::to_string(size)});
      ASSERT_EQ(agent->ReadLine(), "open");
      ASSERT_EQ(agent->ReadLine(), "sent");
    }
    auto agent = flood({"send", RelayURL(srv, uid, "agent", agentTok) + v, "0", "0", std::to_string(c.shortest)});
    ASSERT_EQ(agent->ReadLine(), "open");
    ASSERT_EQ(agent->ReadLine(), "sent");
    // The first message the phone gets is the one that could be real (past version 2's word that each
    // agent before it left: LEFT, 17 bytes).
    auto line = phone->ReadLine(20s).value_or("(nothing)");
    while (c.version == std::string("2") && line.starts_with("binary 17 ")) line = phone->ReadLine(20s).value_or("");
    EXPECT_TRUE(line.starts_with("binary " + std::to_string(c.shortest) + " ")) << line;
  }
}

// A message may come in several frames: it goes on whole, whatever the frames' sizes, and one whose
// frames together pass the limit closes with 1009 as a single frame would.
TEST(Relay, AMessageInFramesArrivesWholeAndItsTotalIsWhatTheLimitCounts) {
  ServerProc srv;
  auto [agentTok, uid] = tokenAndUser(srv, "frames@x.io", "agent");
  auto phoneTok = testing::TokenFor(srv, "frames@x.io", "phone");
  auto phone = tap(RelayURL(srv, uid, "phone", phoneTok));
  ASSERT_EQ(phone->ReadLine(), "open");
  const std::vector<std::vector<std::string>> messages = {
      {"1", "36"}, {"0", "37", "0"}, {"100", "3000", "1", "70000"}, {"600000", "448577"}};
  for (const auto& sizes : messages) {
    long total = 0;
    for (const auto& n : sizes) total += std::stol(n);
    SCOPED_TRACE("frames of " + std::to_string(total) + " bytes");
    std::vector<std::string> args = {"pieces", RelayURL(srv, uid, "agent", agentTok)};
    args.insert(args.end(), sizes.begin(), sizes.end());
    auto agent = flood(args);
    ASSERT_EQ(agent->ReadLine(), "open");
    ASSERT_EQ(agent->ReadLine(), "sent");
    EXPECT_EQ(phone->ReadLine(20s), "binary " + std::to_string(total) + " 7");
  }
  auto over = flood({"pieces", RelayURL(srv, uid, "phone", phoneTok), "30000", "2768", "1"});
  ASSERT_EQ(over->ReadLine(), "open");
  auto end = over->ReadLine(20s);
  if (end == "sent") end = over->ReadLine(20s);
  EXPECT_EQ(end, "closed 1009 ");
}

// A phone that stops reading while its agent floods it with the shortest frames: it is dropped once what
// its queue holds passes the bound, counting each message's cost and not only its bytes, and told why
// with 4002 when it reads again; the memory goes back once the peers have gone.
TEST(Relay, AReaderBehindItsBoundIsClosedWith4002AndItsQueueCostsWhatItHolds) {
  ServerProc srv({}, "[relay]\nphone_queue_bytes = 4194304\n");
  auto [agentTok, uid] = tokenAndUser(srv, "flood@x.io", "agent");
  auto phoneTok = testing::TokenFor(srv, "flood@x.io", "phone");
  long idle = memoryKiB(srv.Pid(), "VmRSS");
  ASSERT_GT(idle, 0);
  auto stalled = flood({"stall", RelayURL(srv, uid, "phone", phoneTok)});
  ASSERT_EQ(stalled->ReadLine(), "open");
  auto agent = flood({"send", RelayURL(srv, uid, "agent", agentTok), "2000000", "37"});
  ASSERT_EQ(agent->ReadLine(), "open");
  EXPECT_TRUE(srv.WaitLog("relay: dropped a phone", 120s)) << srv.Log();
  // 4 MiB of 37-byte messages held as they arrived was over 150 MiB; as charged, a few MiB.
  long peak = memoryKiB(srv.Pid(), "VmHWM");
  if (measuresMemory) {
    EXPECT_LT(peak - idle, 96 * 1024) << "peak " << peak << " KiB, idle " << idle << " KiB";
  }
  stalled->Write("\n");
  EXPECT_EQ(stalled->ReadLine(60s), "closed 4002 too slow: fell too far behind");
  agent.reset();
  stalled.reset();
  long now = 0;
  if (measuresMemory) {
    EXPECT_TRUE(testing::WaitUntil([&] { return (now = memoryKiB(srv.Pid(), "VmRSS")) < idle + 32 * 1024; }, 30s))
        << "now " << now << " KiB, idle " << idle << " KiB";
  }
}

TEST(Relay, ARevocationEndsTheUsersOpenLinksAndASignInRightAfterWorks) {
  ServerProc srv;
  auto [phoneTok, uid] = tokenAndUser(srv, "rv@x.io", "phone");
  auto [otherTok, otherUID] = tokenAndUser(srv, "keep@x.io", "phone");
  auto linked = tap(RelayURL(srv, uid, "phone", phoneTok));
  auto other = tap(RelayURL(srv, otherUID, "phone", otherTok));
  ASSERT_EQ(linked->ReadLine(), "open");
  ASSERT_EQ(other->ReadLine(), "open");
  auto rv = testing::Run({testing::ServerBinary(), "revoke", "--state-dir", srv.Dir() / "state", "rv@x.io"}, pyEnv());
  ASSERT_EQ(rv.status, 0) << rv.err;
  EXPECT_EQ(linked->ReadLine(20s), "closed 1008 the token was revoked: sign in again");
  EXPECT_EQ(other->ReadLine(1s), std::nullopt);  // another user's link stays
  // Signed in again at once, very likely within the second of the revocation: that token works.
  auto fresh = testing::TokenFor(srv, "rv@x.io", "phone");
  auto again = tap(RelayURL(srv, uid, "phone", fresh));
  EXPECT_EQ(again->ReadLine(), "open");
  EXPECT_EQ(again->ReadLine(1s), std::nullopt);
  auto old = tap(RelayURL(srv, uid, "phone", phoneTok));
  EXPECT_TRUE(old->ReadLine().value_or("").starts_with("refused")) << srv.Log();
}

TEST(Relay, APeerThatStopsAnsweringPingsIsClosedAndOneThatAnswersStays) {
  ServerProc srv({}, "[relay]\nping_interval = 1\n");
  auto tok = testing::TokenFor(srv, "quiet@x.io", "phone");
  std::string uid;
  {
    testing::URLSandbox box(srv.URL());
    uid = testing::SignInWithCLI(box, srv, "quiet@x.io");
  }
  auto quiet = phone({"mute", RelayURL(srv, uid, "phone", tok)});
  ASSERT_EQ(quiet->ReadLine(), "open");
  EXPECT_TRUE(srv.WaitLog("relay: closed a phone that stopped answering pings", 20s)) << srv.Log();
  // An idle phone that answers is kept well past the silence limit of two intervals.
  auto live = phone({"hold", RelayURL(srv, uid, "phone", tok)});
  ASSERT_EQ(live->ReadLine(), "open");
  EXPECT_EQ(live->ReadLine(5s), std::nullopt);
}

TEST(Relay, TerminationClosesEveryWebSocketWithGoingAwayAndExitsZero) {
  ServerProc srv;
  auto tok = testing::TokenFor(srv, "t@x.io", "phone");
  std::string uid;
  {
    testing::URLSandbox box(srv.URL());
    uid = testing::SignInWithCLI(box, srv, "t@x.io");
  }
  auto p = phone({"hold", RelayURL(srv, uid, "phone", tok)});
  ASSERT_EQ(p->ReadLine(), "open");
  EXPECT_EQ(srv.Stop(SIGTERM), 0);
  EXPECT_EQ(p->ReadLine(), "closed 1001 server shutting down");
}

// A phone that stopped reading cannot take its close: the server still ends, and the agent, whose
// socket is free, gets its going-away close.
TEST(Relay, TerminationEndsDespiteAPhoneThatStoppedReading) {
  ServerProc srv;
  std::string uid;
  {
    testing::URLSandbox box(srv.URL());
    uid = testing::SignInWithCLI(box, srv, "stuck@x.io");
  }
  auto stuck = phone({"mute", RelayURL(srv, uid, "phone", testing::TokenFor(srv, "stuck@x.io", "phone"))});
  ASSERT_EQ(stuck->ReadLine(), "open");
  // More than the loopback's buffers hold, less than the phone's queue bound.
  auto agent = phone({"flood", RelayURL(srv, uid, "agent", testing::TokenFor(srv, "stuck@x.io", "agent")),
                      std::to_string(1 << 20), "12"});
  ASSERT_EQ(agent->ReadLine(), "sent");
  EXPECT_EQ(srv.Stop(SIGTERM), 0) << srv.Log();
  EXPECT_EQ(agent->ReadLine(), "closed 1001 server shutting down");
}

}  // namespace
}  // namespace vorn::server

namespace vorn::server {
namespace {

TEST(Relay, ASignInAfterTheDaemonStartedBringsItsRelayUpAndDoctorSaysSo) {
  ServerProc srv;
  testing::URLSandbox box(srv.URL());
  DaemonProcess daemon(box.env);
  // Not signed in: the relay on this machine is tried as "local" and refused for want of a token.
  EXPECT_TRUE(srv.WaitLog("GET /relay/local 401", 20s)) << srv.Log();
  EXPECT_TRUE(testing::WaitUntil([&] { return RunVorn({"doctor"}, box.env).out.find("relay:   retrying") !=
                                              std::string::npos; }, 20s));
  auto before = RunVorn({"doctor"}, box.env);
  EXPECT_NE(before.out.find("daemon:  running (pid "), std::string::npos) << before.out;
  EXPECT_NE(before.out.find("sign-in: not signed in (run `vorn login`)"), std::string::npos) << before.out;

  auto uid = testing::SignInWithCLI(box, srv, "late@x.io");
  EXPECT_TRUE(srv.WaitLog("GET /relay/" + uid + " 101", 20s)) << srv.Log();
  testing::ProcResult after;
  EXPECT_TRUE(testing::WaitUntil([&] {
    after = RunVorn({"doctor"}, box.env);
    return after.out.find("relay:   connected to " + srv.URL() + "/relay/" + uid) != std::string::npos;
  }, 20s)) << after.out;
  EXPECT_NE(after.out.find("sign-in: late@x.io"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("version: " VORN_BUILD_VERSION " (cannot check for updates: status 404)"), std::string::npos)
      << after.out;
  EXPECT_NE(after.out.find("0 tabs"), std::string::npos) << after.out;

  // Signing out ends the signed-in link without a restart as well.
  ASSERT_EQ(RunVorn({"logout"}, box.env).status, 0);
  EXPECT_TRUE(testing::WaitUntil([&] {
    return srv.Log().find("GET /relay/local 401", srv.Log().find("GET /relay/" + uid + " 101")) != std::string::npos;
  }, 20s)) << srv.Log();
}

TEST(Relay, DoctorWithoutADaemon) {
  ServerProc srv;
  testing::URLSandbox box(srv.URL());
  auto r = RunVorn({"doctor"}, box.env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "daemon:  not running (`vorn` starts it)\nrelay:   not running (it runs inside the daemon)\n"
            "sign-in: not signed in (run `vorn login`)\nversion: " VORN_BUILD_VERSION
            " (cannot check for updates: status 404)\n");
}

}  // namespace
}  // namespace vorn::server
