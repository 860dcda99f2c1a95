// What a hostile or careless local client can do to a real `vorn daemon`: run it out of descriptors,
// open connections that say nothing or half a frame. The daemon serves on, stays bounded and recovers.

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/io.hpp"
#include "base/unique_fd.hpp"
#include "mux/client.hpp"
#include "mux/daemon.hpp"
#include "mux/sockpath.hpp"
#include "support/support.hpp"

namespace vorn::testing {
namespace {

using base::AsBytes;
using base::AsText;

// A connection to path that is not read or written yet; reads time out rather than hang the test.
base::UniqueFd rawDial(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path.c_str());
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ADD_FAILURE() << "connect";
  timeval tv{20, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::size_t openFds(pid_t pid) {
  std::size_t n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// Resident memory in KiB.
std::size_t rssKiB(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

// True once the daemon has closed fd (whatever it may have sent first).
bool closedByPeer(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP));
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Processor time the process has used, in clock ticks.
long cpuTicks(pid_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// A daemon of a sandbox, and what the tests need to watch it.
struct Daemon {
  Sandbox sb;
  std::string sock = sb.RuntimeDir() + "/vorn.sock";
  DaemonProcess proc;
  pid_t pid = -1;

  explicit Daemon(std::vector<std::string> prefix = {}) : proc(sb.env, std::move(prefix)) {
    if (!WaitUntil([&] { return mux::Client::Dial("unix", sock).has_value(); })) {
      ADD_FAILURE() << "no daemon: " << proc.WaitLines(1, 1s);
      return;
    }
    auto c = mux::Client::Dial("unix", sock);
    pid = mux::PeerCredentials(c->Fd())->Pid;
  }
  base::Result<std::vector<mux::SessionInfo>> List() {
    auto c = mux::Client::Dial("unix", sock);
    if (!c) return base::Fail(c.error());
    return c->List();
  }
};

// Sends keystrokes on an attached connection and reads its output until marker shows.
bool echoes(int fd, const std::string& command, const std::string& marker) {
  if (!mux::WriteFrame(fd, mux::FrameInput, AsBytes(command))) return false;
  std::string out;
  base::FdReader r(fd);
  while (out.find(marker) == std::string::npos) {
    auto f = mux::ReadFrame(r);
    if (!f) return false;
    if (f->Type == mux::FrameOutput) out += AsText(f->Payload);
  }
  return true;
}

TEST(Hostile, SilentAndHalfSentConnectionsCostLittleAndAreClosed) {
  Daemon d;
  ASSERT_GT(d.pid, 0);
  auto keep = mux::Client::Dial("unix", d.sock);
  ASSERT_TRUE(keep && keep->Create("keep", "/bin/sh", "/", 80, 24));
  ASSERT_TRUE(echoes(keep->Fd(), "echo fi$((1+1))rst\n", "fi2rst"));
  const std::size_t baseFds = openFds(d.pid), baseRss = rssKiB(d.pid);

  // Three kinds, many of each: nothing at all, part of a header, a header that declares the largest
  // frame followed by ten bytes of it.
  constexpr int perKind = 50;
  std::vector<base::UniqueFd> conns;
  for (int i = 0; i < 3 * perKind; ++i) {
    conns.push_back(rawDial(d.sock));
    const int kind = i % 3;
    if (kind == 1) base::WriteAll(conns.back().Get(), AsBytes(std::string("\x01\x00\x10", 3)));
    if (kind == 2) {
      auto head = mux::FrameHeader(mux::FrameHello, mux::MaxFramePayload);
      base::WriteAll(conns.back().Get(), base::ByteView(head.data(), head.size()));
      base::WriteAll(conns.back().Get(), AsBytes(std::string(10, '{')));
    }
  }
  // The daemon takes a bounded number of them at a time, and their declared sizes cost nothing.
  EXPECT_TRUE(WaitUntil([&] { return openFds(d.pid) >= baseFds + mux::MaxWaitingConnections; }));
  std::size_t mostFds = 0, mostRss = 0;
  const long ticks = cpuTicks(d.pid);
  for (int i = 0; i < 10; ++i) {
    mostFds = std::max(mostFds, openFds(d.pid));
    mostRss = std::max(mostRss, rssKiB(d.pid));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(mostFds, baseFds + mux::MaxWaitingConnections + 1);
  EXPECT_LT(mostRss, baseRss + 16 * 1024) << "KiB resident with " << 3 * perKind << " silent clients";
  // Waiting for a place to free up is a wait, not a spin: a second of it costs next to nothing.
  EXPECT_LT(cpuTicks(d.pid) - ticks, ::sysconf(_SC_CLK_TCK) / 10);

  // The tab and its attached client carry on; a new client waits its turn and is served.
  EXPECT_TRUE(echoes(keep->Fd(), "echo du$((1+1))ring\n", "du2ring"));
  auto list = d.List();
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->size(), 1u);

  // Every silent connection is closed in time, and the descriptors come back.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return std::all_of(conns.begin(), conns.end(), [](const auto& c) { return closedByPeer(c.Get()); });
      },
      60s));
  conns.clear();
  EXPECT_TRUE(WaitUntil([&] { return openFds(d.pid) == baseFds; })) << openFds(d.pid) << " vs " << baseFds;
  EXPECT_TRUE(echoes(keep->Fd(), "echo af$((1+1))ter\n", "af2ter"));
  EXPECT_EQ(d.proc.Stop(SIGTERM), 0);
}

TEST(Hostile, RunningOutOfDescriptorsPausesTheDaemonAndItRecovers) {
  // A limit both soft and hard, as `ulimit -n 64` sets it: the daemon cannot raise it.
  Daemon d({"/usr/bin/prlimit", "--nofile=64:64", "--"});
  ASSERT_GT(d.pid, 0);
  auto keep = mux::Client::Dial("unix", d.sock);
  ASSERT_TRUE(keep && keep->Create("keep", "/bin/sh", "/", 80, 24));
  ASSERT_TRUE(echoes(keep->Fd(), "echo fi$((1+1))rst\n", "fi2rst"));

  // Tabs until there is no room for another: the one that does not fit fails with a clear error.
  int tabs = 1;
  std::string refusal;
  for (; tabs < 64; ++tabs) {
    auto c = mux::Client::Dial("unix", d.sock);
    ASSERT_TRUE(c);
    auto w = c->Create("t" + std::to_string(tabs), "/bin/sh", "/", 80, 24);
    if (!w) {
      refusal = w.error().Message();
      break;
    }
  }
  ASSERT_LT(tabs, 64) << "the limit never bit";
  EXPECT_TRUE(refusal.find("too many open files") != std::string::npos ||
              refusal.find("Too many open files") != std::string::npos)
      << refusal;
  EXPECT_TRUE(WaitUntil([&] {
    auto l = d.List();
    return l && l->size() == static_cast<std::size_t>(tabs);
  })) << "a failed start left something behind";

  // Attaches take whatever is left, and more keep coming: each is either served or told at once that
  // there is no room.
  std::vector<base::UniqueFd> attached;
  int served = 0;
  for (int i = 0; i < 100; ++i) {
    attached.push_back(rawDial(d.sock));
    // A refusal may come before the hello goes out; then the write fails and the refusal is still there.
    (void)mux::WriteFrame(attached.back().Get(), mux::FrameHello,
                          AsBytes(R"({"protoVersion":1,"role":"attach","ref":"keep"})"));
    base::FdReader r(attached.back().Get());
    auto f = mux::ReadFrame(r);
    ASSERT_TRUE(f) << f.error().Message();
    if (f->Type == mux::FrameWelcome) {
      ++served;
      continue;
    }
    ASSERT_EQ(f->Type, mux::FrameError);
    EXPECT_EQ(mux::decodeError(f->Type, f->Payload).Message(),
              "daemon error [busy]: daemon is out of file descriptors (too many open files)");
  }
  EXPECT_LT(served, 100);
  auto busy = mux::Client::Dial("unix", d.sock);
  ASSERT_TRUE(busy);
  auto refused = busy->List();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "daemon error [busy]: daemon is out of file descriptors (too many open files)");
  // Nothing else changed: the daemon lives, its tabs run, the attached client is served.
  EXPECT_TRUE(alive(d.pid));
  EXPECT_TRUE(echoes(keep->Fd(), "echo du$((1+1))ring\n", "du2ring"));

