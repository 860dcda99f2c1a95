#include "relay/agent.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_relay.hpp"
#include "mux/daemon.hpp"
#include "support/support.hpp"

namespace vorn::relay {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Clock;
using testing::FakeRelay;
using testing::Phone;
using Msg = FakeRelay::Msg;

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A registry with real shells and the agent on it, on a loop thread of their own.
struct Rig {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<mux::Daemon> daemon = mux::NewDaemon(mux::Daemon::Listener(io));
  base::Context ctx;
  std::promise<void> agentDone;
  std::future<void> agentEnded = agentDone.get_future();
  std::thread thread{[this] { io.run(); }};

  template <class F>
  auto OnLoop(F f) {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto fut = task->get_future();
    asio::post(io, [task] { (*task)(); });
    return fut.get();
  }
  std::string NewSession(const std::string& name) {
    return OnLoop([&] {
      auto s = daemon->CreateSession({.ID = {}, .Name = name, .Shell = "/bin/sh", .Cwd = "/"});
      EXPECT_TRUE(s) << s.error().Message();
      return s ? (*s)->ID : std::string();
    });
  }
  void Start(Config cfg) {
    cfg.Role = "agent";
    ctx.Spawn(io.get_executor(), [](Rig* r, Config c) -> asio::awaitable<void> {
      co_await RunAgentWithBackoff(r->ctx, SourceOf(r->daemon), c);
      r->agentDone.set_value();
    }(this, std::move(cfg)));
  }
  ~Rig() {
    ctx.Cancel();
    agentEnded.wait_for(10s);
    OnLoop([&] {
      for (const auto& s : daemon->Sessions()) daemon->RemoveSession(s.ID);
      return 0;
    });
    work.reset();
    io.stop();
    thread.join();
  }
};

bool isAnnounce(const Msg& m) { return m.text && json::parse(m.data, nullptr, false).value("type", "") == "announce"; }
std::function<bool(const Msg&)> announceAfter(Clock::time_point t) {
  return [t](const Msg& m) { return isAnnounce(m) && m.at > t; };
}
std::string frameID(const Msg& m) { return m.data.substr(1, 8); }

// The output of session id that opens under phone, from message index from on, concatenated.
std::string openedOutput(FakeRelay::Link& link, const Phone& phone, const std::string& id, std::size_t from = 0) {
  std::string out;
  auto msgs = link.Messages();
  for (std::size_t i = from; i < msgs.size(); ++i) {
    const auto& m = msgs[i];
    if (m.text || m.data.size() < 9 || m.data[0] != 1 || frameID(m) != id) continue;
    if (auto p = phone.Open(std::string_view(m.data).substr(9))) out += *p;
  }
  return out;
}
bool waitOutput(FakeRelay::Link& link, const Phone& phone, const std::string& id, const std::string& want,
                std::size_t from = 0, std::chrono::milliseconds timeout = 10s) {
  return testing::WaitUntil([&] { return openedOutput(link, phone, id, from).find(want) != std::string::npos; },
                            timeout);
}
// Every output frame opens under one of the phones' keys: nothing ever went out plain.
void expectAllSealed(FakeRelay::Link& link, std::initializer_list<const Phone*> phones) {
  for (const auto& m : link.Messages()) {
    if (m.text) continue;
    ASSERT_GT(m.data.size(), 9u);
    EXPECT_EQ(m.data[0], 1);
    bool opens = false;
    for (const auto* p : phones) opens = opens || p->Open(std::string_view(m.data).substr(9)).has_value();
    EXPECT_TRUE(opens) << "an output frame that no phone key opens: " << m.data.substr(9, 40);
  }
}

Config linkConfig(const std::string& base, const std::string& user, const std::string& token = "") {
  Config c;
  c.BaseURL = base;
  c.UserID = user;
  c.Token = token;
  return c;
}

TEST(RelayAgent, BackoffDoublesToThirtySeconds) {
  std::vector<long> seen;
  for (auto d = FirstBackoff; seen.size() < 7; d = NextBackoff(d)) seen.push_back(d.count());
  EXPECT_EQ(seen, (std::vector<long>{2, 4, 8, 16, 30, 30, 30}));
}

TEST(RelayAgent, LoopbackRelaysAndRedactedURLs) {
  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {{"http://127.0.0.1:8080", true},   {"ws://127.5.6.7/x", true},
                        {"http://[::1]:9/", true},          {"https://LocalHost", true},
                        {"http://localhost.example.com", false}, {"http://128.0.0.1", false},
                        {"https://relay.example.com", false},    {"http://[::2]", false},
                        {"not a url", false},                    {"", false},
                        {"http://10.0.0.1@example.com", false},  {"http://127.0.0.1.nip.io", false}};
  for (const auto& c : cases) EXPECT_EQ(LoopbackRelay(c.url), c.loopback) << c.url;

  EXPECT_EQ(RedactedURL("https://me:s3cret@relay.example.com:444/base/?a=b"),
            "https://me:xxxxx@relay.example.com:444/base/?a=b");
  EXPECT_EQ(RedactedURL("http://me:@h/"), "http://me:xxxxx@h/");
  EXPECT_EQ(RedactedURL("http://me@h/p:q@r"), "http://me@h/p:q@r");  // no password; '@' in the path
  EXPECT_EQ(RedactedURL("http://h:80/a"), "http://h:80/a");
  EXPECT_EQ(RedactedURL("http://a:b:c@h"), "http://a:xxxxx@h");
}

// One connection, start to finish: URL, announces, nothing before the key, sealed scrollback and live
// output, input and resize, every ignored frame, a second phone key, and a session created meanwhile.
TEST(RelayAgent, StreamsSealedOnlyUnderThePhonesKeyAndAppliesItsFrames) {
  FakeRelay relay;
  Rig rig;
  const std::string a = rig.NewSession("one");
  rig.Start(linkConfig(relay.URL() + "/base/", "u7", "t+/k"));
  auto link = relay.WaitLink(0, 10s);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->target, "/base/relay/u7?role=agent&token=t%2B%2Fk");

