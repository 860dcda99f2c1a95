#include "mux/pty/pty.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/unique_fd.hpp"

namespace vorn::mux::pty {

namespace sys = boost::system;

PTY::PTY(const asio::any_io_executor& ex, int masterFd) : stream_(ex, masterFd) {}

std::tuple<sys::error_code, std::size_t> PTY::ReadSome(std::span<std::uint8_t> buf) {
  if (!stream_.is_open()) return {make_error_code(asio::error::bad_descriptor), 0};
  for (;;) {
    ssize_t n = ::read(stream_.native_handle(), buf.data(), buf.size());
    if (n > 0) return {sys::error_code{}, static_cast<std::size_t>(n)};
    if (n == 0 || errno == EIO) return {make_error_code(asio::error::eof), 0};  // no slave left open
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {make_error_code(asio::error::would_block), 0};
    return {sys::error_code(errno, sys::system_category()), 0};
  }
}

std::tuple<sys::error_code, std::size_t> PTY::TryWrite(base::ByteView data) {
  if (!stream_.is_open()) return {make_error_code(asio::error::bad_descriptor), 0};
  for (;;) {
    // A partial write counts as success: if 4 of 10 bytes fit, the count is 4 and the caller still
    // has to deliver the other 6.
    ssize_t n = ::write(stream_.native_handle(), data.data(), data.size());
    if (n >= 0) return {sys::error_code{}, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {make_error_code(asio::error::would_block), 0};
    return {sys::error_code(errno, sys::system_category()), 0};
  }
}

pid_t PTY::ForegroundGroup() { return stream_.is_open() ? ::tcgetpgrp(stream_.native_handle()) : -1; }

void PTY::CancelWait() {
  sys::error_code ec;
  stream_.cancel(ec);
}

// Only the view is kept across the suspension, so the bytes behind it must stay alive until this
// completes.
asio::awaitable<sys::error_code> PTY::Write(base::ByteView data) {
  if (!stream_.is_open()) co_return asio::error::bad_descriptor;
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), base::nothrow);
  co_return ec;
}

base::Result<void> PTY::Resize(std::uint16_t cols, std::uint16_t rows) {
  if (!stream_.is_open()) return base::Fail(base::Error::FromErrno(EBADF, "resize"));
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  // When the size changes, the kernel also sends SIGWINCH to the terminal's foreground process
  // group.
  if (::ioctl(stream_.native_handle(), TIOCSWINSZ, &ws) != 0)
    return base::Fail(base::Error::FromErrno(errno, "resize"));
  return {};
}

base::Result<void> PTY::Close() {
  if (!stream_.is_open()) return base::Fail(base::Error::FromErrno(EBADF, "close pty"));
  sys::error_code ec;
  stream_.close(ec);
  if (ec) return base::Fail(base::Error(fmt::format("close pty: {}", ec.message())));
  return {};
}

Process::Process(const asio::any_io_executor& ex, pid_t pid) : pid_(pid) {
  // A pidfd turns readable when its process exits, so the loop can wait on it like on a stream. If
  // the call fails, pidfd_ stays empty and Wait polls instead.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    pidfd_.emplace(ex, fd);
  }
}

Process::~Process() {
  if (status_) return;
  // Nobody waited (the loop is going away): make sure the shell does not outlive us as a zombie.
  Kill();
  int st = 0;
  // This blocks the thread, so the kill has to come first.
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
}

asio::awaitable<int> Process::Wait() {
  // Each wakeup is only a hint: the loop asks waitpid again, and asks before its first sleep, so a
  // child that has already exited is reaped at once.
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      break;
    }
    // The stored 0 reads as a normal exit with code 0.
    if (r < 0 && errno != EINTR) {  // not ours to reap any more; treat as gone
      status_ = 0;
      break;
    }
    if (pidfd_) {
      auto [ec] = co_await pidfd_->async_wait(asio::posix::descriptor_base::wait_read, base::nothrow);
      if (ec == asio::error::operation_aborted) {
        // An abort ends the wait only if this coroutine was itself cancelled. The -1 leaves
        // status_ unset, so the destructor still kills and reaps.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return -1;
      }
    } else {
      // Without a pidfd, an exit is noticed up to about 50 ms late.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      auto [ec] = co_await t.async_wait(base::nothrow);
      if (ec == asio::error::operation_aborted) co_return -1;
    }
  }
  if (pidfd_) {
    sys::error_code ec;
    pidfd_->close(ec);
  }
  // This is the raw wait status, not the exit code: exit 3 comes back as 768 and needs
  // WEXITSTATUS.
  co_return *status_;
}

// Only signals; reaping is left to Wait or the destructor.
void Process::Kill() {
  if (status_) return;
  // The shell leads its own session, so its pid is also its process group.
  ::kill(-pid_, SIGHUP);
  ::kill(pid_, SIGKILL);
}