  // The descriptors come back: the daemon serves again, every tab still there, and a new one starts
  // once a tab has gone.
  attached.clear();
  EXPECT_TRUE(WaitUntil([&] {
    auto l = d.List();
    return l && l->size() == static_cast<std::size_t>(tabs);
  }));
  for (const char* name : {"t1", "t2"}) {
    auto k = mux::Client::Dial("unix", d.sock);
    ASSERT_TRUE(k && k->Kill(name));
  }
  auto again = mux::Client::Dial("unix", d.sock);
  ASSERT_TRUE(again);
  auto w = again->Create("again", "/bin/sh", "/", 80, 24);
  EXPECT_TRUE(w) << w.error().Message();
  EXPECT_TRUE(echoes(keep->Fd(), "echo af$((1+1))ter\n", "af2ter"));
  EXPECT_EQ(d.proc.Stop(SIGTERM), 0);
}

TEST(Hostile, TheDaemonRaisesItsDescriptorLimitButItsShellsKeepTheirs) {
  Daemon d({"/usr/bin/prlimit", "--nofile=64:4096", "--"});
  ASSERT_GT(d.pid, 0);
  EXPECT_NE(ReadFile("/proc/" + std::to_string(d.pid) + "/limits").find("Max open files            4096"),
            std::string::npos);
  auto c = mux::Client::Dial("unix", d.sock);
  ASSERT_TRUE(c && c->Create("limits", "/bin/sh", "/", 80, 24));
  EXPECT_TRUE(echoes(c->Fd(), "echo soft=$(ulimit -Sn) hard=$(ulimit -Hn)\n", "soft=64 hard=4096"));
}

}  // namespace
}  // namespace vorn::testing