  // The announce comes at once, the next about 3 s later; no output goes out before a key.
  auto first = link->WaitFor(isAnnounce, 5s);
  ASSERT_TRUE(first);
  EXPECT_LT(secondsBetween(link->at, first->at), 1.0);
  auto ann = json::parse(first->data);
  ASSERT_EQ(ann["sessions"].size(), 1u);
  const auto& meta = ann["sessions"][0];
  EXPECT_EQ(meta["id"], a);
  EXPECT_EQ(meta["name"], "one");
  EXPECT_EQ(meta["shell"], "/bin/sh");
  EXPECT_EQ(meta["cwd"], "/");
  EXPECT_NEAR(meta["createdAt"].get<double>(), static_cast<double>(std::time(nullptr)), 15);
  EXPECT_EQ(meta["isAttached"], false);
  const std::string agentKey = ann["agentPubkey"];
  EXPECT_EQ(agentKey.size(), 44u);

  Phone phone;
  link->SendBinary(phone.Frame(KindInput, a, "echo BEFORE\"\"KEY\n"));  // no key yet: ignored
  auto second = link->WaitFor(announceAfter(first->at), 6s);
  ASSERT_TRUE(second);
  EXPECT_NEAR(secondsBetween(first->at, second->at), 3.0, 1.0);
  EXPECT_EQ(json::parse(second->data)["agentPubkey"], agentKey);
  for (const auto& m : link->Messages()) EXPECT_TRUE(m.text) << "binary frame before a client_hello";

  phone.Agree(agentKey);
  link->SendText(phone.Hello());
  link->SendBinary(phone.Frame(KindInput, a, "echo ab\"\"cd\n"));
  EXPECT_TRUE(waitOutput(*link, phone, a, "abcd"));
  link->SendBinary(phone.Frame(KindResize, a, std::string("\x00\x64\x00\x1e", 4)));
  link->SendBinary(phone.Frame(KindInput, a, "stty size\n"));
  EXPECT_TRUE(waitOutput(*link, phone, a, "30 100"));

