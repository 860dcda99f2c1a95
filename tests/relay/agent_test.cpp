#include "relay/agent.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_relay.hpp"
#include "mux/daemon.hpp"
#include "relay/pairing.hpp"
#include "relay/wire/v2/codec.hpp"
#include "relay/wire/v2/view.hpp"
#include "support/support.hpp"

namespace vorn::relay {
namespace {

using namespace v2;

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
    // The agent again and again with growing delays, as the daemon's supervisor runs it.
    ctx.Spawn(io.get_executor(), [](Rig* r, Config c) -> asio::awaitable<void> {
      co_await asio::this_coro::throw_if_cancelled(false);
      asio::steady_timer timer(r->io);
      for (auto delay = FirstBackoff; !r->ctx.Done(); delay = NextBackoff(delay)) {
        (void)co_await RunAgent(r->ctx, SourceOf(r->daemon), c);
        if (r->ctx.Done()) break;
        timer.expires_after(delay);
        co_await timer.async_wait(base::nothrow);  // the end of ctx aborts it
      }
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

// After an outage that follows a healthy connection the delays start again from the first step, with
// jitter of at most a tenth either way; a connection that dropped sooner keeps climbing.
TEST(RelayAgent, BackoffStartsOverAfterAHealthyConnectionWithJitter) {
  struct Case {
    const char* name;
    std::chrono::seconds step;
    std::chrono::milliseconds up;
    std::chrono::seconds want;
  };
  const Case cases[] = {{"never came up", 16s, 0ms, 16s},
                        {"up briefly", 30s, 9999ms, 30s},
                        {"healthy", 30s, 10000ms, FirstBackoff},
                        {"healthy for hours", 8s, std::chrono::hours(5), FirstBackoff}};
  for (const auto& c : cases) EXPECT_EQ(BackoffAfter(c.step, c.up), c.want) << c.name;

  EXPECT_EQ(Jittered(2s, 0.0), 1800ms);
  EXPECT_EQ(Jittered(2s, 0.5), 2000ms);
  EXPECT_EQ(Jittered(30s, 0.999999), 32999ms);
  EXPECT_EQ(Jittered(30s, 7.0), 33000ms);  // out of range is held to it
  // The seed's climb, 2, 4, 8, 16 then 30 s, comes down again after a healthy link.
  std::vector<long> waits;
  auto step = FirstBackoff;
  for (auto up : {0s, 0s, 0s, 60s, 0s}) {
    auto wait = BackoffAfter(step, up);
    waits.push_back(wait.count());
    step = NextBackoff(wait);
  }
  EXPECT_EQ(waits, (std::vector<long>{2, 4, 8, 2, 4}));
}

TEST(RelayAgent, LoopbackRelays) {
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

// Tabs made, renamed and closed while a phone watches are announced at once, long before the 3 s
// heartbeat; a burst of changes in one go is one announce that lists them all.
TEST(RelayAgent, ChangedTabsAreAnnouncedAtOnce) {
  FakeRelay relay;
  Rig rig;
  rig.NewSession("one");
  rig.Start(linkConfig(relay.URL(), "u"));
  auto link = relay.WaitLink(0, 10s);
  ASSERT_TRUE(link);
  auto first = link->WaitFor(isAnnounce, 5s);
  ASSERT_TRUE(first);
  Phone phone;
  phone.Agree(json::parse(first->data)["agentPubkey"]);
  link->SendText(phone.Hello());

  auto names = [](const Msg& m) {
    std::set<std::string> out;
    const auto j = json::parse(m.data);
    for (const auto& s : j["sessions"]) out.insert(s["name"].get<std::string>());
    return out;
  };
  // The first announce after the change that shows it, and how long after the change it came.
  auto announced = [&](const std::function<void()>& change, const std::function<bool(const Msg&)>& shows) {
    auto at = Clock::now();
    change();
    auto m = link->WaitFor([&](const Msg& m) { return isAnnounce(m) && m.at > at && shows(m); }, 10s);
    EXPECT_TRUE(m);
    return m ? secondsBetween(at, m->at) : 1e9;
  };

  auto made = announced(
      [&] {
        rig.OnLoop([&] {
          for (int i = 0; i < 20; ++i)
            EXPECT_TRUE(rig.daemon->CreateSession({.ID = {}, .Name = fmt::format("burst-{}", i), .Shell = "/bin/sh", .Cwd = "/"}));
          return 0;
        });
      },
      [&](const Msg& m) { return names(m).size() > 1; });
  EXPECT_LT(made, 0.5);
  auto after = link->Messages();
  auto burst = std::find_if(after.begin(), after.end(), [&](const Msg& m) { return isAnnounce(m) && names(m).size() > 1; });
  ASSERT_NE(burst, after.end());
  EXPECT_EQ(names(*burst).size(), 21u) << "the burst came in more than one announce";

  auto renamed = announced([&] { rig.OnLoop([&] { return rig.daemon->RenameSession("one", "uno").has_value(); }); },
                           [&](const Msg& m) { return names(m).contains("uno"); });
  EXPECT_LT(renamed, 0.5);
  auto closed = announced(
      [&] {
        rig.OnLoop([&] {
          rig.daemon->RemoveSession(rig.daemon->SessionByName("uno")->ID);
          return 0;
        });
      },
      [&](const Msg& m) { return !names(m).contains("uno"); });
  EXPECT_LT(closed, 0.5);
}

// A relay that holds no key sends the agent's own sealed output back as input (kind byte set to 2),
// and replays the phone's keystrokes and hello: none of it reaches the shell, and the phone goes on.
TEST(RelayAgent, RelayCannotReflectOutputOrReplayKeystrokes) {
  FakeRelay relay;
  Rig rig;
  testing::TempDir tmp;
  const std::string a = rig.NewSession("one");
  rig.Start(linkConfig(relay.URL(), "u"));
  auto link = relay.WaitLink(0, 10s);
  ASSERT_TRUE(link);
  auto ann = link->WaitFor(isAnnounce, 5s);
  ASSERT_TRUE(ann);
  Phone phone;
  phone.Agree(json::parse(ann->data)["agentPubkey"]);
  const std::string hello = phone.Hello();
  link->SendText(hello);
  link->SendBinary(phone.Frame(KindInput, a, "echo re\"\"ady\n"));
  ASSERT_TRUE(waitOutput(*link, phone, a, "ready"));

  // Output that holds a command line: reflected, it would become that command.
  const std::string reflectedFile = tmp / "reflected";
  std::size_t mark = link->Count();
  link->SendBinary(phone.Frame(KindInput, a, "echo 'touch " + reflectedFile + "'\n"));
  ASSERT_TRUE(waitOutput(*link, phone, a, "\ntouch " + reflectedFile, mark));
  std::vector<std::string> reflected;
  for (std::size_t i = mark; i < link->Messages().size(); ++i) {
    auto m = link->Messages()[i];
    if (m.text) continue;
    m.data[0] = KindInput;
    reflected.push_back(m.data);
  }
  ASSERT_FALSE(reflected.empty());
  for (const auto& f : reflected) link->SendBinary(f);

  // One keystroke frame the relay saw, replayed as is, and again after a replayed hello.
  const std::string counted = tmp / "counted";
  const std::string once = phone.Frame(KindInput, a, "echo x >> " + counted + "\n");
  link->SendBinary(once);
  link->SendBinary(once);
  link->SendText(hello);
  link->SendBinary(once);

  link->SendBinary(phone.Frame(KindInput, a, "echo en\"\"d; wc -l < " + counted + "\n"));
  ASSERT_TRUE(waitOutput(*link, phone, a, "end"));
  EXPECT_FALSE(std::filesystem::exists(reflectedFile));
  EXPECT_EQ(testing::ReadFile(counted), "x\n");
  EXPECT_FALSE(link->Ended());
}

// A version 2 phone on the test's side of a relay: its handshake with the agent, through envelopes.
struct Phone2 {
  explicit Phone2(PeerID p) : peer(p) {}
  PeerID peer;
  Identity id = *Identity::Generate();
  std::optional<Handshake> hs{};
  std::optional<Association> assoc{};
  std::size_t seen = 0;  // messages to this phone read so far, by index into the link's
  std::size_t base = 0;  // frames to this phone before the association in force
  std::string viewing;   // the tab this phone shows, asked for after every handshake

  // The body of the next message to this phone whose first byte is one of types, after index seen.
  std::optional<base::Bytes> next(FakeRelay::Link& link, std::initializer_list<std::uint8_t> types) {
    std::size_t at = 0;
    auto m = link.WaitFor(
        [&](const Msg& m) {
          auto e = OpenEnvelope(base::AsBytes(m.data));
          return !m.text && e && e->Peer == peer && std::find(types.begin(), types.end(), e->Body[0]) != types.end();
        },
        10s, seen, &at);
    if (!m) return std::nullopt;
    seen = at + 1;
    auto e = OpenEnvelope(base::AsBytes(m->data));
    return base::Bytes(e->Body.begin(), e->Body.end());
  }
  void send(FakeRelay::Link& link, base::ByteView body) {
    auto m = Envelope(peer, body);
    link.SendBinary(std::string(base::AsText(m)));
  }
  // A new handshake with the daemon; the association when accepted.
  bool Shake(FakeRelay::Link& link, const Key& daemon) {
    hs = *Handshake::Start(id, daemon);
    seen = link.Count();
    send(link, hs->Hello);
    auto ans = next(link, {BodyAccept, BodyRefuse});
    if (!ans) return false;
    auto a = hs->Finish(*ans);
    if (!a) return false;
    assoc = *a;
    if (!viewing.empty()) View(link, viewing);
    // Frames sealed under the previous keys all precede the accept.
    auto msgs = link.Messages();
    base = 0;
    for (std::size_t i = 0; i < seen; ++i) {
      auto e = OpenEnvelope(base::AsBytes(msgs[i].data));
      if (!msgs[i].text && e && e->Peer == peer && e->Body[0] == BodyFrame) ++base;
    }
    return true;
  }
  // Shows tab id from its current screen on.
  void View(FakeRelay::Link& link, const std::string& id) {
    viewing = id;
    send(link, *assoc->Seal(KindView, MakeSessionIDField(id), ViewPlain(ViewNothing)));
  }
  base::Bytes Input(const std::string& id, std::string_view text, std::uint8_t kind = KindInput) {
    return *assoc->Seal(kind, MakeSessionIDField(id), base::AsBytes(text));
  }
  // Output of session id opened so far under the association in force; a frame that does not open ends it.
  std::string Output(FakeRelay::Link& link, const std::string& id) {
    std::string out;
    std::size_t from = base;
    auto probe = *assoc;
    for (const auto& m : link.Messages()) {
      auto e = OpenEnvelope(base::AsBytes(m.data));
      if (m.text || !e || e->Peer != peer || e->Body[0] != BodyFrame) continue;
      if (from > 0) {  // frames under an earlier association
        --from;
        continue;
      }
      auto f = probe.Open(e->Body);
      if (!f) break;
      auto d = f->Kind == KindScreen ? ReadScreen(f->Payload) : ReadOutput(f->Payload);
      if (d && f->SessionID == std::string(base::AsText(MakeSessionIDField(id)))) out += base::AsText(d->Bytes);
    }
    return out;
  }
  // The STATE messages opened so far under the association in force, oldest first.
  std::vector<json> States(FakeRelay::Link& link) {
    std::vector<json> out;
    std::size_t from = base;
    auto probe = *assoc;
    for (const auto& m : link.Messages()) {
      auto e = OpenEnvelope(base::AsBytes(m.data));
      if (m.text || !e || e->Peer != peer || e->Body[0] != BodyFrame) continue;
      if (from > 0) {
        --from;
        continue;
      }
      auto f = probe.Open(e->Body);
      if (!f) break;
      if (f->Kind == KindState) out.push_back(json::parse(std::string(base::AsText(f->Payload))));
    }
    return out;
  }
  // The STATE that answers the n-th request since the handshake (0: the one sent with the accept). The
  // STATEs that only say which tabs the phone sizes are not answers.
  std::optional<json> WaitState(FakeRelay::Link& link, std::size_t n) {
    std::optional<json> got;
    testing::WaitUntil(
        [&] {
          auto st = States(link);
          std::vector<json> answers;
          for (std::size_t i = 0; i < st.size(); ++i)
            if (i == 0 || st[i].contains("request")) answers.push_back(st[i]);
          if (answers.size() > n) got = answers[n];
          return got.has_value();
        },
        10s);
    return got;
  }
  // Waits for the latest STATE to say the phone sizes exactly these tabs.
  bool WaitSizes(FakeRelay::Link& link, const std::vector<std::string>& tabs) {
    return testing::WaitUntil(
        [&] {
          auto st = States(link);
          return !st.empty() && st.back()["sizes"] == json(tabs);
        },
        10s);
  }
};

// A paired daemon speaks version 2 only: signed announces, a handshake per phone, and frames that a
// relay cannot reflect, replay, reorder, drop, move or downgrade without the phone's association ending
// and no byte reaching a shell, while another phone drives another tab untouched.
TEST(RelayAgent, PairedDaemonSpeaksVersion2AndEveryRelayAttackFails) {
  FakeRelay relay;
  Rig rig;
  testing::TempDir tmp;
  const std::string dir = tmp / "state";
  auto daemonID = LoadOrCreateIdentity(dir);
  ASSERT_TRUE(daemonID) << daemonID.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/identity").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Phone2 one(11), two(12), stranger(13);
  ASSERT_TRUE(SavePairing(dir, {true, {{"one", one.id.Public(), 1}, {"two", two.id.Public(), 2}}}));

  const std::string a = rig.NewSession("a"), b = rig.NewSession("b");
  auto cfg = linkConfig(relay.URL(), "u");
  cfg.PairingDir = dir;
  cfg.Workstation = "desk";
  rig.Start(cfg);
  auto link = relay.WaitLink(0, 10s);
  ASSERT_TRUE(link);
  EXPECT_NE(link->target.find("v=2"), std::string::npos) << link->target;
  auto first = link->WaitFor([](const Msg& m) { return !m.text; }, 5s);
  ASSERT_TRUE(first);
  auto env = OpenEnvelope(base::AsBytes(first->data));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Peer, 0u);
  auto ann = ReadAnnounce(env->Body);
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->Identity, daemonID->Public());
  EXPECT_EQ(json::parse(ann->JSON)["workstation"], "desk");
  EXPECT_EQ(json::parse(ann->JSON)["sessions"].size(), 2u);

  one.viewing = a;
  two.viewing = b;
  ASSERT_TRUE(one.Shake(*link, daemonID->Public()));
  ASSERT_TRUE(two.Shake(*link, daemonID->Public()));
  one.send(*link, one.Input(a, "echo on\"\"e\n"));
  two.send(*link, two.Input(b, "echo tw\"\"o\n"));
  EXPECT_TRUE(testing::WaitUntil([&] { return one.Output(*link, a).find("one") != std::string::npos; }, 10s));
  EXPECT_TRUE(testing::WaitUntil([&] { return two.Output(*link, b).find("two") != std::string::npos; }, 10s));

  // A phone the daemon does not know is refused, in words the phone can trust.
  stranger.hs = *Handshake::Start(stranger.id, daemonID->Public());
  stranger.seen = link->Count();
  stranger.send(*link, stranger.hs->Hello);
  auto refusal = stranger.next(*link, {BodyAccept, BodyRefuse});
  ASSERT_TRUE(refusal);
  EXPECT_EQ(stranger.hs->Refused(*refusal), Refusal::UnknownPhone);

  // Each attack against phone one, which then shakes hands again; phone two types throughout.
  const std::string marker = tmp / "ran", counted = tmp / "counted";
  int round = 0;
  struct Attack {
    const char* name;
    std::function<std::vector<base::Bytes>(Phone2&)> frames;  // what the relay delivers as phone one's
  };
  const std::string cmd = "touch " + marker + "\n";
  const Attack attacks[] = {
      {"reflected output",
       [&](Phone2& p) {
         // The phone's own output frames, kind set to input: the sealed echo of a command line.
         std::vector<base::Bytes> out;
         for (const auto& m : link->Messages()) {
           auto e = OpenEnvelope(base::AsBytes(m.data));
           if (!m.text && e && e->Peer == p.peer && e->Body[0] == BodyFrame) {
             base::Bytes f(e->Body.begin(), e->Body.end());
             f[1] = KindInput;
             out.push_back(f);
           }
         }
         return out;
       }},
      {"replayed",
       [&](Phone2& p) {
         auto f = p.Input(a, "echo x >> " + counted + "\n");  // honest once: the copy must not run
         return std::vector<base::Bytes>{f, f, f};
       }},
      {"reordered",
       [&](Phone2& p) {
         auto f1 = p.Input(a, "true\n"), f2 = p.Input(a, cmd);
         return std::vector<base::Bytes>{f2, f1};
       }},
      {"dropped",
       [&](Phone2& p) {
         (void)p.Input(a, "echo first\n");
         return std::vector<base::Bytes>{p.Input(a, cmd)};
       }},
      {"moved to another session",
       [&](Phone2& p) {
         auto f = p.Input(a, cmd);
         auto idb = MakeSessionIDField(b);
         std::copy(idb.begin(), idb.end(), f.begin() + 2);
         return std::vector<base::Bytes>{f};
       }},
      {"sent as the other phone",
       [&](Phone2& p) {
         auto f = p.Input(a, cmd);
         two.send(*link, f);  // delivered under phone two's peer id
         return std::vector<base::Bytes>{};
       }},
  };
  for (const auto& at : attacks) {
    SCOPED_TRACE(at.name);
    for (const auto& f : at.frames(one)) one.send(*link, f);
    if (std::string(at.name) == "sent as the other phone") {
      EXPECT_TRUE(two.next(*link, {BodyEnd})) << "phone two's association ends, not phone one's";
      ASSERT_TRUE(two.Shake(*link, daemonID->Public()));
    } else {
      auto end = one.next(*link, {BodyEnd});
      EXPECT_TRUE(end) << "the agent ends the association";
    }
    // Honest traffic goes on: phone two types, phone one shakes hands again and types.
    const std::string tag = "ok" + std::to_string(++round);
    two.send(*link, two.Input(b, "echo " + tag + "\"\"b\n"));
    ASSERT_TRUE(one.Shake(*link, daemonID->Public()));
    one.send(*link, one.Input(a, "echo " + tag + "\"\"a\n"));
    EXPECT_TRUE(testing::WaitUntil([&] { return one.Output(*link, a).find(tag + "a") != std::string::npos; }, 10s));
    EXPECT_TRUE(testing::WaitUntil([&] { return two.Output(*link, b).find(tag + "b") != std::string::npos; }, 10s));
  }
  // Version 1 talk to a paired daemon: a client_hello and a plain frame go nowhere.
  Phone v1;
  v1.Agree(EncodeBase64(Key{9}));
  link->SendText(v1.Hello());
  link->SendBinary(v1.Frame(KindInput, a, cmd));
  one.send(*link, one.Input(a, "echo fin\"\"al\n"));
  EXPECT_TRUE(testing::WaitUntil([&] { return one.Output(*link, a).find("final") != std::string::npos; }, 10s));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(testing::ReadFile(counted), "x\n");
  EXPECT_FALSE(link->Ended());

  // The relay says phone one left: its keys go, and a frame under them later is taken from nobody.
  base::Bytes left{BodyLeft};
  for (int i = 7; i >= 0; --i) left.push_back(static_cast<std::uint8_t>(one.peer >> (8 * i)));
  link->SendBinary(std::string(base::AsText(Envelope(0, left))));
  const std::string afterLeft = tmp / "after-left";
  one.send(*link, one.Input(a, "touch " + afterLeft + "\n"));
  two.send(*link, two.Input(b, "echo le\"\"ft\n"));
  EXPECT_TRUE(testing::WaitUntil([&] { return two.Output(*link, b).find("left") != std::string::npos; }, 10s));
  one.send(*link, one.Input(a, "true\n"));
  two.send(*link, two.Input(b, "echo le\"\"ft2\n"));
  EXPECT_TRUE(testing::WaitUntil([&] { return two.Output(*link, b).find("left2") != std::string::npos; }, 10s));
  EXPECT_FALSE(std::filesystem::exists(afterLeft));
  ASSERT_TRUE(one.Shake(*link, daemonID->Public()));  // back, with new keys

  // Unpairing phone two ends its association within a tick; its next hello is refused.
  two.seen = link->Count();
  ASSERT_TRUE(SavePairing(dir, {true, {{"one", one.id.Public(), 1}}}));
  auto ended = two.next(*link, {BodyEnd});
  ASSERT_TRUE(ended) << "the agent tells an unpaired phone";
  EXPECT_EQ((*ended)[1], static_cast<std::uint8_t>(EndReason::Unpaired));
  const std::string afterUnpair = tmp / "after-unpair";
  two.send(*link, two.Input(b, "touch " + afterUnpair + "\n"));
  two.hs = *Handshake::Start(two.id, daemonID->Public());
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        two.seen = link->Count();
        two.send(*link, two.hs->Hello);
        auto r = two.next(*link, {BodyAccept, BodyRefuse});
        return r && two.hs->Refused(*r) == Refusal::UnknownPhone;
      },
      10s));
  // Into the same tab after it: once this ran, so would have anything typed before.
  one.View(*link, b);
  one.send(*link, one.Input(b, "echo la\"\"st\n"));
  EXPECT_TRUE(testing::WaitUntil([&] { return one.Output(*link, b).find("last") != std::string::npos; }, 10s));
  EXPECT_FALSE(std::filesystem::exists(afterUnpair));
}

