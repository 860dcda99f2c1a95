// A phone on version 2 gets the tab it views, from where it stands, within the window it grants: a real
// `vorn daemon`, vorn-server on 127.0.0.1, and the phone written in Python from the protocol document.

#include <gtest/gtest.h>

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

TEST(PhoneView, OnlyTheViewedTabStreamsResumesFromItsOffsetAndStaysInsideTheWindow) {
  ServerProc srv;
  testing::URLSandbox box(srv.URL());
  auto uid = testing::SignInWithCLI(box, srv, "me@x.io");
  auto daemonID = relay::LoadOrCreateIdentity(box.StateDir());
  ASSERT_TRUE(daemonID) << daemonID.error().Message();
  const std::string seed(64, 'c');
  base::Bytes seedBytes(32, 0xcc);
  ASSERT_TRUE(relay::SavePairing(box.StateDir(), {true, {{"p", relay::v2::Identity::FromSeed(seedBytes)->Public(), 1}}}));
  DaemonProcess daemon(box.env);
  ASSERT_TRUE(srv.WaitLog("GET /relay/" + uid + " 101", 20s)) << srv.Log();
  for (const char* tab : {"work", "busy"}) {
    auto r = RunVorn({"new", tab}, box.env);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  auto token = testing::TokenFor(srv, "me@x.io", "phone");
  const std::string errPath = srv.Dir() / "phone.err";
  Child phone({"/usr/bin/python3", VORN_TEST_DATA "/relay/phone2.py", "view", seed, testing::Hex(daemonID->Public()),
               RelayURL(srv, uid, "phone", token), "work", "busy"},
              {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}}, errPath);
  auto line = [&] { return phone.ReadLine(90s).value_or("(nothing: " + testing::ReadFile(errPath) + ")"); };
  // Keys alone stream nothing: the phone has said no tab.
  EXPECT_EQ(line(), "before view 0");
  // A tab opened with nothing drawn: its screen first, then what it prints.
  EXPECT_EQ(line(), "view SCREEN 0");
  EXPECT_EQ(line(), "live");
  // A flood while the phone grants no more: never more than the window in flight, and the announces
  // still come.
  const std::string window = line();
  unsigned long inFlight = 0, announces = 0;
  ASSERT_EQ(std::sscanf(window.c_str(), "window %lu %lu", &inFlight, &announces), 2) << window;
  EXPECT_GT(inFlight, 0u);
  EXPECT_LE(inFlight, 32768u);
  EXPECT_EQ(announces, 2u);
  // Granted again far behind: the current screen, marked skipped, rather than the backlog.
  EXPECT_EQ(line(), "hold SCREEN 1 yes");
  // A new connection that resumes from the offset drawn gets only what follows it.
  EXPECT_EQ(line(), "resume OUTPUT yes yes");
  EXPECT_EQ(line(), "gone SCREEN 3");
  const std::string history = line();
  EXPECT_TRUE(history.starts_with("history yes ") && history != "history yes 0") << history;
  EXPECT_EQ(line(), "busy 0");
  // A hello that names the tab gets its screen with no VIEW; one naming a tab not there gets nothing.
  EXPECT_EQ(line(), "named SCREEN 0");
  EXPECT_EQ(line(), "unknown 0");
}

// Typing carries a sequence per phone and tab; the agent applies each once, whatever the phone sends
// again after a new connection, and says how far it got. The announce names the revision spoken.
TEST(PhoneView, TypingIsAppliedOnceAcrossANewConnectionAndEachIsReceipted) {
  ServerProc srv;
  testing::URLSandbox box(srv.URL());
  auto uid = testing::SignInWithCLI(box, srv, "me@x.io");
  auto daemonID = relay::LoadOrCreateIdentity(box.StateDir());
  ASSERT_TRUE(daemonID) << daemonID.error().Message();
  const std::string seed(64, 'd');
  base::Bytes seedBytes(32, 0xdd);
  ASSERT_TRUE(relay::SavePairing(box.StateDir(), {true, {{"p", relay::v2::Identity::FromSeed(seedBytes)->Public(), 1}}}));
  DaemonProcess daemon(box.env);
  ASSERT_TRUE(srv.WaitLog("GET /relay/" + uid + " 101", 20s)) << srv.Log();
  auto r = RunVorn({"new", "work"}, box.env);
  ASSERT_EQ(r.status, 0) << r.err;
  auto token = testing::TokenFor(srv, "me@x.io", "phone");
  const std::string errPath = srv.Dir() / "typed.err";
  Child phone({"/usr/bin/python3", VORN_TEST_DATA "/relay/phone2.py", "typed", seed,
               testing::Hex(daemonID->Public()), RelayURL(srv, uid, "phone", token), "work"},
              {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}}, errPath);
  auto line = [&] { return phone.ReadLine(60s).value_or("(nothing: " + testing::ReadFile(errPath) + ")"); };
  EXPECT_EQ(line(), "receipt 1");
  EXPECT_EQ(line(), "again 1");
  // The key sent as the last connection closed had arrived: sent again, it is receipted, not typed.
  EXPECT_EQ(line(), "resent 2 3");
  EXPECT_EQ(line(), "stream 1");
  EXPECT_EQ(line(), "once 1 1 1 1");
}

}  // namespace
}  // namespace vorn::server
