// Web Push end to end: a paired daemon seals each new attention of a tab for the subscription its phone
// gave it inside the relay link, vorn-server signs VAPID and forwards the ciphertext, and a push service
// in Python (tests/relay/push_inbox.py) decrypts it and checks the signature on its own.

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include <fmt/format.h>

#include "http/http.hpp"
#include "relay/pairing.hpp"
#include "server/fixture.hpp"

namespace vorn::server {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::DaemonProcess;
using testing::RelayURL;
using testing::RunVorn;
using testing::ServerProc;

const std::string kScript = VORN_TEST_DATA "/relay/phone2.py", kInbox = VORN_TEST_DATA "/relay/push_inbox.py";
constexpr auto kInterval = 3000ms;  // the daemon's interval between two pushes of a tab, shortened

testing::Env pyEnv() { return {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}}; }

std::unique_ptr<Child> python(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/python3");
  return std::make_unique<Child>(args, pyEnv());
}

relay::Key keyOf(const std::string& seedHex) {
  base::Bytes seed;
  for (std::size_t i = 0; i < seedHex.size(); i += 2)
    seed.push_back(std::stoi(seedHex.substr(i, 2), nullptr, 16));
  return relay::v2::Identity::FromSeed(seed)->Public();
}

// The push service's next line, parsed; null when none came in time.
nlohmann::json nextPush(Child& inbox, std::chrono::milliseconds timeout = 30s) {
  auto line = inbox.ReadLine(timeout);
  return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
}

