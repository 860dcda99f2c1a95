/*
 * Starts real programs on a pseudo-terminal and checks what they see and how they end. The
 * programs are mostly small shell scripts that print facts about themselves, and the tests read
 * the answers from the terminal output. run starts a command, drives it through runToEnd on an
 * io_context and gives back output and exit status. The limits on running time turn a hang into a
 * failure. The checks lean on Linux's /proc for descriptors, sessions and reaped processes.
 */
#include "mux/pty/pty.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "support/support.hpp"

namespace vorn::mux::pty {
namespace {

using testing::TempDir;

// status is the raw value from wait, to be read with WIFEXITED and its relatives; -1 means that
// the wait has not finished. out holds what the terminal produced, so lines end in \r\n and echoed
// input is included.
struct Outcome {
  std::string out;
  int status = -1;
};

// Starts cmd and collects its terminal output until it exits and the master is drained.
asio::awaitable<Outcome> runToEnd(Started s, std::string input = "") {
  Outcome o;
  // Written before the first read; the terminal holds the input until the program asks for it.
  if (!input.empty()) co_await s.Pty->Write(base::AsBytes(input));
  bool exited = false;
  auto ex = co_await asio::this_coro::executor;
  // The waiting coroutine has its own copy of Started but points into this frame for exited and
  // status. This function therefore must not return before exited is set, which the timer loop
  // near the end ensures.
  asio::co_spawn(
      ex,
      [](Started s, bool* exited, int* status) -> asio::awaitable<void> {
        *status = co_await s.Proc->Wait();
        *exited = true;
        // Wakes the loop below if it is waiting for output. exited is set first, so the loop finds
        // it true when it resumes.
        s.Pty->CancelWait();
      }(s, &exited, &o.status),
      asio::detached);
  std::uint8_t buf[4096];
  // Reads before it looks at exited, so output left behind by a finished program is still
  // collected. Only would_block together with exited means drained; another error ends the loop at
  // once, such as the EIO that Linux gives when nobody holds the terminal's other side.
  for (;;) {
    auto [ec, n] = s.Pty->ReadSome(buf);
    if (!ec) {
      o.out.append(reinterpret_cast<char*>(buf), n);
      continue;
    }
    if (ec != asio::error::would_block) break;
    if (exited) break;
    co_await s.Pty->WaitReadable();
  }
  while (!exited) co_await asio::steady_timer(ex, std::chrono::milliseconds(10)).async_wait(base::nothrow);
  (void)s.Pty->Close();
  co_return o;
}

// A function that returns a value can't use ASSERT, so a failed start is recorded by EXPECT and
// the empty Outcome returned. done tells a program that ended from one cut off by the time limit.
Outcome run(const Command& cmd, std::string input = "") {
  asio::io_context io;
  Outcome o;
  bool done = false;
  auto started = Start(io.get_executor(), cmd);
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().Message());
  if (!started) return o;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        o = co_await runToEnd(*started, input);
        done = true;
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(done) << "program did not end";
  return o;
}

// The #! line and the execute permission let the script be started directly by its path. It
// disappears with dir, which must outlive the run.
std::string script(const TempDir& dir, const std::string& body) {
  auto path = dir / "prog.sh";
  testing::WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// ONLY marks this environment: the test compares the complete list, so a variable inherited from
// the test process would show.
std::vector<std::string> plainEnv() { return {"PATH=/usr/bin:/bin", "LANG=C", "ONLY=this"}; }

// The script prints one key=value line per fact and the test turns them into a map. stty puts rows
// first, so 132 columns and 43 rows read as 43 132. Fields 1, 5 and 6 of /proc/<pid>/stat are the
// process id, its group and its session.
TEST(PTY, ShellRunsAsSessionLeaderOnTheTerminalWithExactlyItsEnvironment) {
  TempDir dir;
  Command cmd;
  cmd.Path = script(dir,
                    "echo \"args=$# zero=$0\"\n"
                    "echo \"cwd=$(pwd)\"\n"
                    "echo \"size=$(stty size)\"\n"
                    "echo \"tty=$(tty)\"\n"
                    "for i in 0 1 2; do echo \"fd$i=$(readlink /proc/$$/fd/$i)\"; done\n"
                    "echo \"stat=$(cut -d' ' -f1,5,6 /proc/$$/stat)\"\n"
                    "echo \"env=$(env | sort | tr '\\n' ' ')\"\n");
  cmd.Dir = dir.Path();
  cmd.Env = plainEnv();
  cmd.Cols = 132;
  cmd.Rows = 43;
  auto o = run(cmd);
  std::map<std::string, std::string> got;
  std::istringstream lines(o.out);
  for (std::string l; std::getline(lines, l);) {
    // The terminal turns \n into \r\n on output, and getline removes only the \n.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    // Splits at the first equals sign only, so the args line has the key args and the value "0
    // zero=" plus the path.
    auto eq = l.find('=');
    if (eq != std::string::npos) got[l.substr(0, eq)] = l.substr(eq + 1);
  }
  EXPECT_EQ(got["args"], "0 zero=" + cmd.Path);
  EXPECT_EQ(got["cwd"], dir.Path());
  EXPECT_EQ(got["size"], "43 132");
  EXPECT_TRUE(got["tty"].starts_with("/dev/pts/")) << o.out;
  for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(got[fd], got["tty"]) << fd;
  // pid, process group and session are the same: a session leader with its own group.
  std::istringstream stat(got["stat"]);
  std::string pid, pgrp, sid;
  stat >> pid >> pgrp >> sid;
  EXPECT_EQ(pid, pgrp);
  EXPECT_EQ(pid, sid);
  // PWD comes on top of the three given entries, and the last space is the final newline turned by
  // tr.
  EXPECT_EQ(got["env"], "LANG=C ONLY=this PATH=/usr/bin:/bin PWD=" + dir.Path() + " ");
  EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.status;
}

TEST(PTY, NoDescriptorOfTheDaemonLeaksIntoTheShell) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without CLOEXEC
  char target[64] = {};
  // readlink adds no terminating zero, so one byte of the zeroed buffer is kept back. Both ends of
  // a pipe have the same link text, so one name covers both descriptors.
  ASSERT_GT(::readlink(("/proc/self/fd/" + std::to_string(fds[0])).c_str(), target, sizeof target - 1), 0);
  Command cmd;
  // A simple command, no pipeline: the shell then holds no pipe of its own while ls looks.
  cmd.Path = script(dir, "ls -l /proc/$$/fd\n");
  cmd.Env = plainEnv();
  auto o = run(cmd);
  ::close(fds[0]);
  ::close(fds[1]);
  // Lines end "<fd> -> <target>"; 0-2 are the terminal, and sh may hold one more for the script.
  std::istringstream lines(o.out);
  std::vector<int> open;
  for (std::string l; std::getline(lines, l);) {
    auto arrow = l.find(" -> ");
    // Skips lines that describe no descriptor, such as the total line of ls.
    if (arrow == std::string::npos) continue;
    // Searches back from the arrow to the space before it; what lies between is the descriptor
    // number.
    auto space = l.rfind(' ', arrow - 1);
    open.push_back(std::stoi(l.substr(space + 1, arrow - space - 1)));
    EXPECT_EQ(l.find(target), std::string::npos) << l;
  }
  ASSERT_GE(open.size(), 3u) << o.out;
  std::sort(open.begin(), open.end());
  EXPECT_EQ(std::vector<int>(open.begin(), open.begin() + 3), (std::vector<int>{0, 1, 2})) << o.out;
  EXPECT_LE(open.size(), 4u) << o.out;
}

// The script waits in read until it gets a line, and that line is only sent after the resize, so
// stty is sure to see the new size. Resize takes columns first and stty prints rows first: (100,
// 30) reads as 30 100.
TEST(PTY, ResizeReachesTheProgramAndInputIsDelivered) {
  TempDir dir;
  Command cmd;
  cmd.Path = script(dir, "read line\necho \"got=$line size=$(stty size)\"\n");
  cmd.Env = plainEnv();
  asio::io_context io;
  auto started = Start(io.get_executor(), cmd);
  ASSERT_TRUE(started) << started.error().Message();
  ASSERT_TRUE(started->Pty->Resize(100, 30));
  Outcome o;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { o = co_await runToEnd(*started, "hello\n"); }, asio::detached);
  io.run_for(std::chrono::seconds(20));
  EXPECT_NE(o.out.find("got=hello size=30 100"), std::string::npos) << o.out;
  EXPECT_TRUE(started->Proc->Exited());
  // Once closed, the terminal refuses further use.
  EXPECT_FALSE(started->Pty->Resize(1, 1));
  // runToEnd has already closed the terminal through its own copy of Started, so the copies share
  // one terminal and a second Close reports failure.
  EXPECT_FALSE(started->Pty->Close());
}