// A watch-only phone sees the tabs but nothing it sends changes one; a full phone makes, renames and
// closes tabs under the rules of `vorn new`, and hears how each request went.
TEST(RelayAgent, WatchOnlyPhonesAreRefusedAndPhonesMakeRenameAndCloseTabs) {
  FakeRelay relay;
  Rig rig;
  testing::TempDir tmp;
  const std::string dir = tmp / "state";
  auto daemonID = LoadOrCreateIdentity(dir);
  ASSERT_TRUE(daemonID) << daemonID.error().Message();
  Phone2 full(21), eye(22);
  ASSERT_TRUE(SavePairing(dir, {true, {{"full", full.id.Public(), 1}, {"eye", eye.id.Public(), 2, true}}}));
  auto reread = LoadPairing(dir);
  ASSERT_TRUE(reread);
  EXPECT_FALSE(reread->Phones[0].WatchOnly);
  EXPECT_TRUE(reread->Phones[1].WatchOnly);

  const std::string a = rig.NewSession("a");
  auto cfg = linkConfig(relay.URL(), "u");
  cfg.PairingDir = dir;
  rig.Start(cfg);
  auto link = relay.WaitLink(0, 10s);
  ASSERT_TRUE(link);
  ASSERT_TRUE(full.Shake(*link, daemonID->Public()));
  ASSERT_TRUE(eye.Shake(*link, daemonID->Public()));
  full.View(*link, a);
  eye.View(*link, a);
  auto first = full.WaitState(*link, 0), eyeFirst = eye.WaitState(*link, 0);
  ASSERT_TRUE(first && eyeFirst);
  EXPECT_EQ((*first)["watchOnly"], false);
  EXPECT_EQ((*eyeFirst)["watchOnly"], true);

  // Everything the watch-only phone sends that would change a tab is refused by the daemon.
  const std::string marker = tmp / "typed";
  eye.send(*link, eye.Input(a, "touch " + marker + "\n"));
  eye.send(*link, eye.Input(a, std::string("\x00\x0a\x00\x05", 4), KindResize));
  eye.send(*link, eye.Input("", "eyes", KindMake));
  eye.send(*link, eye.Input(a, "", KindClose));
  for (std::size_t n : {1, 2}) {
    auto st = eye.WaitState(*link, n);
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["error"], "this phone may only watch");
  }
  full.send(*link, full.Input(a, "stty size; echo do\"\"ne\n"));
  EXPECT_TRUE(testing::WaitUntil([&] { return full.Output(*link, a).find("done") != std::string::npos; }, 10s));
  EXPECT_NE(full.Output(*link, a).find("24 80"), std::string::npos) << full.Output(*link, a);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(rig.OnLoop([&] { return rig.daemon->Sessions().size(); }), 1u);
  // It still watches: the tab's output reaches it.
  EXPECT_TRUE(testing::WaitUntil([&] { return eye.Output(*link, a).find("done") != std::string::npos; }, 10s));

  // Make, rename, close from the full phone; the registry (what `vorn list` reads) has each at once.
  auto names = [&] {
    return rig.OnLoop([&] {
      std::map<std::string, std::string> out;  // id -> name
      for (const auto& s : rig.daemon->Sessions()) out[s.ID] = s.Name;
      return out;
    });
  };
  full.send(*link, full.Input("", "from-phone", KindMake));
  auto made = full.WaitState(*link, 1);
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)["request"], "make");
  EXPECT_FALSE(made->contains("error")) << made->dump();
  const std::string id = (*made)["id"];
  EXPECT_EQ(names()[id], "from-phone");
  auto info = rig.OnLoop([&] { return rig.daemon->SessionByID(id)->Info(); });
  EXPECT_EQ(info.Cwd, std::getenv("HOME") ? std::string(std::getenv("HOME")) : info.Cwd);

  struct Case {
    const char* name;
    std::uint8_t kind;
    std::string session, text, wantError;  // wantError: a part of the error, empty for success
  };
  const Case cases[] = {
      {"a name in use", KindMake, "", "from-phone", "name already in use"},
      {"too long", KindMake, "", std::string(65, 'x'), "at most"},
      {"control characters", KindRename, id, "x\x1b[2J", "control characters"},
      {"rename", KindRename, id, "renamed", ""},
      {"rename a tab that is gone", KindRename, "zzzzzzzz", "y", "not found"},
      {"close", KindClose, id, "", ""},
      {"close again", KindClose, id, "", "not found"},
  };
  std::size_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    full.send(*link, full.Input(c.session, c.text, c.kind));
    auto st = full.WaitState(*link, ++n);
    ASSERT_TRUE(st);
    if (c.wantError.empty()) {
      EXPECT_FALSE(st->contains("error")) << st->dump();
    } else {
      ASSERT_TRUE(st->contains("error")) << st->dump();
      EXPECT_NE((*st)["error"].get<std::string>().find(c.wantError), std::string::npos) << st->dump();
    }
    if (std::string(c.name) == "rename") {
      EXPECT_EQ(names()[id], "renamed");
    }
  }
  EXPECT_FALSE(names().contains(id));
  EXPECT_EQ(names().size(), 1u);
  EXPECT_FALSE(link->Ended());
}

