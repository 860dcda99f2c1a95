#include "vorn/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

namespace vorn::cli {

bool daemonAnswers(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

namespace {

base::Result<void> mkdirs(const std::string& dir) {
  std::string cur;
  for (std::size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || (dir[i] == '/' && i > 0)) {
      cur = dir.substr(0, i);
      if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::Error::FromErrno(errno, "mkdir " + cur));
    }
  }
  return {};
}

}  // namespace

base::Result<void> startDaemon(const std::string& sockPath, const std::string& logPath,
                               std::chrono::milliseconds wait) {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  if (auto r = mkdirs(std::filesystem::path(logPath).parent_path().string()); !r) return r;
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
