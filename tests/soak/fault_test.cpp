// Faults a user can meet: the daemon dies under attached clients; one session floods the daemon while
// another is in use.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/io.hpp"
#include "mux/client.hpp"
#include "support/support.hpp"
#include "support/terminal.hpp"

namespace vorn::testing {
namespace {

TEST(Fault, DaemonKilledUnderAttachedClientsThenNewStartsAFreshOne) {
  Sandbox sb;
  sb.env["PS1"] = "prompt> ";
  std::string pristine;
  {
    Terminal ref({"/bin/sleep", "5"}, sb.env);
    pristine = ref.Settings();
  }
  Terminal a({VornBinary(), "new", "one"}, sb.env);
  ASSERT_TRUE(a.WaitFor("vorn: attached to \"one\"")) << a.Output();
  Terminal b({VornBinary(), "attach", "one"}, sb.env);
  ASSERT_TRUE(b.WaitFor("vorn: attached to \"one\"")) << b.Output();
  a.Type("echo al\"\"ive\r");
  ASSERT_TRUE(b.WaitFor("alive")) << b.Output();

  auto daemons = DaemonsOf(sb);
  ASSERT_EQ(daemons.size(), 1u);
  ASSERT_EQ(::kill(daemons[0], SIGKILL), 0);
  for (Terminal* t : {&a, &b}) {
    auto st = t->Wait(15s);
    ASSERT_TRUE(st.has_value()) << "client still running after the daemon died: " << t->Output();
    // A closed connection ends the attach as the end of the session does: with the detach line.
    EXPECT_NE(t->Output().find("\r\nvorn: detached from \"one\""), std::string::npos) << t->Output();
    EXPECT_EQ(t->Settings(), pristine) << "terminal left in raw mode";
  }

  // The dead daemon's socket is stale: the next `new` replaces it with a live daemon.
  auto r = RunVorn({"new", "two"}, sb.env, "", 20s);
  EXPECT_EQ(r.status, 0) << r.err;
  auto l = RunVorn({"list"}, sb.env, "", 20s);
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_NE(l.out.find("two"), std::string::npos) << l.out;
  EXPECT_EQ(l.out.find("one"), std::string::npos) << "a session of the dead daemon listed: " << l.out;
  for (pid_t p : DaemonsOf(sb)) ::kill(p, SIGKILL);
}

TEST(Fault, FloodingSessionLeavesAnInteractiveOneResponsive) {
  Sandbox sb;
  sb.env["PS1"] = "prompt> ";
  TempDir work;
  const std::string flood = work / "flood.sh";
  WriteFile(flood, "#!/bin/sh\nexec yes 'flood flood flood flood flood flood'\n");
  std::filesystem::permissions(flood, std::filesystem::perms::owner_all);
  // The first command starts the daemon; the flooding session is then made and read at full speed
  // on one connection.
  auto made = RunVorn({"new", "idle"}, sb.env, "", 20s);
  ASSERT_EQ(made.status, 0) << made.err;
  auto c = mux::Client::Dial("unix", sb.RuntimeDir() + "/vorn.sock");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Create("flood", flood, "/", 80, 24));
  std::atomic<bool> stop = false;
  std::atomic<std::size_t> flooded = 0;
  std::thread reader([&] {
    base::FdReader r(c->Fd());
    while (!stop) {
      auto f = mux::ReadFrame(r);
      if (!f) return;
      flooded += f->Payload.size();
    }
  });
  // On every way out: the daemon goes, which ends the reader's connection, then the reader is joined.
  struct Cleanup {
    const Sandbox& sb;
    std::atomic<bool>& stop;
    std::thread& t;
    ~Cleanup() {
      stop = true;
      for (pid_t p : DaemonsOf(sb)) ::kill(p, SIGKILL);
      t.join();
    }
  } cleanup{sb, stop, reader};
  ASSERT_TRUE(WaitUntil([&] { return flooded > 1024 * 1024; }, 20s)) << "the flood never started";

  Terminal t({VornBinary(), "new", "work"}, sb.env);
  ASSERT_TRUE(t.WaitFor("prompt> ")) << t.Output();
  std::chrono::nanoseconds slowest{0};
  for (int i = 0; i < 20; ++i) {
    std::size_t from = t.Output().size();
    auto start = std::chrono::steady_clock::now();
    t.Type("echo round" + std::to_string(i) + "\"\"done\r");
    ASSERT_TRUE(t.WaitFor("round" + std::to_string(i) + "done", 10s, from)) << t.Output();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
  }
  // On a loaded machine the rounds can end before much more of the flood is read: wait for it instead.
  const std::size_t after = flooded;
  EXPECT_TRUE(WaitUntil([&] { return flooded > after + 1024 * 1024; }, 20s))
      << "the flood stopped while the other session was used";
  std::printf("flood: %zu bytes read beside 20 interactive commands, slowest %.1f ms\n", flooded.load(),
              std::chrono::duration<double, std::milli>(slowest).count());
}

}  // namespace
}  // namespace vorn::testing
