// Soak: a real daemon process with 50 sessions, each printing a numbered stream, and client processes
// that attach, read, detach or are killed with SIGKILL at random, beside list, rename, kill and create.
// Afterwards every client's bytes are in order and complete, no session is lost, and the daemon's
// descriptors, memory and children are back where they were. Short by default; VORN_SOAK_SECONDS
// sets a long run on demand.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "base/io.hpp"
#include "mux/client.hpp"
#include "support/support.hpp"

namespace vorn::mux {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int sessionCount = 50;

int fdCount(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

long statusField(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  return -1;
}

// Children of pid that have exited but were not reaped.
int zombies(pid_t pid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid && state == 'Z') ++n;
  }
  return n;
}

// Checks that the numbered lines in out run on without a gap; returns how many bytes were checked.
// The first number is wherever the scrollback began; a last line cut by the kill is not counted.
std::size_t verifyStream(const std::string& out, const std::string& who) {
  long prev = -1;
  std::size_t checked = 0;
  for (std::size_t pos = out.find('N'); pos != std::string::npos; pos = out.find('N', pos + 1)) {
    std::size_t end = pos + 1;
    long n = 0;
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') n = n * 10 + (out[end++] - '0');
    if (end == pos + 1) continue;
    if (end < out.size() && out[end] == '\r') ++end;
    if (end >= out.size() || out[end] != '\n') continue;  // not a whole line: cut by the kill
    if (prev >= 0 && n != prev + 1) {
      ADD_FAILURE() << who << ": line " << n << " follows " << prev;
      return checked;
    }
    prev = n;
    checked = end + 1;
  }
  return checked;
}

