// Pairing: the real `vorn pair` in a terminal, a real daemon signed in to vorn-server on 127.0.0.1, and a
// phone written in Python from the protocol document.

#include <signal.h>

#include <gtest/gtest.h>

#include "relay/pairing.hpp"
#include "relay/wire/v2/codec.hpp"
#include "server/fixture.hpp"
#include "support/terminal.hpp"

namespace vorn::server {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::DaemonProcess;
using testing::RelayURL;
using testing::RunVorn;
using testing::ServerProc;
using testing::Terminal;

const std::string kPhoneScript = VORN_TEST_DATA "/relay/phone2.py";
const std::string kSeed(64, 'c'), kOtherSeed(64, 'd');

std::unique_ptr<Child> phone2(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", kPhoneScript};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Child>(argv, testing::Env{{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}});
}

std::string fingerprintOfSeed(const std::string& seedHex) {
  base::Bytes seed;
  for (std::size_t i = 0; i < seedHex.size(); i += 2) seed.push_back(std::stoi(seedHex.substr(i, 2), nullptr, 16));
  return relay::v2::Fingerprint(relay::v2::Identity::FromSeed(seed)->Public());
}

std::string grouped(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 4) out += (i ? " " : "") + hex.substr(i, 4);
  return out;
}

// A daemon signed in to srv whose agent has joined its channel, never paired.
struct Linked {
  testing::URLSandbox box;
  std::string uid;
  std::unique_ptr<DaemonProcess> daemon;
  explicit Linked(ServerProc& srv) : box(srv.URL()) {
    uid = testing::SignInWithCLI(box, srv, "me@x.io");
    daemon = std::make_unique<DaemonProcess>(box.env);
    EXPECT_TRUE(srv.WaitLog("GET /relay/" + uid + " 101", 20s)) << srv.Log();
  }
};

// `vorn pair` in a terminal, once it has printed its link.
struct PairRun {
  Terminal term;
  std::string link;
  // link stays empty when `vorn pair` fails instead.
  explicit PairRun(const testing::Env& env) : term({testing::VornBinary(), "pair"}, env, 100, 40) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!term.WaitFor("(Ctrl+C to stop)", 50ms))
      if (term.Output().find("error:") != std::string::npos || std::chrono::steady_clock::now() > deadline) return;
    auto at = term.Output().find("http");
    if (at != std::string::npos) link = term.Output().substr(at, term.Output().find_first_of("\r\n", at) - at);
  }
};

TEST(Pair, AConfirmedPhoneIsStoredAndDrivesATabThroughVersion2WhileAWrongSecretAsksNothing) {
  ServerProc srv;
  Linked d(srv);
  ASSERT_EQ(RunVorn({"new", "work"}, d.box.env).status, 0);
  PairRun pair(d.box.env);
  ASSERT_NE(pair.link.find("/#pair="), std::string::npos) << pair.term.Output();
  auto daemonID = relay::LoadOrCreateIdentity(d.box.StateDir());
  ASSERT_TRUE(daemonID);
  EXPECT_TRUE(pair.link.starts_with(srv.URL() + "/#pair=")) << pair.link;
  EXPECT_TRUE(pair.link.ends_with("." + relay::v2::Fingerprint(daemonID->Public()))) << pair.link;
  EXPECT_NE(pair.term.Output().find("\u2580"), std::string::npos);  // the QR code's half blocks
  auto token = testing::TokenFor(srv, "me@x.io", "phone");
  const auto url = RelayURL(srv, d.uid, "phone", token);

  // A PAIR that does not prove the secret is dropped: the daemon has dealt with it (it answered the
  // hello sent after it), and nobody was asked.
  auto wrong = phone2({"pair", kOtherSeed, pair.link, url, "mallory", "wrong"});
  ASSERT_EQ(wrong->ReadLine(60s).value_or("(nothing)"), "refused 3") << srv.Log();
  auto right = phone2({"pair", kSeed, pair.link, url, "pixel"});
  ASSERT_TRUE(pair.term.WaitFor("pair this phone? [y/N]", 30s)) << pair.term.Output() << srv.Log();
  const auto& shown = pair.term.Output();
  EXPECT_NE(shown.find("phone \"pixel\" asks to pair"), std::string::npos) << shown;
  EXPECT_NE(shown.find("fingerprint: " + grouped(fingerprintOfSeed(kSeed))), std::string::npos) << shown;
  EXPECT_EQ(shown.find("mallory"), std::string::npos) << shown;
  pair.term.Type("y\r");
  EXPECT_EQ(right->ReadLine(30s).value_or("(nothing)"), "paired " + testing::Hex(daemonID->Public()));
  EXPECT_EQ(pair.term.Wait(10s), 0) << pair.term.Output();
  EXPECT_NE(pair.term.Output().find("ignored 1 pairing request that did not prove"), std::string::npos)
      << pair.term.Output();
  EXPECT_NE(pair.term.Output().find("paired \"pixel\""), std::string::npos) << pair.term.Output();

  auto phones = RunVorn({"phones"}, d.box.env);
  EXPECT_NE(phones.out.find("pixel"), std::string::npos) << phones.out << phones.err;
  EXPECT_NE(phones.out.find(grouped(fingerprintOfSeed(kSeed))), std::string::npos) << phones.out;
  auto st = relay::LoadPairing(d.box.StateDir());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Version2Only);

  // The phone now drives the tab through version 2 with its own key.
  auto drive = phone2({"drive", kSeed, testing::Hex(daemonID->Public()), url, "work", "echo pd-$((6*7))\r", "pd-42"});
  EXPECT_EQ(drive->ReadLine(60s).value_or("(nothing)"), "seen") << srv.Log();

  // The secret appeared in the link only: neither the relay's log nor the daemon's holds it.
  auto secret = pair.link.substr(pair.link.find("#pair=") + 6, 43);
  EXPECT_EQ(srv.Log().find(secret), std::string::npos);
  EXPECT_EQ(d.daemon->Err().find(secret), std::string::npos);
  EXPECT_EQ(testing::ReadFile(d.box.StateDir() + "/daemon.log").find(secret), std::string::npos);
}

