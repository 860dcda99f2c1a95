// The service's WebSocket as a client sees it on the wire: a client on a bare socket (rawws.py) sends
// what it likes through a real vorn-server and reads every frame that comes back.

#include "server/websocket.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include <fmt/format.h>

#include "server/fixture.hpp"
#include "server/tokens.hpp"

namespace vorn::server {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ServerProc;

testing::Env pyEnv() { return {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}}; }

std::unique_ptr<Child> python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", VORN_TEST_DATA "/server/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Child>(argv, pyEnv());
}

// A relay URL for user uid signed with the server's own key, so that no sign-in is needed.
std::string relayURL(const ServerProc& srv, const std::string& uid, std::string_view role) {
  auto secrets = LoadOrCreateSecrets(srv.Dir() / "state/secrets");
  EXPECT_TRUE(secrets.has_value());
  Tokens tokens(*secrets, srv.Dir() / "state/revoked");
  auto scheme = srv.URL().starts_with("https") ? std::string("wss") : std::string("ws");
  return fmt::format("{}{}/relay/{}?role={}&token={}", scheme, srv.URL().substr(scheme.size() + 2), uid, role,
                     tokens.Issue(uid, role, std::time(nullptr)));
}

std::string hexOf(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// What the server sent after "open", up to its end of the connection.
std::vector<std::string> linesAfterOpen(Child& c) {
  std::vector<std::string> out;
  EXPECT_EQ(c.ReadLine(), "open");
  while (auto line = c.ReadLine(20s)) {
    out.push_back(*line);
    if (*line == "eof") break;
  }
  return out;
}

TEST(WebSocket, FramesThatBreakTheProtocolAreClosedWithTheirStatus) {
  ServerProc srv;
  auto url = relayURL(srv, "ws1", RolePhone);
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::string close;
  };
  const Case cases[] = {
      {"unmasked", {"2/nomask:00"}, "close 1002 a malformed frame"},
      {"reserved bit", {"2/rsv:00"}, "close 1002 a malformed frame"},
      {"unknown opcode", {"3:00"}, "close 1002 a malformed frame"},
      {"continuation first", {"0:00"}, "close 1002 a frame out of order"},
      {"a message inside a message", {"2/nofin:00", "2:00"}, "close 1002 a frame out of order"},
      {"fragmented ping", {"9/nofin:"}, "close 1002 a malformed frame"},
      {"ping of 126 bytes", {"9:" + std::string(252, '0')}, "close 1002 a malformed frame"},
      {"text that is not UTF-8", {"1/nofin:c3", "0:28"}, "close 1007 a text message that is not UTF-8"},
      {"close of one byte", {"8:03"}, "close 1002 a malformed close"},
      {"close with a status never sent", {"8:03ed"}, "close 1002 a malformed close"},
      {"close reason not UTF-8", {"8:03e8ff"}, "close 1007 a close reason that is not UTF-8"},
      {"over the limit in two frames",
       {"2/nofin:" + std::string(2 * 30000, '0'), "0:" + std::string(2 * 2769, '0')},
       "close 1009 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {url};
    args.insert(args.end(), c.frames.begin(), c.frames.end());
    auto client = python("rawws.py", args);
    EXPECT_EQ(linesAfterOpen(*client), (std::vector<std::string>{c.close, "eof"}));
  }
}

TEST(WebSocket, PingsAreAnsweredWithTheirPayloadAndClosesWithTheirStatus) {
  ServerProc srv;
  auto url = relayURL(srv, "ws2", RolePhone);
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"ping then close", {"9:616263", "9:", "8:03e8"}, {"10 616263", "10 ", "close 1000 ", "eof"}},
      {"close without a status", {"8:"}, {"close", "eof"}},
      {"close of our own range", {"8:0fa0" + hexOf("bye")}, {"close 4000 ", "eof"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {url};
    args.insert(args.end(), c.frames.begin(), c.frames.end());
    auto client = python("rawws.py", args);
    EXPECT_EQ(linesAfterOpen(*client), c.want);
  }
}

// Bytes sent right behind the upgrade request, a message in frames and a burst far larger than one
// write of the relay's: everything arrives, whole and in order.
TEST(WebSocket, WhatComesWithTheUpgradeAndABurstArriveWholeAndInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> serverArgs;
  };
  testing::TempDir d;
  auto mk =
      testing::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1", "-keyout", d / "key.pem", "-out", d / "cert.pem"},
                   pyEnv());
  ASSERT_EQ(mk.status, 0) << mk.err;
  const Case cases[] = {{"plain", {}}, {"tls", {"--tls-cert", d / "cert.pem", "--tls-key", d / "key.pem"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProc srv(c.serverArgs);
    std::vector<std::string> ca = {"--ca", d / "cert.pem"};
    auto agentArgs = ca;
    agentArgs.push_back(relayURL(srv, "ws3", RoleAgent));
    auto agent = python("rawws.py", agentArgs);
    ASSERT_EQ(agent->ReadLine(), "open");
    const std::string zeros(64, '0'), first = "01ffffffff" + zeros;  // 37 bytes, numbered 2^32-1
    auto phoneArgs = ca;
    phoneArgs.insert(phoneArgs.end(),
                     {"--early", "--seq", "3000", relayURL(srv, "ws3", RolePhone),
                      "2/nofin:" + first.substr(0, 6), "9:", "0/nofin:", "0:" + first.substr(6)});
    auto phone = python("rawws.py", phoneArgs);
    ASSERT_EQ(phone->ReadLine(), "open");
    EXPECT_EQ(agent->ReadLine(20s), "2 " + first);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(agent->ReadLine(20s), fmt::format("2 01{:08x}{}", i, zeros));
    EXPECT_EQ(phone->ReadLine(), "10 ");  // the ping inside the message, answered
  }
}

// A phone that reads slower than its agent sends: the relay's writes find the socket full, go out in
// part and finish later, and the phone still gets every message whole and in order.
TEST(WebSocket, WritesThatFillTheSocketArriveWholeAndInOrder) {
  ServerProc srv({}, "[relay]\nphone_queue_bytes = 67108864\n");  // the phone is slow, not too slow
  auto phone = python("rawws.py", {"--brief", "--rcvbuf", "2048", relayURL(srv, "ws4", RolePhone)});
  ASSERT_EQ(phone->ReadLine(), "open");
  // 24 MiB: more than the kernel buffers between the relay and the phone hold.
  auto agent = python("rawws.py", {"--seq", "3000:8191", relayURL(srv, "ws4", RoleAgent)});
  ASSERT_EQ(agent->ReadLine(), "open");
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(phone->ReadLine(20s), fmt::format("2 8191 01{:08x}", i));
}

}  // namespace
}  // namespace vorn::server
