/*
 * Gives tests a throwaway environment and ways to run programs in it. Sandbox builds directories
 * and variables inside a TempDir; its env then goes to Run or RunVorn for a program that should
 * finish, or to DaemonProcess for one that stays up. Run collects output through pipes until both
 * streams close, then reaps the child, while DaemonProcess reads only standard error, and only
 * when WaitLines or Stop is called. WaitUntil and RunFor put a time limit on waiting for
 * conditions and event loops.
 */
#include "support/support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace vorn::testing {

TempDir::TempDir() {
  char tmpl[] = "/tmp/vt-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

Sandbox::Sandbox() {
  for (const char* d : {"home", "cfg", "state", "run"}) ::mkdir((dir / d).c_str(), 0700);
  env = {{"HOME", dir / "home"},
         {"XDG_CONFIG_HOME", dir / "cfg"},
         {"XDG_STATE_HOME", dir / "state"},
         {"XDG_RUNTIME_DIR", dir / "run"},
         {"SHELL", "/bin/sh"},
         {"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
         {"LANG", "C.UTF-8"},
         {"TERM", "xterm"}};
  WriteConfig("[server]\nurl = \"\"\n");
}

// May be called again to replace the file: mkdir then fails because the directory exists, which is
// ignored, and WriteFile truncates the old contents.
void Sandbox::WriteConfig(const std::string& toml) const {
  ::mkdir(ConfigDir().c_str(), 0700);
  WriteFile(ConfigDir() + "/config.toml", toml);
}

std::string VornBinary() { return VORN_BINARY; }

ProcResult Run(const std::vector<std::string>& argv, const Env& env, const std::string& stdinData,
               std::chrono::milliseconds timeout) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the new program, apart from the dup2 copies on 0, 1
  // and 2, which do not inherit the flag. A leaked write end would hold back end of input or
  // output.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
  std::vector<std::string> envStrs;
  for (const auto& [k, v] : env) envStrs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envStrs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);

  // Input is written from its own thread because the child may fill its output pipes before it has
  // read everything; writing here first could then leave both sides blocked. Closing fd is what
  // gives the child end of input.
  std::thread feeder([fd = in[1], stdinData] {
    std::size_t off = 0;
    while (off < stdinData.size()) {
      ssize_t n = ::write(fd, stdinData.data() + off, stdinData.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });

  ProcResult r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The child leads its own process group, so the negative pid also reaches helpers it started
    // that stayed in the group.
    if (left.count() <= 0) {
      r.timedOut = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up counts as readable: only the read tells leftover data from end of file.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor, so the other stream can go on alone.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int st = 0;
  // Output closed; the process may still be finishing. Wait for it within the deadline.
  for (;;) {
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    // Also ends the wait after a timeout in the loop above, because the deadline has passed by
    // then.
    if (std::chrono::steady_clock::now() > deadline) {
      r.timedOut = true;
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  feeder.join();
  // A child ended by SIGKILL (9) gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

ProcResult RunVorn(const std::vector<std::string>& args, const Env& env, const std::string& stdinData,
                   std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{VornBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, env, stdinData, timeout);
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(10ms);
  }
}

bool RunFor(boost::asio::io_context& io, std::chrono::milliseconds limit) {
  // A context that ran out of work stays stopped, and run_for would return at once without the
  // restart. Running into the limit does not stop it, which is how stopped() tells the two endings
  // apart below.
  io.restart();
  io.run_for(limit);
  if (!io.stopped()) {
    ADD_FAILURE() << "event loop still busy after " << limit.count() << " ms";
    io.stop();
    return false;
  }
  return true;
}

// A file that cannot be opened gives an empty string. DaemonsOf relies on this for processes that
// vanish while it scans.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// execve does no PATH search, so when a prefix is given its first word must be a path to the
// program.
DaemonProcess::DaemonProcess(const Env& env, std::vector<std::string> prefix) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> envStrs;
  for (const auto& [k, v] : env) envStrs.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& e : envStrs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::vector<std::string> args = std::move(prefix);
  args.push_back(VornBinary());
  args.push_back("daemon");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(p[1], 2);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::execve(argv[0], argv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  errFd_ = p[0];
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0) Stop(SIGKILL);
  ::close(errFd_);
}

// Counts all lines since the start, not since the last call: after WaitLines(1), WaitLines(2)
// waits for one more. End of file ends the wait early.
std::string DaemonProcess::WaitLines(std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::count(err_.begin(), err_.end(), '\n') < static_cast<long>(n) &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{errFd_, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(errFd_, buf, sizeof buf);
    if (got <= 0) break;
    err_.append(buf, static_cast<std::size_t>(got));
  }
  return err_;
}

int DaemonProcess::Stop(int sig) {
  ::kill(pid_, sig);
  char buf[4096];
  // Drained before waitpid, since a daemon blocked on a full pipe could not exit. The loop ends
  // when the last write end closes.
  for (ssize_t n; (n = ::read(errFd_, buf, sizeof buf)) > 0;) err_.append(buf, static_cast<std::size_t>(n));
  int st = 0;
  ::waitpid(pid_, &st, 0);
  // Tells the destructor that the process is already reaped.
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::vector<int> DaemonsOf(const Sandbox& sb) {
  std::vector<int> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  const std::string want = "XDG_RUNTIME_DIR=" + sb.env.at("XDG_RUNTIME_DIR");
  while (dirent* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string cmd = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    // The arguments are separated by NUL bytes, so the length is given: 5 for vorn and 7 for
    // daemon, each with its NUL. The match is exact; a process whose first argument is a full path
    // is passed over.
    if (cmd != std::string("vorn\0daemon\0", 12)) continue;
    std::istringstream ss(ReadFile("/proc/" + std::to_string(pid) + "/environ"));
    // Whole entries are compared, so a directory that merely begins with the same path does not
    // match.
    for (std::string kv; std::getline(ss, kv, '\0');)
      if (kv == want) pids.push_back(pid);
  }
  ::closedir(d);
  return pids;
}

std::string Hex(base::ByteView b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace vorn::testing