// The client process: attach, copy output frames to a file, close after life (unless killed first).
[[noreturn]] void clientMain(const std::string& sock, const std::string& ref, const std::string& file,
                             std::chrono::milliseconds life) {
  auto c = Client::Dial("unix", sock);
  if (!c || !c->PrepareAttach(ref, 80, 24)) _exit(3);
  std::ofstream out(file, std::ios::binary);
  base::FdReader r(c->Fd());
  auto deadline = std::chrono::steady_clock::now() + life;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{c->Fd(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    auto f = ReadFrame(r);
    if (!f) _exit(4);
    if (f->Type == FrameOutput) {
      out.write(reinterpret_cast<const char*>(f->Payload.data()), static_cast<std::streamsize>(f->Payload.size()));
      out.flush();
    }
  }
  (void)c->Close();
  _exit(0);
}

struct Child {
  pid_t pid;
  std::string file;
  std::string session;
  bool killed = false;
};

TEST(Soak, SessionsSurviveChurningClients) {
  testing::Sandbox sb;
  sb.env["SHELL"] = "/bin/sh";
  int seconds = 20;
  if (const char* s = std::getenv("VORN_SOAK_SECONDS"); s && *s) seconds = std::atoi(s);
  testing::TempDir work;
  // Each stream opens with more than a scrollback's worth of lines, so every scrollback is full
  // (and wraps) before the warm-up ends and later memory growth means a leak.
  std::string script = work / "count.sh";
  testing::WriteFile(script,
                     "#!/bin/sh\nawk 'BEGIN { for (i = 1; i <= 130000; i++) print \"N\" i }'\n"
                     "i=130000\nwhile :; do\n  for j in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do\n"
                     "    i=$((i+1)); echo N$i\n  done\n  sleep 0.3\ndone\n");
  fs::permissions(script, fs::perms::owner_all);

  // The daemon as its own process, so its descriptors, memory and children can be watched.
  pid_t daemon = fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    std::vector<std::string> envs;
    for (const auto& [k, v] : sb.env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = testing::VornBinary();
    char* argv[] = {bin.data(), const_cast<char*>("daemon"), nullptr};
    execve(bin.c_str(), argv, envp.data());
    _exit(127);
  }
  std::string sock = sb.RuntimeDir() + "/vorn.sock";
  auto dial = [&] { return Client::Dial("unix", sock); };
  ASSERT_TRUE(testing::WaitUntil([&] { return dial().has_value(); }, 10s));

  for (int i = 0; i < sessionCount; ++i) {
    auto c = dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Create("s" + std::to_string(i), script, "/", 80, 24)) << i;
    (void)c->Close();
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return dial()->List()->size() == sessionCount; }, 10s));
  std::this_thread::sleep_for(500ms);
  int fdsBefore = fdCount(daemon);

  std::mt19937 rng(12345);
  std::map<pid_t, Child> live;
  std::size_t cycles = 0, bytesVerified = 0, kills = 0;
  long rssWarm = -1;
  auto reap = [&](bool block) {
    while (!live.empty()) {
      int st = 0;
      pid_t p = waitpid(-1, &st, block ? 0 : WNOHANG);
      if (p <= 0) return;
      auto it = live.find(p);
      if (it == live.end()) continue;
      if (!it->second.killed) {
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "client of " << it->second.session << " status " << st;
      }
      bytesVerified += verifyStream(testing::ReadFile(it->second.file), it->second.session);
      fs::remove(it->second.file);
      live.erase(it);
      ++cycles;
    }
  };

  auto start = std::chrono::steady_clock::now();
  auto warmEnd = start + std::chrono::seconds(seconds) / 4;
  int renames = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
    while (live.size() < 30) {
      std::string s = "s" + std::to_string(rng() % sessionCount);
      std::string file = work / ("c" + std::to_string(cycles + live.size() + 1000 * kills) + "-" + std::to_string(rng()));
      auto life = std::chrono::milliseconds(50 + rng() % 700);
      pid_t p = fork();
      ASSERT_GE(p, 0);
      if (p == 0) clientMain(sock, s, file, life);
      live[p] = Child{p, file, s};
    }
    // Kill some clients mid-stream.
    for (auto& [p, c] : live)
      if (!c.killed && rng() % 8 == 0) {
        kill(p, SIGKILL);
        c.killed = true;
        ++kills;
      }
    // Listing, renaming and a short-lived session beside them.
    auto l = dial()->List();
    ASSERT_TRUE(l);
    EXPECT_GE(l->size(), static_cast<std::size_t>(sessionCount));
    std::string victim = "v" + std::to_string(renames);
    if (auto c = dial(); c && c->Create(victim, "/bin/cat", "/", 80, 24)) (void)c->Close();
    EXPECT_TRUE(dial()->Rename(victim, victim + "x")) << victim;
    EXPECT_TRUE(dial()->Kill(victim + "x")) << victim;
    ++renames;
    std::this_thread::sleep_for(50ms);
    reap(false);
    if (rssWarm < 0 && std::chrono::steady_clock::now() > warmEnd) rssWarm = statusField(daemon, "VmRSS");
  }
  for (auto& [p, c] : live) kill(p, SIGKILL), c.killed = true;
  reap(true);

  auto l = dial()->List();
  ASSERT_TRUE(l);
  std::set<std::string> names;
  for (const auto& s : *l) names.insert(s.Name);
  for (int i = 0; i < sessionCount; ++i) EXPECT_TRUE(names.count("s" + std::to_string(i))) << "lost s" << i;
  EXPECT_EQ(l->size(), static_cast<std::size_t>(sessionCount));

  bool fdsBack = testing::WaitUntil([&] { return fdCount(daemon) <= fdsBefore; }, 10s);
  int fdsAfter = fdCount(daemon);
  EXPECT_TRUE(fdsBack) << fdsBefore << " descriptors before, " << fdsAfter << " after";
  long rssEnd = statusField(daemon, "VmRSS");
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(rssEnd, rssWarm + 16 * 1024) << "RSS " << rssWarm << " kB after warm-up, " << rssEnd << " kB at the end";
#endif
  // (AddressSanitizer's quarantine grows the resident size by design; there LeakSanitizer checks the
  // daemon's heap when it exits, below.)
  EXPECT_TRUE(testing::WaitUntil([&] { return zombies(daemon) == 0; }, 5s));
  EXPECT_GT(cycles, 100u);
  EXPECT_GT(bytesVerified, 0u);
  std::printf("soak: %zu client cycles (%zu SIGKILLed), %zu bytes verified, %d renames/kills; daemon fds %d -> %d, "
              "RSS %ld kB after warm-up -> %ld kB\n",
              cycles, kills, bytesVerified, renames, fdsBefore, fdsAfter, rssWarm, rssEnd);

  kill(daemon, SIGTERM);
  int st = 0;
  ASSERT_EQ(waitpid(daemon, &st, 0), daemon);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "daemon status " << st;
}

}  // namespace
}  // namespace vorn::mux