TEST(Push, AttentionReachesAClosedPageSealedOncePerMinuteAndNeverForTheTabInView) {
  ServerProc srv({}, "[push]\nallow_http_loopback = true\n");
  auto inbox = python({kInbox});
  auto ready = inbox->ReadLine(20s).value_or("");
  unsigned port = 0;
  char p256dh[100] = {}, auth[40] = {};
  ASSERT_EQ(std::sscanf(ready.c_str(), "ready %u %99s %39s", &port, p256dh, auth), 3) << ready;

  testing::URLSandbox box(srv.URL());
  box.env["VORN_PUSH_INTERVAL_MS"] = std::to_string(kInterval.count());
  auto uid = testing::SignInWithCLI(box, srv, "me@x.io");
  auto daemonID = relay::LoadOrCreateIdentity(box.StateDir());
  ASSERT_TRUE(daemonID) << daemonID.error().Message();
  const std::string seed(64, 'a'), daemonHex = testing::Hex(daemonID->Public());
  ASSERT_TRUE(relay::SavePairing(box.StateDir(), {true, {{"pixel", keyOf(seed), 1}}}));
  DaemonProcess daemon(box.env);
  ASSERT_TRUE(srv.WaitLog("GET /relay/" + uid + " 101", 20s)) << srv.Log();
  for (const char* tab : {"work", "shown", "other", "third"})
    ASSERT_EQ(RunVorn({"new", tab}, box.env).status, 0);
  auto ids = nlohmann::json::parse(RunVorn({"list", "--json"}, box.env).out, nullptr, false);
  std::map<std::string, std::string> idOf;
  for (const auto& t : ids) idOf[t.value("name", "")] = t.value("id", "");
  // Typed in by a client that then leaves: what the tab prints after the attach stays its attention.
  auto ring = [&](const std::string& tab, const std::string& printf) {
    ASSERT_EQ(RunVorn({"attach", tab}, box.env, "printf '" + printf + "'\n", 20s).status, 0);
  };

  // The phone's grant for its endpoint, and its subscription given to the daemon inside the link.
  const auto phoneToken = testing::TokenFor(srv, "me@x.io", "phone");
  auto subscribe = [&](const std::string& path, const std::string& viewTab = "") {
    const std::string endpoint = fmt::format("http://127.0.0.1:{}{}", port, path);
    auto g = http::Client(10s).Post(srv.URL() + "/push/grant", "application/json",
                                    nlohmann::json{{"endpoint", endpoint}}.dump(), phoneToken);
    EXPECT_TRUE(g && g->Status == 200) << (g ? g->Body : g.error().Message());
    auto grant = nlohmann::json::parse(g ? g->Body : "", nullptr, false).value("grant", "");
    nlohmann::json sub = {{"endpoint", endpoint}, {"p256dh", p256dh}, {"auth", auth}, {"grant", grant}};
    std::vector<std::string> args = {
        kScript, "push", seed, daemonHex, RelayURL(srv, uid, "phone", phoneToken), sub.dump()};
    if (!viewTab.empty()) args.push_back(viewTab);
    auto phone = python(args);
    auto line = phone->ReadLine(30s).value_or("");
    auto state = nlohmann::json::parse(line.starts_with("state ") ? line.substr(6) : "null", nullptr, false);
    EXPECT_TRUE(state.is_object() && state["request"] == "push" && !state.contains("error"))
        << line << srv.Log();
    return phone;
  };
  // A PUSH as the phone writes it, whatever it holds: the STATE that answers it.
  auto answer = [&](const std::string& text) {
    auto phone = python({kScript, "push", seed, daemonHex, RelayURL(srv, uid, "phone", phoneToken), text});
    auto line = phone->ReadLine(30s).value_or("");
    return nlohmann::json::parse(line.starts_with("state ") ? line.substr(6) : "null", nullptr, false);
  };
  auto stored = [&] {
    auto st = relay::LoadPairing(box.StateDir());
    return st && !st->Phones.empty() && st->Phones[0].Push ? st->Phones[0].Push->Endpoint : std::string();
  };
  subscribe("/sub/1")->Wait(30s);
  EXPECT_EQ(stored(), fmt::format("http://127.0.0.1:{}/sub/1", port));
  struct stat st {};
  ASSERT_EQ(::stat((box.StateDir() + "/phones.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A bell: one push, decrypted by the push service, signed with the key the service publishes.
  auto key = http::Client(10s).Get(srv.URL() + "/push/key");
  ASSERT_TRUE(key && key->Status == 200);
  const auto publicKey = nlohmann::json::parse(key->Body, nullptr, false).value("publicKey", "");
  ring("work", "\\007");
  auto first = nextPush(*inbox);
  const auto firstAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(first.is_object()) << srv.Log() << daemon.Err();
  EXPECT_EQ(first["path"], "/sub/1");
  EXPECT_EQ(first["vapid"], "ok");
  EXPECT_EQ(first["k"], publicKey);
  EXPECT_EQ(first["encoding"], "aes128gcm");
  EXPECT_EQ(first["urgency"], "high");
  EXPECT_EQ(first["topic"], "tab-" + idOf["work"]);
  EXPECT_EQ(first["message"],
            (nlohmann::json{{"tab", idOf["work"]}, {"name", "work"}, {"reason", "bell"}, {"text", ""}}))
      << first.dump();

  // Two more within the interval: nothing until it ends, then the newest alone.
  ring("work", "\\033]9;second\\007");
  ring("work", "\\033]9;third\\007");
  auto coalesced = nextPush(*inbox);
  ASSERT_TRUE(coalesced.is_object()) << daemon.Err();
  EXPECT_GE(std::chrono::steady_clock::now() - firstAt, kInterval / 2);
  EXPECT_EQ(coalesced["message"]["reason"], "notification");
  EXPECT_EQ(coalesced["message"]["text"], "third");

  // A phone that has a tab in view hears nothing of it; a tab it does not show still
  // pushes. Pushes go out one after another, so "other" comes first only if "shown" went nowhere.
  auto viewer = subscribe("/sub/1", "shown");
  ASSERT_EQ(viewer->ReadLine(30s).value_or(""), "viewing");
  ring("shown", "\\033]9;on screen\\007");
  ring("other", "\\033]9;elsewhere\\007");
  auto elsewhere = nextPush(*inbox);
  EXPECT_EQ(elsewhere["message"]["name"], "other") << elsewhere.dump();
  viewer->CloseInput();
  EXPECT_EQ(viewer->Wait(20s), 0);

  // The push service says the subscription has ended: the daemon forgets it.
  subscribe("/gone/1")->Wait(30s);
  ring("third", "\\007");
  auto gone = nextPush(*inbox);
  EXPECT_EQ(gone["path"], "/gone/1");
  EXPECT_EQ(gone["status"], 410);
  EXPECT_TRUE(testing::WaitUntil([&] { return stored().empty(); }, 20s)) << daemon.Err();

  // A subscription that does not read is refused and changes nothing; an empty PUSH stops the pushes.
  subscribe("/sub/2")->Wait(30s);
  auto bad = answer(
      R"({"endpoint":"https://x.example/y","p256dh":"BAAA","auth":"AAAAAAAAAAAAAAAAAAAAAA","grant":"g"})");
  EXPECT_EQ(bad.is_object() ? bad.value("error", "") : "", "subscription: bad p256dh") << bad.dump();
  EXPECT_EQ(stored(), fmt::format("http://127.0.0.1:{}/sub/2", port));
  auto off = answer("");
  EXPECT_TRUE(off.is_object() && off["request"] == "push" && !off.contains("error")) << off.dump();
  EXPECT_EQ(stored(), "");
  daemon.Stop(SIGTERM);
  const auto daemonLog = daemon.Err();
  EXPECT_NE(daemonLog.find("push to pixel: the subscription is gone, forgotten"), std::string::npos)
      << daemonLog;

  // Nothing of the messages, the keys or the tokens in the service's log or the daemon's.
  auto log = srv.Log();
  for (const std::string& secret :
       {std::string("third"), std::string(auth), std::string(p256dh), std::string("eyJ")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(daemonLog.find(secret), std::string::npos) << secret;
  }
  inbox->CloseInput();
}

}  // namespace
}  // namespace vorn::server
