#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "auth/credentials.hpp"
#include "mux/client.hpp"
#include "relay/fake_relay.hpp"
#include "support/support.hpp"

namespace vorn::cli {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using testing::FakeRelay;
using testing::Sandbox;
using json = nlohmann::json;

std::string listening(const Sandbox& sb) { return "vorn daemon listening on " + sb.RuntimeDir() + "/vorn.sock\n"; }

TEST(DaemonRelay, IdentityAndRelayLineForEachCase) {
  FakeRelay relay;
  const std::string url = relay.URL();
  const std::string withPassword = "http://me:s3cret@127.0.0.1:" + std::to_string(relay.Port());
  const std::string off = "relay off: not signed in (run `vorn login`)\n";
  struct Case {
    const char* name;
    std::string config;  // config.toml; empty keeps the sandbox's (no relay)
    std::map<std::string, std::string> env;
    auth::Credentials creds;
    std::string line;    // the second line
    std::string target;  // what the relay sees; empty when it sees nothing
  };
  const Case cases[] = {
      {"not signed in, config malformed", "[server\nurl = 1", {{"VORN_RELAY_URL", url}}, {},
       "vorn relay → " + url + "/relay/local\n", "/relay/local?role=agent&token="},
      {"not signed in, own user id", "", {{"VORN_RELAY_URL", url}, {"VORN_USER_ID", "alice"}}, {},
       "vorn relay → " + url + "/relay/alice\n", "/relay/alice?role=agent&token="},
      {"device token", "", {{"VORN_RELAY_URL", url}, {"VORN_USER_ID", "alice"}},
       {"a@b.c", "u1", "user.jwt", "d", "dev+jwt"},
       "vorn relay → " + url + "/relay/u1\n", "/relay/u1?role=agent&token=dev%2Bjwt"},
      {"user token", "", {{"VORN_RELAY_URL", url}}, {"a@b.c", "u2", "user.jwt", "", ""},
       "vorn relay → " + url + "/relay/u2\n", "/relay/u2?role=agent&token=user.jwt"},
      {"token without user id", "", {{"VORN_RELAY_URL", url}}, {"", "", "user.jwt", "", ""},
       "vorn relay → " + url + "/relay/\n", "/relay/?role=agent&token=user.jwt"},
      {"trailing slash from the config", "[server]\nurl = \"" + url + "/\"\n", {}, {},
       "vorn relay → " + url + "//relay/local\n", "/relay/local?role=agent&token="},
      {"password in the url", "", {{"VORN_RELAY_URL", withPassword}}, {},
       "vorn relay → http://me:xxxxx@127.0.0.1:" + std::to_string(relay.Port()) + "/relay/local\n",
       "/relay/local?role=agent&token="},
      {"shared relay, not signed in", "", {{"VORN_RELAY_URL", "http://192.0.2.1:9"}}, {}, off, ""},
      {"shared relay from the config", "[server]\nurl = \"https://relay.example.com\"\n", {}, {}, off, ""},
      {"shared relay, signed in", "", {{"VORN_RELAY_URL", "http://192.0.2.1:9"}},
       {"", "u3", "user.jwt", "", ""}, "vorn relay → http://192.0.2.1:9/relay/u3\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    if (!c.config.empty()) sb.WriteConfig(c.config);
    if (!c.creds.Email.empty() || !c.creds.UserJWT.empty())
      testing::WriteFile(sb.ConfigDir() + "/credentials", auth::Encode(c.creds));
    auto env = sb.env;
    for (const auto& [k, v] : c.env) env[k] = v;
    std::size_t before = relay.LinkCount();
    testing::DaemonProcess d(env);
    d.WaitLines(2);
    if (!c.target.empty()) {
      auto link = relay.WaitLink(before, 10s);
      ASSERT_TRUE(link);
      EXPECT_EQ(link->target, c.target);
    }
    EXPECT_EQ(d.Stop(SIGTERM), 0);
    EXPECT_EQ(d.Err(), listening(sb) + c.line);
    for (const auto* secret : {"s3cret", "jwt"}) EXPECT_EQ(d.Err().find(secret), std::string::npos);
    if (c.target.empty()) {
      EXPECT_EQ(relay.LinkCount(), before);
    }
  }
}

TEST(DaemonRelay, WithoutALoadableOpenSSLTheRelayStaysOffAndSessionsWork) {
  FakeRelay relay;
  Sandbox sb;
  // A libssl.so.3 that is not a library, found first.
  const std::string libs = sb.dir / "lib";
  ASSERT_EQ(::mkdir(libs.c_str(), 0700), 0);
  testing::WriteFile(libs + "/libssl.so.3", "not a library\n");
  auto env = sb.env;
  env["VORN_RELAY_URL"] = relay.URL();
  env["LD_LIBRARY_PATH"] = libs;
  testing::DaemonProcess d(env);
  auto err = d.WaitLines(2);
  EXPECT_NE(err.find(listening(sb) + "relay off: load OpenSSL: "), std::string::npos) << err;
  auto c = mux::Client::Dial("unix", sb.RuntimeDir() + "/vorn.sock");
  ASSERT_TRUE(c);
  auto list = c->List();
  EXPECT_TRUE(list) << list.error().Message();
  EXPECT_EQ(d.Stop(SIGTERM), 0);
  EXPECT_EQ(relay.LinkCount(), 0u);
}

// Runs the independent phone (Python's cryptography) on hex lines.
std::vector<std::string> phone(const std::vector<std::string>& args, const std::vector<std::string>& lines = {}) {
  std::vector<std::string> argv{"/usr/bin/python3", std::string(VORN_TEST_DATA) + "/relay/phone.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string in;
  for (const auto& l : lines) in += l + "\n";
  auto r = testing::Run(argv, {{"PATH", "/usr/bin:/bin"}}, in);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream s(r.out);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}
std::string hex(std::string_view s) { return testing::Hex(base::AsBytes(s)); }
std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// A phone independent of our code watches and drives a tab of a real daemon; the daemon's end of
// the link goes the moment it is told to stop.
TEST(DaemonRelay, PhoneWatchesAndDrivesATabSealedEndToEnd) {
  FakeRelay relay;
  Sandbox sb;
  auto env = sb.env;
  env["VORN_RELAY_URL"] = relay.URL();
  testing::DaemonProcess d(env);
  ASSERT_NE(d.WaitLines(2).find("vorn relay → "), std::string::npos);
  const std::string sock = sb.RuntimeDir() + "/vorn.sock";
  ASSERT_TRUE(testing::WaitUntil([&] { return mux::Client::Dial("unix", sock).has_value(); }));
  auto link = relay.WaitLink(0, 10s);
  ASSERT_TRUE(link);

  std::string id;
  {
    auto c = mux::Client::Dial("unix", sock);
    ASSERT_TRUE(c);
    auto w = c->Create("work", "/bin/sh", "/", 80, 24);
    ASSERT_TRUE(w) << w.error().Message();
    id = w->Session.ID;
    c->Close();
  }
  auto ann = link->WaitFor([&](const FakeRelay::Msg& m) { return m.text && m.data.find(id) != std::string::npos; }, 8s);
  ASSERT_TRUE(ann);
  const std::string agentKey = json::parse(ann->data)["agentPubkey"];

  std::mt19937_64 rng(std::random_device{}());
  std::string priv;
  for (int i = 0; i < 32; ++i) priv += static_cast<char>(rng());
  auto pub = phone({"pub", hex(priv)});
  ASSERT_EQ(pub.size(), 1u);
  link->SendText(R"({"type":"client_hello","pubkey":")" + pub[0] + "\"}");
  auto sealed = phone({"seal", hex(priv), agentKey},
                      {hex("echo ph\"\"one\n"), hex(std::string("\x00\x64\x00\x1e", 4)), hex("stty size\n")});
  ASSERT_EQ(sealed.size(), 3u);
  const char kinds[] = {2, 3, 2};
  for (int i = 0; i < 3; ++i) link->SendBinary(std::string(1, kinds[i]) + id + unhex(sealed[i]));

  // Every output frame opens under the phone's key; together they show the typing and the new size.
  std::string shown;
  bool allOpen = true;
  testing::WaitUntil(
      [&] {
        std::vector<std::string> payloads;
        for (const auto& m : link->Messages())
          if (!m.text) payloads.push_back(hex(m.data.substr(9)));
        shown.clear();
        allOpen = true;
        for (const auto& p : phone({"open", hex(priv), agentKey}, payloads)) {
          if (p == "-") allOpen = false;
          shown += unhex(p);
        }
        return shown.find("phone") != std::string::npos && shown.find("30 100") != std::string::npos;
      },
      15s);
  EXPECT_NE(shown.find("phone"), std::string::npos) << shown;
  EXPECT_NE(shown.find("30 100"), std::string::npos) << shown;
  EXPECT_TRUE(allOpen) << "an output frame the phone cannot open";

  auto stop = Clock::now();
  EXPECT_EQ(d.Stop(SIGTERM), 0);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - stop).count(), 2.0);
  ASSERT_TRUE(link->WaitEnded(2s));
  EXPECT_EQ(link->CloseCode(), 0);  // dropped, not closed politely
  EXPECT_EQ(relay.LinkCount(), 1u);
}