// The error has to come out of Start itself, as the io_context is never run here. The message
// tells a bad directory (chdir) from a bad program (start).
TEST(PTY, UnusableProgramOrDirectoryFailsAndLeavesNoProcess) {
  TempDir dir;
  testing::WriteFile(dir / "noexec", "#!/bin/sh\n");
  struct Case {
    const char* name;
    std::string path, cwd, want;
  };
  const Case cases[] = {
      {"missing program", "/no/such/shell", "", "start /no/such/shell: No such file or directory"},
      {"not executable", dir / "noexec", "", "start " + (dir / "noexec") + ": Permission denied"},
      {"missing directory", "/bin/sh", "/no/such/dir", "chdir /no/such/dir: No such file or directory"},
      {"directory is a file", "/bin/sh", dir / "noexec", "chdir " + (dir / "noexec") + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Command cmd;
    cmd.Path = c.path;
    cmd.Dir = c.cwd;
    cmd.Env = plainEnv();
    auto started = Start(io.get_executor(), cmd);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), c.want);
    // The failed child has been reaped already.
    errno = 0;
    // With -1 this asks about every child: a zombie would return its pid and a running one 0, so
    // only ECHILD proves that none is left.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(PTY, KillEndsTheShellAndItIsReaped) {
  Command cmd;
  cmd.Path = "/bin/sh";
  cmd.Env = plainEnv();
  asio::io_context io;
  auto started = Start(io.get_executor(), cmd);
  ASSERT_TRUE(started) << started.error().Message();
  pid_t pid = started->Proc->Pid();
  int status = -1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        started->Proc->Kill();
        status = co_await started->Proc->Wait();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  // A killed process keeps its /proc entry as a zombie until it is waited for, so a missing entry
  // means it was reaped.
  EXPECT_NE(::access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0) << "shell not reaped";
  started->Proc->Kill();  // after reaping: does nothing, never a recycled pid
}

}  // namespace
}  // namespace vorn::mux::pty