  // Frames the agent must drop, each carrying a command that must never run; the link stays up.
  std::string tampered = phone.Frame(KindInput, a, "echo BAD\"\"TAG\n");
  tampered.back() ^= 1;
  const std::string dropped[] = {
      phone.Frame(KindInput, "zzzzzzzz", "echo BAD\"\"ID\n"),
      std::string(1, KindInput) + a,                          // 9 bytes: nothing to open
      std::string(1, KindInput) + a.substr(0, 5),             // too short for a frame
      tampered,
      phone.Frame(KindOutput, a, "echo BAD\"\"KIND\n"),
      phone.Frame(7, a, "echo BAD\"\"SEVEN\n"),
      std::string(1, KindInput) + a + "echo BAD\"\"PLAIN\n",  // unsealed
  };
  for (const auto& f : dropped) link->SendBinary(f);
  Phone stranger;
  for (const auto& t : {std::string("not json"), std::string(R"({"type":"CLIENT_HELLO","pubkey":"x"})"),
                        std::string(R"({"type":"client_hello","pubkey":"%%%"})"),
                        std::string(R"({"type":"client_hello","pubkey":""})"),
                        R"({"type":"client_hello","pubkey":")" + EncodeBase64(base::Bytes(31, 9)) + "\"}",
                        std::string(R"({"type":"client_hello","pubkey":7})"),
                        R"({"type":"hello","pubkey":")" + EncodeBase64(stranger.e2e->PublicKey()) + "\"}"})
    link->SendText(t);
  link->SendBinary(phone.Frame(KindInput, a, "echo ef\"\"gh\n"));
  EXPECT_TRUE(waitOutput(*link, phone, a, "efgh"));  // still up, still under the first key
  EXPECT_EQ(openedOutput(*link, phone, a).find("BAD"), std::string::npos);
  EXPECT_EQ(openedOutput(*link, phone, a).find("BEFORE"), std::string::npos);
  EXPECT_FALSE(link->Ended());

  // A program switches a mode on (bracketed paste); a stream that starts later ends its scrollback with
  // the session's current modes, as a local attach does.
  link->SendBinary(phone.Frame(KindInput, a, "printf '\\033[?2004h'; echo MO\"\"DES\n"));
  EXPECT_TRUE(waitOutput(*link, phone, a, "MODES"));

  // A second phone key restarts every stream: the scrollback again, sealed under the new key.
  Phone phone2;
  phone2.Agree(agentKey);
  std::size_t mark = link->Count();
  link->SendText(phone2.Hello());
  EXPECT_TRUE(waitOutput(*link, phone2, a, "efgh", mark));
  EXPECT_TRUE(testing::WaitUntil([&] {
    auto out = openedOutput(*link, phone2, a, mark);
    auto at = out.rfind("MODES");
    return at != std::string::npos && out.find("\x1b[?2004h", at) != std::string::npos;
  })) << openedOutput(*link, phone2, a, mark);
  link->SendBinary(phone2.Frame(KindInput, a, "echo ij\"\"kl\n"));
  EXPECT_TRUE(waitOutput(*link, phone2, a, "ijkl", mark));
  link->SendBinary(phone.Frame(KindInput, a, "echo OLD\"\"KEY\n"));  // the old key no longer opens

  // A session created now is announced and streamed (from its scrollback) at the next tick.
  const std::string b = rig.NewSession("two");
  auto created = Clock::now();
  auto listed = link->WaitFor(
      [&](const Msg& m) { return isAnnounce(m) && m.at > created && m.data.find(b) != std::string::npos; }, 6s);
  ASSERT_TRUE(listed);
  link->SendBinary(phone2.Frame(KindInput, b, "echo mn\"\"op\n"));
  EXPECT_TRUE(waitOutput(*link, phone2, b, "mnop"));
  EXPECT_EQ(openedOutput(*link, phone2, a).find("OLDKEY"), std::string::npos);
  EXPECT_FALSE(link->Ended());
  expectAllSealed(*link, {&phone, &phone2});
  // The token went in the handshake's URL and nowhere after it.
  for (const auto& m : link->Messages())
    for (const char* t : {"t+/k", "t%2B%2Fk"}) EXPECT_EQ(m.data.find(t), std::string::npos) << m.data;
  EXPECT_EQ(relay.LinkCount(), 1u);
}

// A stream that falls behind is dropped at once and resumes from the scrollback at the next tick.
TEST(RelayAgent, StreamThatFallsBehindResumesFromTheScrollback) {
  FakeRelay relay;
  Rig rig;
  testing::TempDir tmp;
  const std::string a = rig.NewSession("flood");
  rig.Start(linkConfig(relay.URL(), "u"));
  auto link = relay.WaitLink(0, 10s);
  ASSERT_TRUE(link);
  auto ann = link->WaitFor(isAnnounce, 5s);
  ASSERT_TRUE(ann);
  Phone phone;
  phone.Agree(json::parse(ann->data)["agentPubkey"]);
  link->SendText(phone.Hello());
  link->SendBinary(phone.Frame(KindInput, a, "echo re\"\"ady\n"));
  ASSERT_TRUE(waitOutput(*link, phone, a, "ready"));

  // The phone stops reading while the shell prints far more than the queue and the socket hold.
  link->Pause(true);
  const std::string flag = tmp / "done";
  link->SendBinary(phone.Frame(KindInput, a,
                               "head -c 64000000 /dev/zero | tr '\\0' x; echo; echo DO\"\"NE; touch " + flag + "\n"));
  ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(flag); }, 60s));
  link->Pause(false);
  EXPECT_TRUE(waitOutput(*link, phone, a, "DONE", 0, 30s));
  expectAllSealed(*link, {&phone});
}