// A tab takes the size of the phone that last typed into it or asked for it; one that only opens it or
// reports its size changes nothing, a zero size is ignored, and a phone that leaves passes the size on.
TEST(RelayAgent, ATabIsSizedByThePhoneThatTypedOrAskedNotByOneThatOnlyLooks) {
  FakeRelay relay;
  Rig rig;
  testing::TempDir tmp;
  const std::string dir = tmp / "state";
  auto daemonID = LoadOrCreateIdentity(dir);
  ASSERT_TRUE(daemonID);
  Phone2 one(31), two(32);
  ASSERT_TRUE(SavePairing(dir, {true, {{"one", one.id.Public(), 1}, {"two", two.id.Public(), 2}}}));
  const std::string a = rig.NewSession("a");
  auto cfg = linkConfig(relay.URL(), "u");
  cfg.PairingDir = dir;
  rig.Start(cfg);
  auto link = relay.WaitLink(0, 10s);
  ASSERT_TRUE(link);
  ASSERT_TRUE(one.Shake(*link, daemonID->Public()));
  ASSERT_TRUE(two.Shake(*link, daemonID->Public()));
  one.View(*link, a);
  two.View(*link, a);
  auto size = [&] { return rig.OnLoop([&] { return rig.daemon->SessionByID(a)->Size(); }); };
  using Size = std::pair<std::uint16_t, std::uint16_t>;
  auto resize = [](std::uint16_t c, std::uint16_t r, bool take) {
    std::string p{char(c >> 8), char(c & 0xff), char(r >> 8), char(r & 0xff)};
    if (take) p += char(ResizeTake);
    return p;
  };
  // Everything a phone sent before is applied once the answer to a later request came back.
  std::size_t states[2] = {0, 0};
  auto settled = [&](Phone2& p) {
    auto& n = states[&p == &one ? 0 : 1];
    p.send(*link, p.Input("zzzzzzzz", "", KindClose));
    return p.WaitState(*link, ++n).has_value();
  };
  auto typed = [&](Phone2& p, const std::string& want) {
    p.send(*link, p.Input(a, "stty size\n"));
    return testing::WaitUntil([&] { return p.Output(*link, a).find(want) != std::string::npos; }, 10s);
  };

  one.send(*link, one.Input(a, resize(100, 30, false), KindResize));
  ASSERT_TRUE(settled(one));
  EXPECT_EQ(size(), (Size{80, 24})) << "opening a tab sizes nothing";
  EXPECT_TRUE(typed(one, "30 100")) << "typing takes the size";
  two.send(*link, two.Input(a, resize(50, 20, false), KindResize));
  ASSERT_TRUE(settled(two));
  EXPECT_EQ(size(), (Size{100, 30})) << "another phone that only looks";
  EXPECT_TRUE(one.WaitSizes(*link, {a})) << "phone one hears that it sizes the tab";
  two.send(*link, two.Input(a, resize(60, 20, true), KindResize));
  EXPECT_TRUE(testing::WaitUntil([&] { return size() == Size{60, 20}; }, 10s)) << "fit to this phone";
  // The announce says the tab's size, that both phones show it, no local terminal, and a phone sizes it;
  // each phone hears whether it is the one.
  EXPECT_TRUE(link->WaitFor(
      [&](const Msg& m) {
        auto e = OpenEnvelope(base::AsBytes(m.data));
        auto ann = !m.text && e && e->Peer == 0 ? ReadAnnounce(e->Body) : std::nullopt;
        if (!ann) return false;
        auto tab = json::parse(ann->JSON)["sessions"][0];
        return tab["cols"] == 60 && tab["rows"] == 20 && tab["terminals"] == 0 && tab["phones"] == 2 &&
               tab["sizedBy"] == "phone";
      },
      10s));
  EXPECT_TRUE(two.WaitSizes(*link, {a}));
  EXPECT_TRUE(one.WaitSizes(*link, {}));
  two.send(*link, two.Input(a, resize(0, 0, true), KindResize));
  one.send(*link, one.Input(a, resize(90, 30, false), KindResize));
  ASSERT_TRUE(settled(two));
  ASSERT_TRUE(settled(one));
  EXPECT_EQ(size(), (Size{60, 20})) << "a zero size, and a report from the phone that gave up the size";
  // Phone two leaves: the size goes to phone one, the latest that said its size.
  base::Bytes left{BodyLeft};
  for (int i = 7; i >= 0; --i) left.push_back(static_cast<std::uint8_t>(two.peer >> (8 * i)));
  link->SendBinary(std::string(base::AsText(Envelope(0, left))));
  EXPECT_TRUE(testing::WaitUntil([&] { return size() == Size{90, 30}; }, 10s));
  EXPECT_TRUE(one.WaitSizes(*link, {a}));
  EXPECT_TRUE(typed(one, "30 90"));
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
