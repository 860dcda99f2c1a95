#include "vorn/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/files.hpp"
#include "mux/sockpath.hpp"

namespace vorn::cli {

bool daemonAnswers(const std::string& path) { return mux::DialSocket("unix", path).has_value(); }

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
  const std::string exePath = exe.string();
  char arg0[] = "vorn", arg1[] = "daemon";
  char* argv[] = {arg0, arg1, nullptr};

  // Fork twice so the daemon is nobody's child here and leaves no zombie behind.
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(logFd);
    ::close(nullFd);
    return base::Fail(base::Error::FromErrno(err, "start daemon"));
  }
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    ::dup2(nullFd, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::close_range(3, ~0U, 0);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGTSTP, SIGWINCH}) ::signal(sig, SIG_DFL);
    ::execv(exePath.c_str(), argv);
    ::_exit(127);
  }
  ::close(logFd);
  ::close(nullFd);
  int st;
  while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
  }

  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (daemonAnswers(sockPath)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (daemonAnswers(sockPath)) return {};
  return base::Fail(fmt::format("daemon did not start within {}s (see {})", wait.count() / 1000, logPath));
}

}  // namespace vorn::cli