// The relay closes (here for an oversized message, then normally): the agent comes back after 2 s, then
// 4 s, each time with a new key pair and new streams.
TEST(RelayAgent, ReconnectsWithANewKeyAfterTheRelayCloses) {
  FakeRelay relay;
  Rig rig;
  const std::string a = rig.NewSession("one");
  rig.Start(linkConfig(relay.URL(), "u"));
  auto l0 = relay.WaitLink(0, 10s);
  ASSERT_TRUE(l0);
  auto ann0 = l0->WaitFor(isAnnounce, 5s);
  ASSERT_TRUE(ann0);
  l0->SendText(std::string(Conn::MaxMessage + 1, ' '));
  ASSERT_TRUE(l0->WaitEnded(5s));
  EXPECT_EQ(l0->CloseCode(), 1009);

  auto l1 = relay.WaitLink(1, 10s);
  ASSERT_TRUE(l1);
  EXPECT_NEAR(secondsBetween(l0->EndedAt(), l1->at), 2.0, 1.0);
  auto ann1 = l1->WaitFor(isAnnounce, 5s);
  ASSERT_TRUE(ann1);
  const std::string key1 = json::parse(ann1->data)["agentPubkey"];
  EXPECT_NE(key1, json::parse(ann0->data)["agentPubkey"]);
  Phone phone;
  phone.Agree(key1);
  l1->SendText(phone.Hello());
  l1->SendBinary(phone.Frame(KindInput, a, "echo ag\"\"ain\n"));
  EXPECT_TRUE(waitOutput(*l1, phone, a, "again"));

  l1->Close(1000);
  ASSERT_TRUE(l1->WaitEnded(5s));
  EXPECT_EQ(l1->CloseCode(), 1000);  // the agent answered our close
  auto l2 = relay.WaitLink(2, 15s);
  ASSERT_TRUE(l2);
  EXPECT_NEAR(secondsBetween(l1->EndedAt(), l2->at), 4.0, 1.0);
  EXPECT_TRUE(l2->WaitFor(isAnnounce, 5s));
}

TEST(RelayAgent, BacksOffAgainstARelayThatRefuses) {
  FakeRelay relay(/*refuse=*/true);
  Rig rig;
  rig.Start(linkConfig(relay.URL(), "u"));
  ASSERT_TRUE(relay.WaitAttempts(3, 15s));
  auto at = relay.Attempts();
  EXPECT_NEAR(secondsBetween(at[0], at[1]), 2.0, 0.8);
  EXPECT_NEAR(secondsBetween(at[1], at[2]), 4.0, 0.8);

  // Stopping while it waits ends it at once, with no further attempt.
  auto stop = Clock::now();
  rig.ctx.Cancel();
  ASSERT_EQ(rig.agentEnded.wait_for(2s), std::future_status::ready);
  EXPECT_LT(secondsBetween(stop, Clock::now()), 1.0);
  EXPECT_EQ(relay.Attempts().size(), 3u);
}

TEST(RelayAgent, EndOfContextDropsTheLinkAtOnce) {
  FakeRelay relay;
  Rig rig;
  rig.NewSession("one");
  rig.Start(linkConfig(relay.URL(), "u"));
  auto link = relay.WaitLink(0, 10s);
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->WaitFor(isAnnounce, 5s));
  auto stop = Clock::now();
  rig.ctx.Cancel();
  ASSERT_EQ(rig.agentEnded.wait_for(2s), std::future_status::ready);
  ASSERT_TRUE(link->WaitEnded(2s));
  EXPECT_EQ(link->CloseCode(), 0);  // dropped, no closing handshake
  EXPECT_LT(secondsBetween(stop, link->EndedAt()), 1.0);
  EXPECT_EQ(relay.LinkCount(), 1u);
}

}  // namespace
}  // namespace vorn::relay