TEST(Pair, ARefusedPhoneIsNotStoredCtrlCEndsThePairingAndVersion1ComesBack) {
  ServerProc srv;
  Linked d(srv);
  auto token = testing::TokenFor(srv, "me@x.io", "phone");
  const auto url = RelayURL(srv, d.uid, "phone", token);
  {
    PairRun pair(d.box.env);
    ASSERT_FALSE(pair.link.empty()) << pair.term.Output();
    // One pairing at a time.
    auto second = RunVorn({"pair"}, d.box.env);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("another `vorn pair` is running"), std::string::npos) << second.err;
    auto phone = phone2({"pair", kSeed, pair.link, url, "evil\x1b[2J"});
    ASSERT_TRUE(pair.term.WaitFor("pair this phone? [y/N]", 30s)) << pair.term.Output() << srv.Log();
    // The name the phone gave reaches the terminal escaped.
    EXPECT_NE(pair.term.Output().find("phone \"evil\\x1b[2J\" asks"), std::string::npos) << pair.term.Output();
    EXPECT_EQ(pair.term.Output().find("\x1b[2J"), std::string::npos);
    pair.term.Type("n\r");
    EXPECT_EQ(pair.term.Wait(10s), 0) << pair.term.Output();
    EXPECT_NE(pair.term.Output().find("not paired"), std::string::npos) << pair.term.Output();
    EXPECT_EQ(phone->ReadLine(2s), std::nullopt);  // no PAIRED
    auto st = relay::LoadPairing(d.box.StateDir());
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Phones.empty());
    EXPECT_FALSE(st->Version2Only);
  }
  {
    PairRun pair(d.box.env);
    ASSERT_FALSE(pair.link.empty()) << pair.term.Output();
    pair.term.Type("\x03");
    EXPECT_EQ(pair.term.Wait(10s), 1) << pair.term.Output();
    EXPECT_NE(pair.term.Output().find("pairing cancelled"), std::string::npos) << pair.term.Output();
  }
  // The daemon closed that pairing with its connection: a new one opens (once the daemon has read the end).
  EXPECT_TRUE(testing::WaitUntil([&] {
    PairRun again(d.box.env);
    return !again.link.empty();
  }, 20s));
  // Nothing was paired: once no pairing is open the daemon speaks version 1 again, to a phone that
  // speaks only that.
  ASSERT_EQ(RunVorn({"new", "work"}, d.box.env).status, 0);
  auto v1 = testing::Run({"/usr/bin/python3", testing::PhoneScript(), "drive", url, "echo v1-$((6*7))\r", "v1-42"},
                         {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}}, "", 60s);
  EXPECT_EQ(v1.out, "seen\n") << v1.err << srv.Log();
}

}  // namespace
}  // namespace vorn::server