namespace {

// Resolves a bare program name on PATH the way a shell would; names with a slash are used as given.
std::string lookPath(const std::string& prog, const std::vector<std::string>& env) {
  if (prog.find('/') != std::string::npos) return prog;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  // Searches the child's environment, not the daemon's; with several PATH entries the last wins.
  for (const auto& e : env)
    if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
  std::size_t pos = 0;
  for (;;) {
    auto end = path.find(':', pos);
    // An empty element means the current directory: "/a::/b" tries /a, then ".", then /b.
    std::string dir = path.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + prog;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return prog;  // exec then fails with "No such file or directory"
}

// The descriptor limit the shells get: the one this process had before RaiseFileLimit.
std::optional<rlimit> childFileLimit;

// What the child reports through the status pipe before it dies.
struct ChildFailure {
  char step;  // 'c' chdir, 'e' exec, 's' terminal setup
  int err;
};

[[noreturn]] void childFail(int pipeFd, char step) {
  // errno is saved before write can change it.
  ChildFailure f{step, errno};
  [[maybe_unused]] auto n = ::write(pipeFd, &f, sizeof f);
  ::_exit(127);
}

}  // namespace

void RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlimit before = lim;
  lim.rlim_cur = lim.rlim_max;
  // Saved only once the raise has worked; otherwise it stays empty and children simply inherit the
  // current limit.
  if (::setrlimit(RLIMIT_NOFILE, &lim) == 0) childFileLimit = before;
}

base::Result<Started> Start(const asio::any_io_executor& ex, const Command& cmd) {
  if (cmd.Path.find('\0') != std::string::npos)
    return base::Fail("start " + cmd.Path + ": path contains a NUL byte");
  if (cmd.Dir.find('\0') != std::string::npos)
    return base::Fail("chdir " + cmd.Dir + ": path contains a NUL byte");
  base::UniqueFd master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
  if (master.Get() < 0) return base::Fail(base::Error::FromErrno(errno, "open pty"));
  if (::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0)
    return base::Fail(base::Error::FromErrno(errno, "open pty"));
  char name[128];
  if (::ptsname_r(master.Get(), name, sizeof name) != 0)
    return base::Fail(base::Error::FromErrno(errno, "open pty"));
  winsize ws{};
  ws.ws_col = cmd.Cols;
  ws.ws_row = cmd.Rows;
  // Set before the fork, so the program's first size query already gets the right answer.
  if (::ioctl(master.Get(), TIOCSWINSZ, &ws) != 0)
    return base::Fail(base::Error::FromErrno(errno, "open pty"));
  base::UniqueFd slave{::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)};
  if (slave.Get() < 0) return base::Fail(base::Error::FromErrno(errno, "open pty"));

  int pipeFds[2];
  // A successful exec closes the child's write end, which the parent sees as end of file.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "start " + cmd.Path));
  base::UniqueFd statusRead{pipeFds[0]}, statusWrite{pipeFds[1]};

  // Everything the child needs is built before fork: after it, only async-signal-safe calls.
  const std::string path = lookPath(cmd.Path, cmd.Env);
  std::vector<char*> argv{const_cast<char*>(cmd.Path.c_str()), nullptr};
  std::vector<char*> envp;
  envp.reserve(cmd.Env.size() + 1);
  for (const auto& e : cmd.Env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* dir = cmd.Dir.empty() ? nullptr : cmd.Dir.c_str();
  const std::optional<rlimit> fileLimit = childFileLimit;

  pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::Error::FromErrno(errno, "start " + cmd.Path));
  if (pid == 0) {
    // The shell starts with default signal handling and nothing blocked, whatever the daemon uses.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Exec resets caught signals but keeps ignored ones, hence the explicit reset. The calls for
    // SIGKILL and SIGSTOP fail harmlessly.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Must precede TIOCSCTTY, since only a session leader can acquire a controlling terminal.
    if (::setsid() < 0) childFail(statusWrite.Get(), 's');
    if (::ioctl(slave.Get(), TIOCSCTTY, 0) != 0) childFail(statusWrite.Get(), 's');
    // The copies made by dup2 lack the close-on-exec flag, so they survive exec as standard input,
    // output and error.
    for (int i = 0; i < 3; ++i)
      if (::dup2(slave.Get(), i) < 0) childFail(statusWrite.Get(), 's');
    if (dir != nullptr && ::chdir(dir) != 0) childFail(statusWrite.Get(), 'c');
    if (fileLimit) ::setrlimit(RLIMIT_NOFILE, &*fileLimit);
    // No descriptor of the daemon survives exec (the status pipe must stay open until then).
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    // Reached only when execve has failed, as it does not return on success.
    childFail(statusWrite.Get(), 'e');
  }

  // An open slave here would keep the master from ever reporting the end of the terminal.
  slave.Reset();
  // With this copy open, the read below would never see end of file after a successful exec.
  statusWrite.Reset();
  ChildFailure f{};
  ssize_t got;
  do {
    got = ::read(statusRead.Get(), &f, sizeof f);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    int st;
    // Reaps the failed child, so that no zombie remains.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    switch (f.step) {
      case 'c': return base::Fail(base::Error::FromErrno(f.err, "chdir " + cmd.Dir));
      case 'e': return base::Fail(base::Error::FromErrno(f.err, "start " + cmd.Path));
      default: return base::Fail(base::Error::FromErrno(f.err, "start " + cmd.Path + ": terminal setup"));
    }
  }

  // ReadSome and TryWrite rely on this flag to return would_block instead of stalling the loop.
  int flags = ::fcntl(master.Get(), F_GETFL);
  ::fcntl(master.Get(), F_SETFL, flags | O_NONBLOCK);
  Started s;
  // From here Process owns the pid: if building the PTY throws, its destructor ends the child.
  s.Proc = std::make_shared<Process>(ex, pid);
  s.Pty = std::make_shared<PTY>(ex, master.Release());
  return s;
}

}  // namespace vorn::mux::pty
