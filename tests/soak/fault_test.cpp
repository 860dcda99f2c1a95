// Faults a user can meet: the daemon dies under attached clients.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "support/terminal.hpp"

namespace vorn::testing {
namespace {

// Process ids of the daemons started inside this sandbox (found by their runtime directory).
std::vector<pid_t> daemonsOf(const Sandbox& sb) {
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  const std::string want = "XDG_RUNTIME_DIR=" + sb.env.at("XDG_RUNTIME_DIR");
  while (dirent* e = ::readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string cmd = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmd != std::string("vorn\0daemon\0", 12)) continue;
    std::istringstream ss(ReadFile("/proc/" + std::to_string(pid) + "/environ"));
    for (std::string kv; std::getline(ss, kv, '\0');)
      if (kv == want) pids.push_back(pid);
  }
  ::closedir(d);
  return pids;
}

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

  auto daemons = daemonsOf(sb);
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
  for (pid_t p : daemonsOf(sb)) ::kill(p, SIGKILL);
}

}  // namespace
}  // namespace vorn::testing
