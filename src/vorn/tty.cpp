#include "vorn/tty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "vorn/attachterm.hpp"

namespace vorn::cli {
namespace {

// State for the signal handlers: the terminal to restore and the pipe that wakes the size watcher.
termios gSaved;
std::atomic<int> gTTYFd{-1};
std::atomic<int> gWinchPipe{-1};

void onHangup(int sig) {
  RestoreTerminalFromSignal();
  int fd = gTTYFd.load();
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &gSaved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void onWinch(int) {
  int saved = errno;
  int fd = gWinchPipe.load();
  if (fd >= 0) {
    char b = 0;
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

std::pair<std::uint16_t, std::uint16_t> terminalSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) return {ws.ws_col, ws.ws_row};
  return {80, 24};
}

base::Result<void> withRawTTY(const base::Context& ctx, unsigned char detachKey, const SizeFn& sendResize,
                              const SizeFn& onResize, const BodyFn& body) {
  (void)ctx;
  const int fd = STDIN_FILENO;
  if (!::isatty(fd)) return body(80, 24);

  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return body(80, 24);
  termios raw = saved;
  ::cfmakeraw(&raw);
  raw.c_lflag |= ISIG;  // the detach key still raises the interrupt that detaches
  raw.c_cc[VINTR] = detachKey;
  raw.c_cc[VQUIT] = _POSIX_VDISABLE;
  raw.c_cc[VSUSP] = _POSIX_VDISABLE;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  gSaved = saved;
  gTTYFd = fd;
  struct sigaction hup {}, oldHup{}, winch{}, oldWinch{};
  hup.sa_handler = onHangup;
  ::sigemptyset(&hup.sa_mask);
  ::sigaction(SIGHUP, &hup, &oldHup);

  int winchPipe[2];
  if (::pipe2(winchPipe, O_CLOEXEC | O_NONBLOCK) != 0) winchPipe[0] = winchPipe[1] = -1;
  int stopPipe[2];
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) stopPipe[0] = stopPipe[1] = -1;
  gWinchPipe = winchPipe[1];
  winch.sa_handler = onWinch;
  winch.sa_flags = SA_RESTART;
  ::sigemptyset(&winch.sa_mask);
  ::sigaction(SIGWINCH, &winch, &oldWinch);

  ::tcsetattr(fd, TCSANOW, &raw);

  // Size changes are reported from a thread of their own; the client serialises its frame writes.
  std::thread watcher([&, rd = winchPipe[0], stop = stopPipe[0]] {
    if (rd < 0 || stop < 0) return;
    pollfd fds[2] = {{rd, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      char drain[64];
      while (::read(rd, drain, sizeof drain) > 0) {
      }
      auto [cols, rows] = terminalSize(fd);
      sendResize(cols, rows);
      onResize(cols, rows);
    }
  });

  auto [cols, rows] = terminalSize(fd);
  auto result = body(cols, rows);

  if (stopPipe[1] >= 0) (void)!::write(stopPipe[1], "x", 1);
  watcher.join();
  ::sigaction(SIGWINCH, &oldWinch, nullptr);
  gWinchPipe = -1;
  for (int p : {winchPipe[0], winchPipe[1], stopPipe[0], stopPipe[1]})
    if (p >= 0) ::close(p);
  ::tcsetattr(fd, TCSANOW, &saved);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  gTTYFd = -1;
  return result;
}

}  // namespace vorn::cli