// A daemon linked to its relay reads its settings only when they change: ten idle seconds open none of
// config.toml, credentials and phones.json (watched here the way the daemon watches them, with inotify).
TEST(DaemonRelay, AnIdleDaemonOpensNoneOfItsSettingsFiles) {
  FakeRelay relay;
  Sandbox sb;
  sb.WriteConfig("[server]\nurl = \"" + relay.URL() + "\"\n");
  testing::WriteFile(sb.ConfigDir() + "/credentials", auth::Encode({"a@b.c", "u1", "user.jwt", "", ""}));
  ::mkdir(sb.StateDir().c_str(), 0700);
  testing::WriteFile(sb.StateDir() + "/phones.json", R"({"version2Only":false,"phones":[]})");
  testing::DaemonProcess d(sb.env);
  auto link = relay.WaitLink(0, 10s);
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->WaitFor([](const FakeRelay::Msg& m) { return m.text; }, 10s));

  const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, sb.ConfigDir().c_str(), IN_OPEN), 0);
  ASSERT_GE(::inotify_add_watch(in, sb.StateDir().c_str(), IN_OPEN), 0);
  std::vector<std::string> opened;
  const auto until = Clock::now() + 10s;
  while (opened.empty() && Clock::now() < until) {
    pollfd p{in, POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long>(ms, 0))) <= 0) continue;
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(in, buf, sizeof buf);
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      const std::string name = ev->len > 0 ? ev->name : "";
      if (name == "config.toml" || name == "credentials" || name == "phones.json") opened.push_back(name);
    }
  }
  ::close(in);
  EXPECT_TRUE(opened.empty()) << "opened " << opened.front();
  EXPECT_FALSE(link->Ended());
  EXPECT_EQ(relay.LinkCount(), 1u);
  EXPECT_EQ(d.Stop(SIGTERM), 0);
}

// A sign-in reaches a running daemon's relay even when the configuration directory did not exist yet.
TEST(DaemonRelay, ASignInIntoAConfigDirectoryMadeAfterTheStartRelinksTheRelay) {
  FakeRelay relay;
  Sandbox sb;
  std::filesystem::remove_all(sb.ConfigDir());
  auto env = sb.env;
  env["VORN_RELAY_URL"] = relay.URL();
  testing::DaemonProcess d(env);
  auto local = relay.WaitLink(0, 10s);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->target, "/relay/local?role=agent&token=");

  ::mkdir(sb.ConfigDir().c_str(), 0700);
  testing::WriteFile(sb.ConfigDir() + "/credentials", auth::Encode({"a@b.c", "u9", "user.jwt", "", ""}));
  auto signedIn = relay.WaitLink(1, 10s);
  ASSERT_TRUE(signedIn);
  EXPECT_EQ(signedIn->target, "/relay/u9?role=agent&token=user.jwt");
  EXPECT_EQ(d.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace vorn::cli
