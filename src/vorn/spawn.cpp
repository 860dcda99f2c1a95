#include "vorn/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "mux/sockpath.hpp"

namespace vorn::cli {

namespace {

// Where the daemon finds the write end of the front end's pipe.
constexpr char ReadyFdVar[] = "VORN_DAEMON_READY_FD";
constexpr int ReadyFd = 3;

// Waits until fd is readable or hung up (the daemon closed its end) or the deadline passes.
bool waitClosed(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

bool daemonAnswers(const std::string& path) { return mux::DialSocket("unix", path).has_value(); }

void tellStarter() {
  const char* v = std::getenv(ReadyFdVar);
  if (v == nullptr) return;
  const bool ours = std::string_view(v) == std::to_string(ReadyFd);
  ::unsetenv(ReadyFdVar);  // not for the shells
  if (ours) ::close(ReadyFd);
}

base::Result<void> startDaemon(const std::string& sockPath, const std::string& logPath,
                               std::chrono::milliseconds wait) {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  if (auto r = base::MakeDirs(std::filesystem::path(logPath).parent_path().string(), 0700); !r) return r;
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (logFd < 0) return base::Fail(base::Error::FromErrno(errno, "open " + logPath));
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullFd < 0) {
    ::close(logFd);
    return base::Fail(base::Error::FromErrno(errno, "open /dev/null"));
  }
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(logFd);
    ::close(nullFd);
    return base::Fail(base::Error::FromErrno(err, "start daemon"));
  }
  const std::string exePath = exe.string();
  char arg0[] = "vorn", arg1[] = "daemon";
  char* argv[] = {arg0, arg1, nullptr};
  // The environment is made before the fork: the child may only make async-signal-safe calls.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).substr(0, sizeof ReadyFdVar) != std::string(ReadyFdVar) + "=")
      envStrings.push_back(*e);
  envStrings.push_back(std::string(ReadyFdVar) + "=" + std::to_string(ReadyFd));
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Fork twice so the daemon is nobody's child here and leaves no zombie behind.
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(logFd);
    ::close(nullFd);
    ::close(ready[0]);
    ::close(ready[1]);
    return base::Fail(base::Error::FromErrno(err, "start daemon"));
  }
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    ::dup2(nullFd, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    if (ready[1] == ReadyFd) ::fcntl(ReadyFd, F_SETFD, 0);
    else ::dup2(ready[1], ReadyFd);  // the copy is kept across exec
    ::close_range(ReadyFd + 1, ~0U, 0);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGTSTP, SIGWINCH}) ::signal(sig, SIG_DFL);
    ::execve(exePath.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(logFd);
  ::close(nullFd);
  ::close(ready[1]);
  int st;
  while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
  }

  // The pipe's end comes when the daemon listens, or when it exits without (another daemon may have
  // won the race to listen: the socket tells).
  const bool told = waitClosed(ready[0], std::chrono::steady_clock::now() + wait);
  ::close(ready[0]);
  if (told && daemonAnswers(sockPath)) return {};
  return base::Fail(fmt::format("daemon did not start within {}s (see {})", wait.count() / 1000, logPath));
}

}  // namespace vorn::cli
